// A fixed-rate load client for the in-line check benchmarks, over HTTP/1.1
// or h2c (prior knowledge), that can give every request its own request id.
//
//   inline_load [--h1] [-c conns] [--rps per-connection] [-D seconds]
//               [-H 'name: value']... [--id name] [--log-file path] URL
//
// It paces like h2load with `-m 1 --rps`: every connection owes one request
// per 1/rps seconds from one common start, keeps one in flight and sends
// what it owes as soon as the answer before it is in. `--id name` adds the
// header `name: <id>`, a UUID-shaped id counting up over all requests, as a
// gateway sends a request id of its own with every check; a plain -H gives every request
// the same one. The log file has h2load's lines: start time (µs since the
// epoch), status and latency (µs), tab-separated. On standard output it
// prints h2load's "requests:" and "status codes:" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The rate is per connection: the defaults make 10 x 500 = 5000 requests per second, about 50000
// over 10 seconds.
struct Options {
  bool h1 = false;
  int conns = 10;
  double rps = 500;
  double seconds = 10;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string id_header;
  std::string log_file;
  std::string host;
  int port = 80;
  std::string path = "/";
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "inline_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Exits with 2 for a bad command line, where `Die` exits with 1 for a failure at run time.
[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: inline_load [--h1] [-c conns] [--rps per-connection] [-D seconds] "
               "[-H 'name: value']... [--id name] [--log-file path] http://host:port/path\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves `i` past the option's argument, so the loop does not read that argument as an option
    // or as the URL.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--h1") o.h1 = true;
    else if (a == "-c") o.conns = std::atoi(value().c_str());
    else if (a == "--rps") o.rps = std::atof(value().c_str());
    else if (a == "-D") o.seconds = std::atof(value().c_str());
    else if (a == "--id") o.id_header = value();
    else if (a == "--log-file") o.log_file = value();
    else if (a == "-H") {
      std::string h = value();
      auto colon = h.find(':');
      if (colon == std::string::npos || colon == 0) Usage();
      std::string v = h.substr(colon + 1);
      // Drops the blanks after the colon. For a value of blanks only the search gives npos, and
      // the erase leaves an empty value.
      v.erase(0, v.find_first_not_of(' '));
      o.headers.emplace_back(h.substr(0, colon), v);
    } else if (!a.empty() && a[0] == '-') Usage();
    else url = a;
  }
  if (o.conns < 1 || o.rps <= 0 || o.seconds <= 0 || url.rfind("http://", 0) != 0) Usage();
  std::string rest = url.substr(7);
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  if (slash != std::string::npos) o.path = rest.substr(slash);
  auto colon = hostport.rfind(':');
  o.host = hostport.substr(0, colon);
  if (colon != std::string::npos) o.port = std::atoi(hostport.c_str() + colon + 1);
  return o;
}

struct Done {
  int64_t start_us;  // since the epoch
  int status;
  int64_t latency_us;
};

struct Run;

// One connection: at most one request in flight.
struct Conn {
  Run* run = nullptr;
  int fd = -1;
  int64_t sent = 0;       // requests sent
  bool in_flight = false;
  Clock::time_point started;
  int64_t started_epoch_us = 0;
  int status = 0;
  std::string out;        // bytes not yet written
  std::string in;         // HTTP/1.1: bytes read, not yet a whole answer
  // Null in HTTP/1.1 mode; `Flush` and `OnReadable` choose the protocol by it.
  nghttp2_session* h2 = nullptr;
  bool want_out = false;  // EPOLLOUT armed
  bool in_recv = false;   // inside nghttp2's receive: no send from its callbacks

  void Send();
  void Finish();
  void OnReadable();
  void Flush();
};

struct Run {
  Options opt;
  int ep = -1;
  // Shared by all connections, so no two requests of a run get the same id.
  int64_t next_id = 0;
  int64_t errors = 0;
  Clock::time_point t0;
  Clock::time_point end;
  // In the order the answers came in, not the order of sending.
  std::vector<Done> done;
  std::vector<std::unique_ptr<Conn>> conns;

  // Requests connection `c` owes by `now`, counting from one.
  int64_t Owed(Clock::time_point now) const {
    // The first request is due at `t0` itself, hence the + 1 below. At 500 per second, 5 ms after
    // `t0` gives 2.5, cut to 2, plus 1: three requests owed.
    if (now < t0) return 0;
    if (now >= end) now = end;
    double s = std::chrono::duration<double>(now - t0).count();
    return static_cast<int64_t>(s * opt.rps) + 1;
  }
};

