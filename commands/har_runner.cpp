/*
 * Accepts an uploaded file, plays it with an external script in a background thread and reports
 * how the run went. PlayHar takes harJobLock without waiting, saves the file, publishes the
 * request's values, marks the job running and starts the thread. There playHarJob runs the script
 * through RunProgram, removes the file and records the outcome, and the lock is released last.
 * HarStatus reads just the recorded status. One mutex covers the options and the folder, another
 * the status map.
 */
#include "commands/har_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/http/multipart.h"
#include "core/json/writer.h"
#include "core/log/log.h"

extern char** environ;

namespace dorrik::commands {
namespace {

struct Runner {
  std::mutex mu;  // options and folder
  HarRunnerOptions options;
  std::string folder;
};

// The static is built on first use, and the language makes that safe when several threads arrive
// at once.
Runner& R() {
  static Runner r;
  return r;
}

// harJobLock: taken without waiting by an upload, released by its job's
// task when the job has ended (another thread than the one that took it,
// hence a flag and not a mutex).
std::atomic<bool> harJobLock{false};

// harJobStatus: the latest job only.
std::mutex harJobStatusMu;
// The transparent comparator lets harJobStatusOf search by string_view without building a string.
std::map<std::string, HarJobStatusType, std::less<>> harJobStatus;


std::string Errno(int e) { return std::strerror(e); }

// Returns a copy, so a running job keeps its options even if InitHarRunner replaces them
// meanwhile.
HarRunnerOptions OptionsNow() {
  std::lock_guard lock(R().mu);
  return R().options;
}

std::string MakeFolder(const std::string& root) {
  // mkdtemp overwrites the six X in place, so the string itself holds the real path afterwards.
  std::string dir = root + "/dorrik-har-XXXXXX";
  if (::mkdtemp(dir.data()) != nullptr) return dir;  // mkdtemp makes it 0700
  LError(nullptr, "HAR runner: cannot make its folder under ", root, ": ", Errno(errno));
  return {};
}

std::string FolderNow() {
  std::lock_guard lock(R().mu);
  return R().folder;
}

// The folder, made now when the start-up did not make it.
std::string EnsureFolder() {
  // The lock is held while the folder is made, so two uploads cannot each make one. After a
  // failure the name stays empty and the next upload tries again.
  std::lock_guard lock(R().mu);
  if (R().folder.empty()) R().folder = MakeFolder(R().options.temp_root);
  return R().folder;
}

// A new job passes replace as true and drops the job before it; the end of a job passes false and
// overwrites its own entry.
void SetStatus(const std::string& id, HarJobStatusType s, bool replace) {
  std::lock_guard lock(harJobStatusMu);
  if (replace) harJobStatus.clear();
  harJobStatus[id] = std::move(s);
}

// "timeout": a decimal integer (an optional sign), else 60.
int64_t ParseTimeout(const std::optional<std::string>& v) {
  if (!v || v->empty()) return 60;
  std::string_view s = *v;
  // from_chars accepts a minus but no plus, so the plus is cut off first. "+30" gives 30 and "-5"
  // gives -5, while "30s" or a number too large for 64 bits gives 60.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 60;
  return n;
}

// Saves `data` as `name` in the folder: created exclusively, never through
// a link; a partial file is removed.
bool SaveUpload(const std::string& folder, const std::string& name, std::string_view data, std::string* error) {
  if (folder.empty()) {
    *error = "the HAR runner has no folder";
    return false;
  }
  if (name.empty()) {
    *error = "invalid file name";
    return false;
  }
  // The directory is held open and the file is created and removed relative to it, so both steps
  // act on the same directory even if the path changes.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    *error = "cannot open " + folder + ": " + Errno(errno);
    return false;
  }
  // O_EXCL makes an existing name an error instead of overwriting it, and mode 0600 leaves the
  // file to its owner.
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create " + folder + "/" + name + ": " + Errno(errno);
    ::close(dir);
    return false;
  }
  size_t off = 0;
  bool ok = true;
  while (off < data.size()) {
    // A write may take only part of the data, so the loop goes on from the offset reached.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "write " + folder + "/" + name + ": " + Errno(errno);
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // close can report a write error that came late. An error already found keeps its message.
  if (::close(fd) != 0 && ok) {
    *error = "close " + folder + "/" + name + ": " + Errno(errno);
    ok = false;
  }
  if (!ok) ::unlinkat(dir, name.c_str(), 0);
  ::close(dir);
  return ok;
}

// Removes the job's own file from the folder (never follows a link: the
// name is an entry of the folder, which only this process writes).
void RemoveUpload(const std::string& folder, const std::string& name) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int rc = dir < 0 ? -1 : ::unlinkat(dir, name.c_str(), 0);
  // errno is saved first because the close below may change it.
  int e = errno;
  if (dir >= 0) ::close(dir);
  if (rc != 0) LError(nullptr, "Failed to remove provided har file:", Errno(e));
}

