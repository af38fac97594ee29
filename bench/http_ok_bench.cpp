// Load figures for the HTTP listener: wrk (HTTP/1.1 keep-alive) and h2load
// (cleartext HTTP/2) on loopback against a route that answers "OK", beside
// Debian's nginx answering a fixed "OK" on the same machine in the same run.
//
//   ninja -C build http_ok_bench && build/bench/http_ok_bench
//
// Counters: requests per second of each server and our share of nginx's.
// WRK_SECONDS (default 5), WRK_CONNECTIONS (default 64) and WRK_THREADS
// (default 2) tune the load.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "bench/scratch_nginx.h"
#include "core/http/router.h"
#include "core/http/server.h"

namespace {

using namespace dorrik::http;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

double Figure(const std::string& out, const char* pattern) {
  std::smatch m;
  if (std::regex_search(out, m, std::regex(pattern))) return std::stod(m[1]);
  return 0;
}

double Wrk(uint16_t port) {
  std::string cmd = "wrk -t" + std::to_string(EnvInt("WRK_THREADS", 2)) + " -c" +
                    std::to_string(EnvInt("WRK_CONNECTIONS", 64)) + " -d" +
                    std::to_string(EnvInt("WRK_SECONDS", 5)) + "s http://127.0.0.1:" +
                    std::to_string(port) + "/ok";
  return Figure(Run(cmd), R"(Requests/sec:\s+([0-9.]+))");
}

double H2load(uint16_t port) {
  std::string cmd = "h2load -t" + std::to_string(EnvInt("WRK_THREADS", 2)) + " -c" +
                    std::to_string(EnvInt("WRK_CONNECTIONS", 64)) + " -m10 -D" +
                    std::to_string(EnvInt("WRK_SECONDS", 5)) + " http://127.0.0.1:" +
                    std::to_string(port) + "/ok";
  return Figure(Run(cmd), R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)");
}

// nginx with a fixed "OK", over HTTP/1.1 on `port` and h2c on the next.
dorrik::bench::ScratchNginx StartNginx(uint16_t port) {
  return dorrik::bench::ScratchNginx(
      "http_ok_bench_nginx", "",
      "worker_processes auto;\nevents { worker_connections 4096; }\n"
      "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    listen 127.0.0.1:" +
          std::to_string(port + 1) + " http2;\n    location / { return 200 \"OK\"; }\n  }\n}\n");
}

void BM_OkRouteAgainstNginx(benchmark::State& state) {
  Router router;
  router.Add("GET", "/ok", [](const ExchangePtr& ex) { ex->response().Set(200, "OK"); });
  ListenerOptions o;
  o.address = "127.0.0.1:0";
  o.router = &router;
  o.h2c = true;
  std::string err;
  auto server = Server::Start(o, &err);
  if (!server) {
    state.SkipWithError(err.c_str());
    return;
  }
  const uint16_t nginx_port = static_cast<uint16_t>(20000 + getpid() % 20000);
  const auto nginx = StartNginx(nginx_port);
  for (auto _ : state) {
    double ours = Wrk(server->Port());
    double theirs = Wrk(nginx_port);
    double ours_h2 = H2load(server->Port());
    double theirs_h2 = H2load(nginx_port + 1);
    state.counters["dorrik_h1_rps"] = ours;
    state.counters["nginx_h1_rps"] = theirs;
    state.counters["h1_share"] = theirs > 0 ? ours / theirs : 0;
    state.counters["dorrik_h2c_rps"] = ours_h2;
    state.counters["nginx_h2c_rps"] = theirs_h2;
    state.counters["h2c_share"] = theirs_h2 > 0 ? ours_h2 / theirs_h2 : 0;
  }
}
BENCHMARK(BM_OkRouteAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
