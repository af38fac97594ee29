// Debian's nginx, started for the length of one benchmark in a scratch prefix
// of its own (under the temporary directory, named after the benchmark and
// the process), and stopped, with the prefix removed, by the destructor.
//
// The caller gives the configuration's main part (worker_processes, events,
// http); the prefix's own lines (daemon off, pid, error_log) are written here.
// The constructor waits half a second for nginx to bind: a benchmark that
// needs more certainty should probe the port itself.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace dorrik::bench {

class ScratchNginx {
 public:
  // `error_level` is error_log's level ("" for nginx's default).
  ScratchNginx(const std::string& name, const std::string& error_level, const std::string& main_conf)
      : dir_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\npid " << (dir_ / "nginx.pid").string() << ";\n"
                                       << "error_log " << (dir_ / "logs/error.log").string()
                                       << (error_level.empty() ? "" : " ") << error_level << ";\n"
                                       << main_conf;
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~ScratchNginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  ScratchNginx(const ScratchNginx&) = delete;
  ScratchNginx& operator=(const ScratchNginx&) = delete;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace dorrik::bench
