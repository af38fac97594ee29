#include "core/http/http1_post.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include <curl/curl.h>

namespace dorrik::http {
// Named, so that a unity build of the folder keeps these apart.
namespace post1 {
namespace {

using Clock = std::chrono::steady_clock;

// Names curl reads or writes itself when they are among the caller's
// headers: a request carrying one goes to curl.
constexpr std::string_view kCurlsOwn[] = {"host",    "accept",           "content-length", "transfer-encoding",
                                          "connection", "te",            "upgrade",        "keep-alive",
                                          "proxy-connection"};

// An answer's head larger than this is refused, as curl refuses it.
constexpr size_t kLargestHead = 300 * 1024;

bool LowerEquals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A name curl sends as written: lower-case letters, digits, dots, hyphens.
bool PlainHost(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

// Text curl sends as it is: printable ASCII without spaces.
bool PlainTarget(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; nothing when absent.
std::optional<std::string> Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return std::nullopt;
  std::string s(p);
  curl_free(p);
  return s;
}

// One header line as the client's header callback keeps it (see OnHeader
// in client.cpp): a status line starts the headers over, a line without a
// colon is skipped, the value loses its leading blanks.
void KeepHeaderLine(std::string_view line, Headers& headers) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    headers.Clear();
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers.Add(std::string(line.substr(0, colon)), std::string(value));
}

std::string CurlError(CURLcode rc) { return std::string("http client: ") + curl_easy_strerror(rc); }

// The time left for one wait: until the call's deadline, and no longer
// than the stall bound; -1 for no bound.
struct Deadlines {
  std::optional<Clock::time_point> end;
  std::chrono::milliseconds stall{0};

  int WaitMs() const {
    long long ms = -1;
    if (end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - Clock::now()).count();
      ms = left > 0 ? left : 0;
    }
    if (stall.count() > 0 && (ms < 0 || stall.count() < ms)) ms = stall.count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
  }
};

// Waits for `events` on `fd`: the events that came, 0 on a time-out
// (either bound). An error of the wait itself answers `events`, so the read
// or write that follows reports it.
short Wait(int fd, short events, const Deadlines& d) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = d.WaitMs();
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return events;
  }
}

// Connects to one of the addresses of host:port within the connect bound
// and the call's deadline; -1 with `rc` set when none takes it.
int Connect(const std::string& host, const std::string& port, std::chrono::milliseconds connect_timeout,
            const Deadlines& call, CURLcode& rc) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    rc = CURLE_COULDNT_RESOLVE_HOST;
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  Deadlines d = call;
  if (connect_timeout.count() > 0) {
    const auto end = Clock::now() + connect_timeout;
    if (!d.end || end < *d.end) d.end = end;
  }
  d.stall = std::chrono::milliseconds(0);
  rc = CURLE_COULDNT_CONNECT;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (Wait(fd, POLLOUT, d) == 0) {
        ::close(fd);
        rc = CURLE_OPERATION_TIMEDOUT;
        return -1;
      }
      int err = 0;
      socklen_t len = sizeof err;
      r = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
    }
    if (r == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// The reading of one answer: bytes in a buffer the poster keeps, taken
// from the front as they are handled.
class Reader {
 public:
  Reader(int fd, std::string& buf, const Deadlines& d) : fd_(fd), buf_(buf), d_(d) {
    if (buf_.size() < 16384) buf_.resize(16384);
  }

  enum class Got { kBytes, kClosed, kTimeout, kError };
  // Appends what the socket has, waiting for it when it has nothing yet.
  Got More() {
    if (begin_ > 0 && end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        total_ += static_cast<size_t>(n);
        return Got::kBytes;
      }
      if (n == 0) return Got::kClosed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Got::kError;
      if (Wait(fd_, POLLIN, d_) == 0) return Got::kTimeout;
    }
  }
  std::string_view bytes() const { return std::string_view(buf_.data() + begin_, end_ - begin_); }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  size_t total() const { return total_; }  // bytes ever received

 private:
  int fd_;
  std::string& buf_;
  const Deadlines& d_;
  size_t begin_ = 0, end_ = 0;
  size_t total_ = 0;
};

CURLcode ReadFailure(Reader::Got g) {
  return g == Reader::Got::kTimeout ? CURLE_OPERATION_TIMEDOUT : CURLE_RECV_ERROR;
}

