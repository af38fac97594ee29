// Helpers for the listener tests: run curl against a loopback port, talk
// raw TCP, read test certificates.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace dorrik::http::testing {

inline std::string TestData(const std::string& name) {
  return std::string(DORRIK_SOURCE_DIR) + "/core/http/testdata/" + name;
}

struct CurlResult {
  int exit_code = -1;
  std::string out;  // stdout: body, then the -w text
};

// Runs curl with the arguments (each quoted for the shell) and captures
// its standard output. Standard error is dropped unless `with_stderr`.
inline CurlResult RunCurl(const std::vector<std::string>& args, bool with_stderr = false) {
  std::string cmd = "curl -s --max-time 10";
  for (const auto& a : args) {
    cmd += " '";
    for (char c : a) {
      if (c == '\'') cmd += "'\\''"; else cmd += c;
    }
    cmd += "'";
  }
  cmd += with_stderr ? " 2>&1" : " 2>/dev/null";
  CurlResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A connected loopback TCP socket, or -1.
inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The same from the loopback address `from` ("127.0.0.2"...), which the
// listener sees as another peer.
inline int ConnectLoopbackFrom(uint16_t port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string Url(uint16_t port, const std::string& path, const char* scheme = "http") {
  return std::string(scheme) + "://" + (std::string(scheme) == "https" ? "localhost" : "127.0.0.1") +
         ":" + std::to_string(port) + path;
}

}  // namespace dorrik::http::testing