int64_t EpochMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Lower(std::string s) {
  // `tolower` is undefined for negative values, which a plain char can hold, so the cast to
  // unsigned comes first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Starts the latency clock when the request is queued, not when it fell due. Time spent waiting
// behind a slow answer is therefore not in the logged latency, though time in the output buffer
// is. The caller must make sure that nothing is in flight.
void Conn::Send() {
  const Options& o = run->opt;
  // Holds the 36 characters of the id and the NUL. The counter is printed in hex, so the eleventh
  // request's id ends in "00000000000a".
  char id[40] = "";
  if (!o.id_header.empty())  // shaped as the UUIDs gateways send
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(run->next_id++));
  started = Clock::now();
  // The wall clock serves only the log's start time; latency comes from the steady clock, which
  // clock adjustments do not move.
  started_epoch_us = EpochMicros();
  in_flight = true;
  status = 0;
  ++sent;
  std::string authority = o.host + ":" + std::to_string(o.port);
  if (o.h1) {
    out += "GET " + o.path + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    for (auto& [n, v] : o.headers) out += n + ": " + v + "\r\n";
    if (*id) out += o.id_header + ": " + id + "\r\n";
    out += "\r\n";
  } else {
    // HTTP/2 wants the pseudo-headers before all others and field names in lower case, hence this
    // order and the `Lower` calls below.
    std::vector<std::string> names{":method", ":scheme", ":authority", ":path"};
    std::vector<std::string> values{"GET", "http", authority, o.path};
    for (auto& [n, v] : o.headers) names.push_back(Lower(n)), values.push_back(v);
    if (*id) names.push_back(Lower(o.id_header)), values.push_back(id);
    // The entries point into `names` and `values`, so both must be complete first: a later
    // push_back could move the strings. With no flags set nghttp2 copies them on submit, so they
    // may go out of scope afterwards.
    std::vector<nghttp2_nv> nva;
    for (size_t i = 0; i < names.size(); ++i)
      nva.push_back({reinterpret_cast<uint8_t*>(names[i].data()), reinterpret_cast<uint8_t*>(values[i].data()),
                     names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
    if (nghttp2_submit_request(h2, nullptr, nva.data(), nva.size(), nullptr, this) < 0) {
      std::fprintf(stderr, "inline_load: cannot submit a request\n");
      std::exit(1);
    }
  }
  // nghttp2 must not be asked for output inside its own callbacks. When `Finish` calls this during
  // a receive, the request stays queued until the `Flush` that ends `OnReadable`.
  if (!in_recv) Flush();
}

// Records the answer and catches up if the connection is behind. At 500 per second an answer that
// took 5 ms leaves three owed and one sent, so the next goes out at once without waiting for a
// tick.
void Conn::Finish() {
  auto now = Clock::now();
  run->done.push_back(
      {started_epoch_us, status, std::chrono::duration_cast<std::chrono::microseconds>(now - started).count()});
  in_flight = false;
  if (now < run->end && sent < run->Owed(now)) Send();
}

void Conn::Flush() {
  if (h2) {
    for (;;) {
      // nghttp2 hands out its frames piece by piece, and each piece is valid only until the next
      // call, so it is copied to `out`. Besides requests this carries settings and window updates.
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(h2, &data);
      if (n < 0) {
        std::fprintf(stderr, "inline_load: h2 send: %s\n", nghttp2_strerror(static_cast<int>(n)));
        std::exit(1);
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
  while (!out.empty()) {
    // With MSG_NOSIGNAL a closed peer shows up as an error for `Die` and not as a SIGPIPE that
    // ends the process silently.
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) break;
      Die("send");
    }
    out.erase(0, static_cast<size_t>(n));
  }
  // EPOLLOUT is armed only while bytes are left over. The epoll set is level-triggered, so a
  // writable socket with nothing to send would otherwise wake the loop without pause.
  bool want = !out.empty();
  if (want != want_out) {
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.ptr = this;
    if (epoll_ctl(run->ep, EPOLL_CTL_MOD, fd, &ev) < 0) Die("epoll_ctl");
    want_out = want;
  }
}

// The end of an HTTP/1.1 answer in `in`, or 0 while it is not whole.
// Answers carry Content-Length (both peers send it for these bodies).
size_t WholeAnswer(const std::string& in, int* status) {
  auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  // "HTTP/1.1 200" is 12 characters with the status digits from offset 9, so a shorter head cannot
  // hold a status.
  if (in.size() < 12 || in.compare(0, 5, "HTTP/") != 0) {
    std::fprintf(stderr, "inline_load: not an HTTP/1.1 answer\n");
    std::exit(1);
  }
  *status = std::atoi(in.c_str() + 9);
  std::string head = Lower(in.substr(0, head_end));
  size_t length = 0;
  // The leading line break keeps the match to the start of a header line. The whole pattern is 17
  // characters, which is the offset to the number; `strtoul` skips the blank before it.
  auto cl = head.find("\r\ncontent-length:");
  if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  else if (head.find("\r\ntransfer-encoding:") != std::string::npos) {
    std::fprintf(stderr, "inline_load: chunked answers are not read\n");
    std::exit(1);
  }
  // With the blank line found at offset 100 and a 2-byte body the answer ends at 106; at 105 bytes
  // the result is still 0 and the caller reads on.
  size_t whole = head_end + 4 + length;
  return in.size() >= whole ? whole : 0;
}

void Conn::OnReadable() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN) break;
      Die("recv");
    }
    if (n == 0) {
      std::fprintf(stderr, "inline_load: the server closed a connection\n");
      std::exit(1);
    }
    if (h2) {
      // Stream-close callbacks run inside this call and may submit the next request through
      // `Finish`; the flag keeps `Send` from flushing there.
      in_recv = true;
      ssize_t used = nghttp2_session_mem_recv(h2, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
      in_recv = false;
      if (used < 0) {
        std::fprintf(stderr, "inline_load: h2 receive: %s\n", nghttp2_strerror(static_cast<int>(used)));
        std::exit(1);
      }
    } else {
      in.append(buf, static_cast<size_t>(n));
      while (size_t whole = WholeAnswer(in, &status)) {
        // Takes the finished answer off first, so that the next pass starts at the first byte
        // behind it.
        in.erase(0, whole);
        Finish();
      }
    }
    // A short read means the socket is drained for now, which saves a recv that would only return
    // EAGAIN. Should more arrive, level-triggered epoll reports it again.
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  Flush();
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type == NGHTTP2_HEADERS && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
    static_cast<Conn*>(user)->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
  return 0;
}

// The close reason is not looked at: a stream reset before its ":status" arrived is recorded with
// status 0, which the summary counts as failed.
int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void* user) {
  static_cast<Conn*>(user)->Finish();
  return 0;
}