// playHarJob: runs one job to its end; the status is already "running".
void playHarJob(const std::string& folder, const std::string& name, const std::string& id, int64_t timeout) {
  const HarRunnerOptions o = OptionsNow();
  const auto now = std::chrono::steady_clock::now();
  // At most a year: far enough, and no overflow of the clock.
  const auto deadline = now + std::chrono::seconds(std::clamp<int64_t>(timeout, 0, int64_t{365} * 24 * 3600));
  const std::string script = o.script_path ? o.script_path() : std::string();
  const std::string path = folder + "/" + name;

  HarJobStatusType outcome;
  ProgramResult res;
  // With a timeout of zero or less the script is never started, and the job ends as "Timeout".
  if (timeout > 0) res = RunProgram({o.python, script, "-i", path}, deadline, o.max_output_bytes);
  if (timeout <= 0 || res.timed_out) {
    LError(nullptr, "Command timed out", " the run passed its deadline of ", timeout, "s");
    outcome.Reason = "Timeout";
  } else {
    if (!res.started) {
      LError(nullptr, "HAR runner: cannot start ", o.python, ": ", res.error);
    } else {
      LError(nullptr, res.output);
    }
    // The job still holds harJobLock during this pause, so further uploads are answered with 429
    // until it is over.
    std::this_thread::sleep_for(o.settle);
    if (res.started && res.exit_status == 0) {
      outcome.Success = true;
    } else {
      // A script that failed must not be reported as a success.
      LError(nullptr, "HAR runner: job ", id, " failed, exit status: ", res.exit_status);
      outcome.Reason = "Failed";
    }
  }
  // Removal comes before the final status, so once a job reads as ended, its file has already been
  // dealt with.
  RemoveUpload(folder, name);
  outcome.Running = false;
  SetStatus(id, std::move(outcome), false);
}

void ReplyText(http::Response& rs, int status, std::string text) {
  rs.Set(status, std::move(text), "text/plain; charset=utf-8");
}

}  // namespace

// Keeps the last path element: "a/b.har/" gives "b.har". Names that would mean a directory, and
// names with a NUL, which would be cut short as a C string, give an empty result that SaveUpload
// refuses.
std::string HarStoredName(std::string_view filename) {
  while (!filename.empty() && filename.back() == '/') filename.remove_suffix(1);
  size_t slash = filename.rfind('/');
  std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) return {};
  return std::string(last);
}

void InitHarRunner(HarRunnerOptions options, bool make_folder) {
  // The folder is made before the lock is taken and before the options are moved from.
  std::string folder = make_folder ? MakeFolder(options.temp_root) : std::string();
  std::lock_guard lock(R().mu);
  R().options = std::move(options);
  R().folder = std::move(folder);
}

std::string HarRunnerFolder() { return FolderNow(); }


// Reads the lock and not the status map, so it stays true until the job's thread lets go.
bool HarJobRunning() { return harJobLock.load(std::memory_order_acquire); }

std::optional<HarJobStatusType> harJobStatusOf(std::string_view job_id) {
  std::lock_guard lock(harJobStatusMu);
  auto it = harJobStatus.find(job_id);
  if (it == harJobStatus.end()) return std::nullopt;
  return it->second;
}

