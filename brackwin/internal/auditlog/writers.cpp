/*
 * Delivers formatted audit records to one of three places: an open file or standard stream, a tree
 * of one file per record with an index beside it, or an HTTP endpoint. Init must come before
 * Write, since it sets the formatter and the destination. Results are error texts, empty on
 * success. The two file writers hold a descriptor that is -1 when there is nothing to write to,
 * and a mutex that keeps appended text from interleaving. The HTTP writer keeps only its URL and
 * formatter and makes a new request for each record.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "brackwin/internal/auditlog/auditlog.h"

namespace brackwin::auditlog {
namespace {

// Reads errno, so it has to run right after the failed call, before anything else can change it.
std::string Errno(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

// write may accept fewer bytes than asked, so the loop drops what was taken and continues. A
// signal that interrupts it before any byte was written just repeats the call.
std::string WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Opens a log file for appending, made with `mode` when missing.
int OpenAppend(const std::string& path, unsigned mode) {
  // O_APPEND makes each write go to the current end of the file, even when other processes append
  // to it too.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
}

// Makes `dir` and every missing directory above it with `mode` (less the
// process's umask); one that another writer made meanwhile is no error.
std::string MakeDirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    // Something that exists but is not a directory is reported as ENOTDIR; errno is set by hand
    // because stat itself succeeded.
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return Errno("mkdir", dir.string());
  }
  if (errno != ENOENT) return Errno("mkdir", dir.string());
  // A root directory is its own parent, so this test ends the recursion there. A relative path
  // ends at the empty parent: for "a/b" the calls go "a/b", "a", "".
  if (dir.parent_path() != dir) {
    if (std::string err = MakeDirs(dir.parent_path(), mode); !err.empty()) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return Errno("mkdir", dir.string());
  return {};
}

std::shared_ptr<const Formatter> OrNative(const std::shared_ptr<const Formatter>& f) {
  return f ? f : NativeFormatter();
}

// Appends every record, followed by a newline, to a single destination. An empty target leaves fd_
// at -1 and turns Write into a successful no-op.
class Serial final : public Writer {
 public:
  ~Serial() override { Close(); }
  std::string Init(const Config& c) override {
    formatter_ = OrNative(c.Formatter_);
    if (c.Target.empty()) return {};
    if (c.Target == "/dev/stdout") {
      fd_ = STDOUT_FILENO;
    } else if (c.Target == "/dev/stderr") {
      fd_ = STDERR_FILENO;
    } else {
      fd_ = OpenAppend(c.Target, c.FileMode);
      if (fd_ < 0) return Errno("open", c.Target);
      // Set only for a file opened here, so that Close leaves the process's stdout and stderr
      // open.
      owned_ = true;
    }
    return {};
  }
  std::string Write(const Log& log) override {
    if (fd_ < 0) return {};
    std::string err;
    std::string bytes = formatter_->Format(log, &err);
    if (!err.empty()) return err;
    bytes += '\n';
    // Formatting is done before the lock is taken, so threads wait for each other only during the
    // write itself.
    std::lock_guard<std::mutex> lock(mu_);
    return WriteAll(fd_, bytes);
  }
  std::string Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (owned_ && fd_ >= 0 && ::close(fd_) != 0) return std::strerror(errno);
    fd_ = -1;
    owned_ = false;
    return {};
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool owned_ = false;
  std::shared_ptr<const Formatter> formatter_;
};

// Stores each record in its own file, at Dir/day/minute/second-ID, and appends lines about it to
// the index file named by Target.
class Concurrent final : public Writer {
 public:
  ~Concurrent() override { Close(); }
  std::string Init(const Config& c) override {
    formatter_ = OrNative(c.Formatter_);
    if (c.Target.empty()) return {};
    config_ = c;
    index_ = OpenAppend(c.Target, c.FileMode);
    if (index_ < 0) return Errno("open", c.Target);
    return {};
  }
  std::string Write(const Log& log) override {
    if (index_ < 0) return {};
    const auto& t = log.Transaction_;
    // The id becomes part of a file name, where a slash would start another path level.
    if (t.ID.find('/') != std::string::npos) return "invalid transaction id for an audit file name: " + t.ID;
    // The timestamp is in nanoseconds; the division leaves whole seconds. The names below use the
    // local time zone.
    std::time_t secs = static_cast<std::time_t>(t.UnixTimestamp / 1000000000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    // The longest text, such as 20240102-030405, takes 15 characters and a terminator.
    char day[16], minute[32], file[32];
    std::strftime(day, sizeof day, "%Y%m%d", &tm);
    std::strftime(minute, sizeof minute, "%Y%m%d-%H%M", &tm);
    std::strftime(file, sizeof file, "%Y%m%d-%H%M%S", &tm);
    std::filesystem::path dir = std::filesystem::path(config_.Dir) / day / minute;
    // The record files hold request data: every level made here gets the
    // configured directory mode.
    if (std::string err = MakeDirs(dir, config_.DirMode); !err.empty()) return err;
    std::string err;
    std::string bytes = formatter_->Format(log, &err);
    if (!err.empty()) return err;
    std::string path = (dir / (std::string(file) + "-" + t.ID)).string();
    // O_TRUNC means that a second record with the same id in the same second replaces the first.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(config_.FileMode));
    if (fd < 0) return Errno("open", path);
    err = WriteAll(fd, bytes);
    ::close(fd);
    if (!err.empty()) return "write " + path + ": " + err;

    std::string lines = t.ClientIP + " " + t.HostIP + " - - [" + t.Timestamp + "]\n";
    if (t.Request_)
      lines += " \"" + t.Request_->Method + " " + t.Request_->URI + " " + t.Request_->HTTPVersion + "\"\n";
    if (t.Response_) lines += " " + std::to_string(t.Response_->Status) + "\n";
    lines += t.ID + " - " + path + "\n";
    // The record file belongs to this call alone, so only the shared index needs the lock. All
    // index lines go out together, which keeps them adjacent.
    std::lock_guard<std::mutex> lock(mu_);
    WriteAll(index_, lines);  // index errors are not the record's
    return {};
  }
  std::string Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (index_ >= 0) ::close(index_);
    index_ = -1;
    return {};
  }

 private:
  std::mutex mu_;
  Config config_;
  int index_ = -1;
  std::shared_ptr<const Formatter> formatter_;
};

// Reporting the full size tells libcurl that the data was consumed; any other number would abort
// the transfer. Without this callback libcurl would print the response to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

class HTTPS final : public Writer {
 public:
  std::string Init(const Config& c) override {
    formatter_ = OrNative(c.Formatter_);
    // The URL is parsed only to reject a malformed one at setup; nothing is contacted until Write.
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, c.Target.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return "invalid audit log URL \"" + c.Target + "\": " + curl_url_strerror(rc);
    url_ = c.Target;
    return {};
  }
  std::string Write(const Log& log) override {
    std::string err;
    std::string bytes = formatter_->Format(log, &err);
    if (!err.empty()) return err;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return "cannot make an HTTP request";
    std::string content_type = "Content-Type: " + formatter_->MIME();
    curl_slist* raw = curl_slist_append(nullptr, content_type.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so bytes must stay alive and unchanged until the transfer
    // ends. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Brackwin+v3");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1000L);
    // Keeps libcurl from using signals for timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) return std::string("Post \"") + url_ + "\": " + curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A completed transfer can still carry a refusal. Redirects are not followed, so a 302 is
    // reported here as an error.
    if (status < 200 || status > 299) return "unexpected status code " + std::to_string(status);
    return {};
  }
  std::string Close() override { return {}; }

 private:
  std::string url_;
  std::shared_ptr<const Formatter> formatter_;
};

}  // namespace

std::unique_ptr<Writer> NewSerialWriter() { return std::make_unique<Serial>(); }
std::unique_ptr<Writer> NewConcurrentWriter() { return std::make_unique<Concurrent>(); }
std::unique_ptr<Writer> NewHTTPSWriter() { return std::make_unique<HTTPS>(); }

}  // namespace brackwin::auditlog