void Connect(Run& run, Conn& c) {
  c.run = &run;
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c.fd < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(run.opt.port));
  // Only "localhost" and dotted IPv4 addresses work; no name lookup is done.
  if (inet_pton(AF_INET, run.opt.host == "localhost" ? "127.0.0.1" : run.opt.host.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "inline_load: %s is not an IPv4 address\n", run.opt.host.c_str());
    std::exit(2);
  }
  // The socket is still blocking here, so the connection stands when this returns; non-blocking
  // mode is set only afterwards.
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) Die("connect");
  int one = 1;
  // Without this, Nagle's algorithm could hold back small writes until earlier data is
  // acknowledged and so distort the latencies.
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int fl = fcntl(c.fd, F_GETFL);
  if (fl < 0 || fcntl(c.fd, F_SETFL, fl | O_NONBLOCK) < 0) Die("fcntl");
  epoll_event ev{};
  ev.events = EPOLLIN;
  // epoll keeps this address, so a `Conn` must not move. `Run` holds them by unique_ptr, and
  // growth of its vector leaves them in place.
  ev.data.ptr = &c;
  if (epoll_ctl(run.ep, EPOLL_CTL_ADD, c.fd, &ev) < 0) Die("epoll_ctl");
  if (!run.opt.h1) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
    // `&c` comes back as the `user` argument of both callbacks. The session keeps its own copy of
    // the callback table, which can be deleted right after.
    nghttp2_session_client_new(&c.h2, cb, &c);
    nghttp2_session_callbacks_del(cb);
    // The settings frame, empty here, must open the client's side of the connection; the flush
    // sends it with the preface ahead of any request.
    nghttp2_submit_settings(c.h2, NGHTTP2_FLAG_NONE, nullptr, 0);
    c.Flush();
  }
}

