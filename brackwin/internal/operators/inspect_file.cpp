/*
 * Runs an external program on each value and matches when it exits with status 0. Evaluate spawns
 * the program, then polls for its end until the time limit, and at the limit kills its process
 * group and reaps it. A program that cannot be started, is ended by a signal, exits with another
 * status or runs too long gives no match. The calling thread is blocked for as long as the program
 * runs.
 */
#include "brackwin/internal/operators/inspect_file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "brackwin/internal/operators/factories.h"

// POSIX leaves this declaration to the program. It lets the child inherit the environment.
extern char** environ;

namespace brackwin::operators {
namespace {

// Runs the program as `program -- value` (no shell; the "--" keeps a value
// that begins with "-" from being read as an option), with standard input,
// output and error on /dev/null, in a process group of its own so that a
// time-out kills everything it started.
class InspectFile final : public Operator {
 public:
  InspectFile(std::string program, std::chrono::milliseconds timeout)
      : program_(std::move(program)), timeout_(timeout) {}

  bool Evaluate(plugintypes::TransactionState&, std::string_view value) const override {
    if (program_.empty()) return false;
    // A string_view need not end in a NUL and argv needs writable C strings, so the value is
    // copied.
    std::string arg(value);
    std::string dashes = "--";
    char* argv[] = {const_cast<char*>(program_.c_str()), dashes.data(), arg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Group 0 gives the child a new group whose id is its own pid, which the kill of -pid below
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);  // the daemon blocks signals in its threads
    // Ignored signals stay ignored across exec, so they are set back to their defaults for the
    // program.
    posix_spawnattr_setsigdefault(&attr, &all);
    // The group, mask and default settings above take effect only when their flags are set here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program_.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;

    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    // The pause doubles from 1 ms up to 32 ms, so short programs are noticed quickly and long ones
    // cost few wake-ups.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      // A program ended by a signal fails WIFEXITED and does not match.
      if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (r < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    // The negative pid addresses the whole group. The second call reaches the program itself even
    // if it has moved to another group.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    // Reaps the killed program, which would otherwise remain as a zombie. The wait is repeated if
    // a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }

 private:
  std::string program_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

OperatorResult NewInspectFileWithTimeout(const OperatorOptions& o,
                                         std::chrono::milliseconds timeout) {
  return {std::make_shared<InspectFile>(o.Arguments, timeout), {}};
}

OperatorResult NewInspectFile(const OperatorOptions& o) {
  return NewInspectFileWithTimeout(o, kInspectFileTimeout);
}

}  // namespace brackwin::operators