// The form is checked before the lock is taken, so a bad form gets 400 even while a job runs. Once
// the lock is held, each early return has to release it, until the thread takes over that duty.
void PlayHar(const http::Request& rq, http::Response& rs) {
  const HarRunnerOptions o = OptionsNow();
  http::MultipartLimits limits;
  limits.max_part_bytes = o.max_file_bytes;
  std::string err;
  auto form = http::ParseMultipartForm(rq.headers.Value("Content-Type"), rq.body, limits, &err);
  const http::MultipartPart* file = form ? form->File("file") : nullptr;
  if (form && !file) err = "the form has no file named file";
  if (!file) {
    ReplyText(rs, 400, "get form err: " + err);
    return;
  }
  const std::string name = HarStoredName(*file->filename);
  const std::string folder = EnsureFolder();

  bool expected = false;
  if (!harJobLock.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    ReplyString(rs, 429, "Another job is already running. Please retry");
    return;
  }
  if (!SaveUpload(folder, name, file->data, &err)) {
    harJobLock.store(false, std::memory_order_release);
    ReplyText(rs, 400, "upload file err: " + err);
    return;
  }

  // Published only with the lock held, so an upload refused with 429 cannot replace the values of
  // the running job.
  auto values = std::make_shared<HarJobValues>();
  values->api_key = std::string(rq.headers.Value("apikey"));
  values->org = rq.QueryValue("org").value_or("");
  values->app = rq.QueryValue("app").value_or("");
  values->app_domain = rq.QueryValue("app-domain").value_or("");
  PublishHarJobValues(std::move(values));
  const std::string id = rq.QueryValue("job-id").value_or("");
  const int64_t timeout = ParseTimeout(rq.QueryValue("timeout"));
  LInfo(nullptr, "har_file_name:", folder + "/" + name, " jobId:", id, " timeout:", timeout);

  // Running from the moment the upload is accepted, so that a status
  // asked right after "Job Submitted" finds the job.
  SetStatus(id, HarJobStatusType{true, false, ""}, true);
  try {
    // The values are captured by copy because the thread outlives this request.
    std::thread([folder, name, id, timeout] {
      // The destructor runs after the job and after the handler below, so the final status is
      // stored before another upload can start. Otherwise an old job could write its entry into
      // the map of a new one.
      struct Release {
        ~Release() { harJobLock.store(false, std::memory_order_release); }
      } release;
      // An exception that left the thread's function would end the whole process.
      try {
        playHarJob(folder, name, id, timeout);
      } catch (const std::exception& e) {
        LError(nullptr, "HAR runner: job ", id, " failed: ", e.what());
        RemoveUpload(folder, name);
        SetStatus(id, HarJobStatusType{false, false, "Failed"}, false);
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The thread never ran, so its Release object never existed and the lock must be given back
    // here.
    RemoveUpload(folder, name);
    SetStatus(id, HarJobStatusType{false, false, "Failed"}, false);
    harJobLock.store(false, std::memory_order_release);
    ReplyText(rs, 500, std::string("cannot start the job: ") + e.what());
    return;
  }
  ReplyString(rs, 200, "Job Submitted");
}

void HarStatus(const http::Request& rq, http::Response& rs) {
  const std::string id = rq.QueryValue("job-id").value_or("");
  auto s = harJobStatusOf(id);
  if (!s) {
    ReplyString(rs, 404, "Job " + id + " not found");
    return;
  }
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("Running", s->Running);
  w.Member("Success", s->Success);
  w.Member("Reason", s->Reason);
  w.EndObject();
  ReplyJson(rs, 200, std::move(out));
}

void RegisterHarCommands() {
  RegisterCommand("dp-play-har", PlayHar);
  RegisterCommand("dp-har-job-status", HarStatus);
}

// Runs args[0], looked up on PATH, and collects its standard output and error together. When it
// cannot be started, started stays unset and error tells why. The call blocks until the program
// exits or the deadline kills it.
ProgramResult RunProgram(const std::vector<std::string>& args, std::chrono::steady_clock::time_point deadline,
                         size_t max_output) {
  ProgramResult res;
  if (args.empty()) {
    res.error = "no program";
    return res;
  }
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the duplicates made below
  // as 1 and 2 do not carry the flag and survive.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.error = "pipe: " + Errno(errno);
    return res;
  }
  // The pointers refer to the strings in args, which must stay unchanged until the spawn, and the
  // list must end with a null.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // A process group of its own, so that the deadline kills all it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);  // the daemon's threads block signals
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    res.error = Errno(rc);
    return res;
  }
  res.started = true;

  // Read until the output ends (everyone holding the pipe is gone) or the
  // deadline; output past the cap is read and dropped.
  char buf[16384];
  bool open = true;
  while (open) {
    // The remainder is cut to whole milliseconds, so less than one millisecond left counts as
    // passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waiting at most a second at a time keeps the value within poll's int even for a deadline a
    // year away.
    int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    // The inner minimum keeps the subtraction from wrapping below zero. With a cap of 100 and 90
    // bytes held, a read of 50 keeps 10; at the cap it keeps none.
    size_t keep = std::min(static_cast<size_t>(n), max_output - std::min(max_output, res.output.size()));
    res.output.append(buf, keep);
  }
  ::close(fds[0]);

  // The output has ended: wait for the exit, still under the deadline.
  // The exit is seen without reaping, so that the group's id stays ours
  // until the kill below.
  auto pause = std::chrono::milliseconds(1);
  while (!res.timed_out) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // With WNOHANG, waitid also returns 0 when the child is still running; si_pid is then 0, so it
    // has to be compared.
    if (r == 0 && info.si_pid == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      res.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    // The pause doubles from 1 ms and stops growing at 64 ms, the first step past 50.
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
  if (res.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit code and gives -1, which playHarJob counts as a
  // failure.
  res.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace dorrik::commands