void WriteLog(const Run& run) {
  if (run.opt.log_file.empty()) return;
  FILE* f = std::fopen(run.opt.log_file.c_str(), "w");
  if (!f) Die("log file");
  for (const Done& d : run.done)
    std::fprintf(f, "%lld\t%d\t%lld\n", static_cast<long long>(d.start_us), d.status,
                 static_cast<long long>(d.latency_us));
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  run.opt = Parse(argc, argv);
  run.ep = epoll_create1(EPOLL_CLOEXEC);
  if (run.ep < 0) Die("epoll_create1");
  // `arm` passes steady_clock times as absolute expiries, so the timer must run on the monotonic
  // clock, which steady_clock reads on Linux.
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tfd < 0) Die("timerfd_create");
  epoll_event tev{};
  tev.events = EPOLLIN;
  // A null pointer marks the timer's events, since those of a connection carry its address.
  tev.data.ptr = nullptr;
  if (epoll_ctl(run.ep, EPOLL_CTL_ADD, tfd, &tev) < 0) Die("epoll_ctl");
  for (int i = 0; i < run.opt.conns; ++i) {
    run.conns.push_back(std::make_unique<Conn>());
    Connect(run, *run.conns.back());
  }
  // Room for the planned number of answers, 500 x 10 x 10 + 16 = 50016 by default, so the vector
  // need not grow during the measurement.
  run.done.reserve(static_cast<size_t>(run.opt.rps * run.opt.seconds * run.opt.conns) + 16);
  run.t0 = Clock::now() + std::chrono::milliseconds(50);  // after the h2 settings exchange
  run.end = run.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.opt.seconds));
  const auto tick = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / run.opt.rps));
  auto next_tick = run.t0;
  auto arm = [&](Clock::time_point at) {
    // The interval stays zero, so the timer fires once and has to be armed again for each tick.
    itimerspec its{};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    its.it_value.tv_sec = ns / 1000000000;
    its.it_value.tv_nsec = ns % 1000000000;
    if (timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr) < 0) Die("timerfd_settime");
  };
  arm(next_tick);
  epoll_event evs[64];
  // Runs to the end and then until every request sent has its answer.
  for (;;) {
    auto now = Clock::now();
    if (now >= run.end) {
      bool busy = false;
      for (auto& c : run.conns) busy |= c->in_flight;
      if (!busy) break;
      if (now > run.end + std::chrono::seconds(10)) {
        std::fprintf(stderr, "inline_load: answers still missing 10 s after the end\n");
        break;
      }
    }
    // The 100 ms limit brings the loop back to the end check above even when no event comes in.
    int n = epoll_wait(run.ep, evs, 64, 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.ptr == nullptr) {
        // The read clears the expiry; left unread, the timer would stay readable and wake the loop
        // again at once.
        uint64_t expirations;
        (void)!::read(tfd, &expirations, sizeof expirations);
        now = Clock::now();
        // Every connection sends on the same tick, as h2load's do.
        for (auto& c : run.conns)
          if (!c->in_flight && now < run.end && c->sent < run.Owed(now)) c->Send();
        while (next_tick <= now) next_tick += tick;
        // Ticks that have already passed are skipped, but their requests are not lost: `Owed`
        // counts from elapsed time, and `Finish` sends the backlog one by one.
        if (next_tick < run.end) arm(next_tick);
        continue;
      }
      auto* c = static_cast<Conn*>(evs[i].data.ptr);
      // Errors and hang-ups go through the read path too, where recv reports them and ends the
      // program.
      if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) c->OnReadable();
      if (evs[i].events & EPOLLOUT) c->Flush();
    }
  }
  int64_t ok = 0, s2 = 0, s4 = 0, s5 = 0;
  for (const Done& d : run.done) {
    // Any answer with a status counts as succeeded here, 4xx and 5xx included. Failed is the rest
    // of those sent, with requests still unanswered among them.
    ok += d.status != 0;
    s2 += d.status / 100 == 2;
    s4 += d.status / 100 == 4;
    s5 += d.status / 100 == 5;
  }
  int64_t sent = 0;
  for (auto& c : run.conns) sent += c->sent;
  std::printf("requests: %lld total, %lld started, %lld done, %lld succeeded, %lld failed, 0 errored, 0 timeout\n",
              static_cast<long long>(sent), static_cast<long long>(sent), static_cast<long long>(run.done.size()),
              static_cast<long long>(ok), static_cast<long long>(sent - ok));
  std::printf("status codes: %lld 2xx, 0 3xx, %lld 4xx, %lld 5xx\n", static_cast<long long>(s2),
              static_cast<long long>(s4), static_cast<long long>(s5));
  WriteLog(run);
  for (auto& c : run.conns) {
    if (c->h2) nghttp2_session_del(c->h2);
    ::close(c->fd);
  }
  return 0;
}