// Sends all of head and body; false with `rc` on failure. An answer that
// comes before the request is all out (a refusal) ends the sending, as it
// ends curl's: `cut_short` is then set and the answer is read.
bool SendAll(int fd, std::string_view head, std::string_view body, const Deadlines& d, CURLcode& rc,
             bool& cut_short) {
  size_t done = 0;
  const size_t total = head.size() + body.size();
  cut_short = false;
  while (done < total) {
    iovec v[2];
    int n = 0;
    if (done < head.size()) v[n++] = iovec{const_cast<char*>(head.data() + done), head.size() - done};
    const size_t body_at = done > head.size() ? done - head.size() : 0;
    if (body.size() > body_at) v[n++] = iovec{const_cast<char*>(body.data() + body_at), body.size() - body_at};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(n);
    const ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const short got = Wait(fd, POLLOUT | POLLIN, d);
      if (got == 0) {
        rc = CURLE_OPERATION_TIMEDOUT;
        return false;
      }
      if ((got & POLLIN) && !(got & POLLOUT) && done > 0) {
        cut_short = true;
        return true;
      }
      continue;
    }
    rc = CURLE_SEND_ERROR;
    return false;
  }
  return true;
}

// Parses a number of `base` from the whole of `s`.
template <class T>
bool Number(std::string_view s, T& v, int base = 10) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool ContainsChunked(std::string_view v) {
  for (size_t i = 0; i + 7 <= v.size(); ++i)
    if (LowerEquals(v.substr(i, 7), "chunked")) return true;
  return false;
}

}  // namespace
}  // namespace post1

Http1Poster::~Http1Poster() { Close(); }

void Http1Poster::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Http1Poster::Prepare(const std::string& url, std::string_view header_lines) {
  using namespace post1;
  const size_t key_size = url.size() + 1 + header_lines.size();
  if (key_.size() == key_size && key_.compare(0, url.size(), url) == 0 && key_[url.size()] == '\n' &&
      std::string_view(key_).substr(url.size() + 1) == header_lines)
    return eligible_;
  key_.assign(url).push_back('\n');
  key_.append(header_lines);
  eligible_ = false;
  if (url.rfind("http://", 0) != 0) return false;

  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  if (Part(u.get(), CURLUPART_USER) || Part(u.get(), CURLUPART_PASSWORD) || Part(u.get(), CURLUPART_OPTIONS) ||
      Part(u.get(), CURLUPART_ZONEID))
    return false;
  auto host = Part(u.get(), CURLUPART_HOST);
  auto port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = Part(u.get(), CURLUPART_PATH);
  auto query = Part(u.get(), CURLUPART_QUERY);
  if (!host || !port || !path || !PlainHost(*host) || !PlainTarget(*path) || (query && !PlainTarget(*query)))
    return false;
  if (path->empty() || (*path)[0] != '/') return false;

  std::string head = "POST " + *path;
  if (query) head.append("?").append(*query);
  head.append(" HTTP/1.1\r\nHost: ").append(*host);
  if (*port != "80") head.append(":").append(*port);
  head.append("\r\nAccept: */*\r\n");
  bool typed = false;
  for (size_t at = 0; at < header_lines.size();) {
    size_t end = header_lines.find('\n', at);
    if (end == std::string_view::npos) end = header_lines.size();
    const std::string_view line = header_lines.substr(at, end - at);
    at = end + 1;
    if (line.find('\r') != std::string_view::npos) return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (c == ';' || Blank(c) || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
        return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && Blank(value.front())) value.remove_prefix(1);
    if (LowerEquals(name, "expect")) {
      if (!value.empty()) return false;
      continue;  // curl's switch for its own "Expect": never sent
    }
    for (std::string_view own : kCurlsOwn)
      if (LowerEquals(name, own)) return false;
    if (LowerEquals(name, "content-type")) typed = true;
    if (value.empty()) continue;  // a blank header is not sent
    head.append(line).append("\r\n");
  }
  head_start_ = std::move(head);
  head_end_ = typed ? "\r\n" : "Content-Type: application/x-www-form-urlencoded\r\n\r\n";
  host_ = std::move(*host);
  port_ = std::move(*port);
  eligible_ = true;
  return true;
}

std::string Http1Poster::HeadFor(const std::string& url, std::string_view header_lines, size_t size) {
  if (!Prepare(url, header_lines)) return {};
  return head_start_ + "Content-Length: " + std::to_string(size) + "\r\n" + head_end_;
}

bool Http1Poster::Post(const std::string& url, std::string_view header_lines, std::string_view body,
                       const Limits& limits, ClientResponse& out) {
  using namespace post1;
  if (!Prepare(url, header_lines)) return false;
  Deadlines d;
  if (limits.timeout.count() > 0) d.end = Clock::now() + limits.timeout;
  d.stall = std::chrono::duration_cast<std::chrono::milliseconds>(limits.stall_timeout);

  head_.assign(head_start_);
  char digits[24];
  head_.append("Content-Length: ");
  head_.append(digits, std::to_chars(digits, digits + sizeof digits, body.size()).ptr);
  head_.append("\r\n").append(head_end_);

  auto fail = [&](CURLcode rc, int answered) {
    Close();
    out.status = 0;
    out.failed_body_status = answered;
    out.error = CurlError(rc);
    return true;
  };

  // A kept connection that the peer closed, or that holds bytes nobody
  // asked for, is not used again.
  if (fd_ >= 0 && (fd_host_ != host_ || fd_port_ != port_)) Close();
  if (fd_ >= 0) {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) Close();
  }
  // A request on a kept connection that fails before any byte of an answer
  // is made once more on a new one, as curl does.
  for (int attempt = 0;; ++attempt) {
    const bool reused = fd_ >= 0;
    if (!reused) {
      CURLcode rc = CURLE_OK;
      fd_ = Connect(host_, port_, limits.connect_timeout, d, rc);
      if (fd_ < 0) return fail(rc, 0);
      fd_host_ = host_;
      fd_port_ = port_;
    }
    const bool retry = reused && attempt == 0;
    CURLcode rc = CURLE_OK;
    bool cut_short = false;
    if (!SendAll(fd_, head_, body, d, rc, cut_short)) {
      if (retry && rc == CURLE_SEND_ERROR) {
        Close();
        continue;
      }
      return fail(rc, 0);
    }

    Reader r(fd_, in_, d);
    out.headers.Clear();
    // The head: a status line and headers to a blank line; 1xx answers are
    // passed over.
    int status = 0;
    bool http10 = false;
    size_t at = 0;  // the next line to handle
    bool again = false;
    for (bool done = false; !done;) {
      const std::string_view b = r.bytes();
      for (size_t nl; !done && (nl = b.find('\n', at)) != std::string_view::npos; at = nl + 1) {
        const std::string_view line = b.substr(at, nl + 1 - at);
        if (status == 0) {
          // "HTTP/1.x NNN reason"; anything not "HTTP/" would be HTTP/0.9,
          // which curl refuses.
          if (line.rfind("HTTP/", 0) != 0) return fail(CURLE_UNSUPPORTED_PROTOCOL, 0);
          if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ' ||
              !Number(line.substr(9, 3), status) || status < 100)
            return fail(CURLE_WEIRD_SERVER_REPLY, 0);
          http10 = line[7] == '0';
        } else if (line == "\r\n" || line == "\n") {
          if (status < 200 && status != 101) status = 0;  // the answer proper follows
          else done = true;
        }
        KeepHeaderLine(line, out.headers);
      }
      if (done) break;
      if (r.bytes().size() > kLargestHead) return fail(CURLE_RECV_ERROR, status);
      const Reader::Got g = r.More();
      if (g == Reader::Got::kBytes) continue;
      if (r.total() == 0 && g != Reader::Got::kTimeout) {
        if (retry) {
          again = true;
          break;
        }
        return fail(g == Reader::Got::kClosed ? CURLE_GOT_NOTHING : CURLE_RECV_ERROR, 0);
      }
      return fail(ReadFailure(g), status);
    }
    if (again) {
      Close();
      continue;
    }
    r.Consume(at);

    // The body: by chunks, by length, or to the close; none for 1xx, 204
    // and 304.
    std::optional<uint64_t> length;
    bool chunked = false, close = http10;
    for (const auto& [n, v] : out.headers.Fields()) {
      if (EqualsIgnoreCase(n, "transfer-encoding") && ContainsChunked(v)) chunked = true;
      if (EqualsIgnoreCase(n, "content-length")) {
        uint64_t len = 0;
        if (!Number(Trim(v), len)) return fail(CURLE_WEIRD_SERVER_REPLY, status);
        length = len;
      }
      if (EqualsIgnoreCase(n, "connection")) {
        const std::string_view t = Trim(v);
        if (LowerEquals(t, "close")) close = true;
        if (LowerEquals(t, "keep-alive")) close = false;
      }
    }
    const bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
    out.body.clear();
    auto take = [&](std::string_view bytes) {
      if (out.body.size() + bytes.size() > limits.max_response_body) return false;
      out.body.append(bytes);
      return true;
    };
    // The answer ends before its body does.
    auto cut = [&](Reader::Got g) { return fail(g == Reader::Got::kClosed ? CURLE_PARTIAL_FILE : ReadFailure(g), status); };
    auto over = [&] {
      Close();
      out.status = 0;
      out.failed_body_status = status;
      out.body_over_limit = true;
      out.error = "http client: response body over " + std::to_string(limits.max_response_body) + " bytes";
      return true;
    };
    if (no_body) {
      // nothing to read
    } else if (chunked) {
      // Each chunk's bytes are kept as they come, as curl hands them on.
      for (;;) {
        std::string_view b = r.bytes();
        const size_t nl = b.find('\n');
        if (nl == std::string_view::npos) {
          const Reader::Got g = r.More();
          if (g != Reader::Got::kBytes) return cut(g);
          continue;
        }
        std::string_view size_line = b.substr(0, nl);
        if (size_t semi = size_line.find(';'); semi != std::string_view::npos) size_line = size_line.substr(0, semi);
        uint64_t size = 0;
        if (!Number(Trim(size_line), size, 16)) return fail(CURLE_RECV_ERROR, status);
        r.Consume(nl + 1);
        if (size == 0) {
          // Trailers to a blank line, kept as curl keeps them.
          for (;;) {
            const std::string_view t = r.bytes();
            const size_t tn = t.find('\n');
            if (tn == std::string_view::npos) {
              const Reader::Got g = r.More();
              if (g != Reader::Got::kBytes) return cut(g);
              continue;
            }
            const std::string_view line = t.substr(0, tn + 1);
            const bool blank = line == "\r\n" || line == "\n";
            if (!blank) KeepHeaderLine(line, out.headers);
            r.Consume(tn + 1);
            if (blank) break;
          }
          break;
        }
        for (uint64_t left = size; left > 0;) {
          if (r.bytes().empty()) {
            const Reader::Got g = r.More();
            if (g != Reader::Got::kBytes) return cut(g);
          }
          const std::string_view part = r.bytes().substr(0, left);
          if (!take(part)) return over();
          left -= part.size();
          r.Consume(part.size());
        }
        // The chunk's line end.
        while (r.bytes().size() < 2 && !(r.bytes().size() == 1 && r.bytes()[0] == '\n')) {
          const Reader::Got g = r.More();
          if (g != Reader::Got::kBytes) return cut(g);
        }
        if (r.bytes().substr(0, 2) == "\r\n") r.Consume(2);
        else if (r.bytes()[0] == '\n') r.Consume(1);
        else return fail(CURLE_RECV_ERROR, status);
      }
    } else if (length) {
      for (uint64_t left = *length; left > 0;) {
        if (r.bytes().empty()) {
          const Reader::Got g = r.More();
          if (g != Reader::Got::kBytes) return cut(g);
        }
        const std::string_view part = r.bytes().substr(0, left);
        if (!take(part)) return over();
        left -= part.size();
        r.Consume(part.size());
      }
    } else {
      // To the close.
      close = true;
      for (;;) {
        if (!take(r.bytes())) return over();
        r.Consume(r.bytes().size());
        const Reader::Got g = r.More();
        if (g == Reader::Got::kClosed) break;
        if (g != Reader::Got::kBytes) return fail(ReadFailure(g), status);
      }
    }
    // Bytes past the answer, or a request not all sent: the connection is
    // not in a state to reuse.
    if (close || cut_short || !r.bytes().empty()) Close();
    out.status = status;
    out.failed_body_status = 0;
    out.body_over_limit = false;
    out.error.clear();
    return true;
  }
}

}  // namespace dorrik::http
