#include "core/http/server.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <grpcpp/server_posix.h>

#include "core/guard/exception_handler.h"
#include "core/http/h2_session.h"
#include "core/http/io.h"
#include "core/http/listener_probe.h"
#include "core/http/own_answers.h"
#include "core/http/server_internal.h"
#include "core/http/socket_connection.h"
#include "core/http/tls_context.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace detail {

bool SafeField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

namespace {
std::atomic<size_t> g_max_connections{10000};
std::atomic<size_t> g_max_peer_connections{0};
std::atomic<size_t> g_descriptor_budget{0};  // 0: none
std::atomic<size_t> g_listeners{0};          // ListenerCores alive

size_t CapOf(const ListenerOptions& o) {
  size_t cap = o.max_connections != 0 ? o.max_connections : g_max_connections.load(std::memory_order_relaxed);
  return std::max<size_t>(cap, 1);
}

size_t PeerShareOf(const ListenerOptions& o, size_t cap) {
  size_t share = o.max_peer_connections != 0 ? o.max_peer_connections
                                             : g_max_peer_connections.load(std::memory_order_relaxed);
  if (share == 0) share = cap / 4;
  return std::clamp<size_t>(share, 1, cap);
}
}  // namespace

ListenerCore::ListenerCore(ListenerOptions o)
    : options(std::move(o)),
      max_connections(CapOf(options)),
      max_peer_connections(PeerShareOf(options, max_connections)),
      body_cap(options.label, options.body_limit, options.body_cap_counters) {
  g_listeners.fetch_add(1, std::memory_order_relaxed);
}

ListenerCore::~ListenerCore() { g_listeners.fetch_sub(1, std::memory_order_relaxed); }

size_t ListenerCore::Cap() const {
  const size_t budget = g_descriptor_budget.load(std::memory_order_relaxed);
  const size_t listeners = g_listeners.load(std::memory_order_relaxed);
  if (budget == 0 || listeners == 0) return max_connections;
  return std::clamp<size_t>(budget / listeners, 1, max_connections);
}

size_t ListenerCore::PeerShare() const {
  const size_t cap = Cap();
  return cap == max_connections ? max_peer_connections : PeerShareOf(options, cap);
}

uint64_t ListenerCore::Track(std::weak_ptr<Connection> c, const std::string& peer, bool admit) {
  uint64_t refused = 0;
  {
    std::lock_guard lock(mu);
    size_t& held = per_peer[peer];
    if (!admit || held < PeerShare()) {
      ++held;
      uint64_t id = ++next_id;
      if (closing) {
        if (auto sp = c.lock()) sp->Close();
      }
      conns.emplace(id, Tracked{std::move(c), peer});
      return id;
    }
    refused = held;
  }
  Inc(HTTPListenerStats.PeerConnectionsRefused);
  if (uint64_t n = peer_line.Add()) {
    LError(nullptr, options.label, "closed ", n, " new connections of peers at their share of ", PeerShare(),
           " of the listener's ", Cap(), " connections (", peer, " holds ", refused, ")");
  }
  return 0;
}

void ListenerCore::Untrack(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  auto p = per_peer.find(it->second.peer);
  if (p != per_peer.end() && --p->second == 0) per_peer.erase(p);
  conns.erase(it);
}

void ListenerCore::CloseAll() {
  std::vector<std::weak_ptr<Connection>> copy;
  {
    std::lock_guard lock(mu);
    closing = true;
    copy.reserve(conns.size());
    for (auto& [id, t] : conns) copy.push_back(t.conn);
  }
  for (auto& w : copy) {
    if (auto c = w.lock()) c->Close();
  }
}

void ListenerCore::HandOver(uint64_t id, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Untrack(id);
    return;
  }
  std::lock_guard lock(handed_mu);
  handed.push_back(HandedOver{id, fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

void ListenerCore::ScanHandedOver() {
  std::vector<uint64_t> gone;
  {
    std::lock_guard lock(handed_mu);
    // A number that no longer names its socket was closed, whether or not
    // it names another file by now.
    std::erase_if(handed, [&](const HandedOver& h) {
      struct stat st {};
      if (::fstat(h.fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == h.dev &&
          static_cast<uint64_t>(st.st_ino) == h.ino) {
        return false;
      }
      gone.push_back(h.id);
      return true;
    });
  }
  for (uint64_t id : gone) Untrack(id);
}

size_t ListenerCore::PeerCount(const std::string& peer) {
  std::lock_guard lock(mu);
  auto it = per_peer.find(peer);
  return it == per_peer.end() ? 0 : it->second;
}

void ListenerCore::NoteAtCap() {
  if (at_cap) return;
  at_cap = true;
  Inc(HTTPListenerStats.ConnectionCapReached);
  if (uint64_t n = cap_line.Add()) {
    const size_t cap = Cap();
    if (cap == max_connections) {
      LError(nullptr, options.label, "reached its cap of ", cap, " connections ", n, n == 1 ? " time" : " times",
             "; new connections wait in the backlog");
    } else {
      LError(nullptr, options.label, "reached its cap of ", cap, " connections (its share of the ",
             g_descriptor_budget.load(std::memory_order_relaxed), " descriptors the open files limit leaves to ",
             g_listeners.load(std::memory_order_relaxed), " listeners) ", n, n == 1 ? " time" : " times",
             "; new connections wait in the backlog");
    }
  }
}

void WireHeader(const Response& r, unsigned version, bool keep_alive, std::string& h) {
  h.clear();
  h.reserve(128 + r.headers.Size() * 48);
  h += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(r.status);
  h += ' ';
  h += bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  h += "\r\n";
  for (const auto& [n, v] : r.headers.Fields()) {
    if (!SafeField(n, v)) continue;
    if (EqualsIgnoreCase(n, "Content-Length") || EqualsIgnoreCase(n, "Transfer-Encoding") ||
        EqualsIgnoreCase(n, "Connection")) {
      continue;
    }
    h += n;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  if (!Bodiless(r.status)) {
    h += "Content-Length: ";
    h += std::to_string(r.body.size());
    h += "\r\n";
  }
  if (!keep_alive) {
    h += "Connection: close\r\n";
  } else if (version == 10) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
}


size_t SendNow(int fd, std::string_view head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = body.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool SocketConnection::WriteDirect(const Response& r, std::string& unwritten) {
  // Workers answer many connections: one buffer per worker thread.
  thread_local std::string head;
  WireHeader(r, version_, true, head);
  std::string_view body = Bodiless(r.status) ? std::string_view() : std::string_view(r.body);
  const size_t done = fd_ >= 0 ? SendNow(fd_, head, body) : 0;
  if (done == head.size() + body.size()) {
    DORRIK_STAGE_RECORD(&stages);
    return true;
  }
  if (done < head.size()) {
    unwritten.assign(head, done);
    unwritten.append(body);
  } else {
    unwritten.assign(body.substr(done - head.size()));
  }
  return false;
}

}  // namespace detail

using detail::IoExecutor;
using detail::kUseTuple;
using detail::ListenerCore;
using detail::Peer;
using detail::SocketConnection;

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

// The watchdog's period: a quarter of the shortest time-out, within
// 5 ms .. 1 s.
std::chrono::milliseconds WatchTick(const ListenerOptions& o) {
  auto t = std::min({o.header_timeout, o.body_timeout, o.idle_timeout}) / 4;
  return std::clamp(t, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

// The header fields of one request at a time, in a block the connection
// reuses: Beast allocates every field (and the request target) on its own,
// and the fields live only until the request is copied out of the parser.
// What does not fit in the block comes from the heap as before.
class FieldArena {
 public:
  void* Allocate(size_t n, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at <= sizeof block_ && n <= sizeof block_ - at) {
      used_ = at + n;
      return block_ + at;
    }
    return ::operator new(n);
  }
  void Deallocate(void* p) noexcept {
    auto* c = static_cast<unsigned char*>(p);
    if (c >= block_ && c < block_ + sizeof block_) return;
    ::operator delete(p);
  }
  // Only once nothing allocated from the block is in use.
  void Reset() { used_ = 0; }

 private:
  alignas(std::max_align_t) unsigned char block_[4096];
  size_t used_ = 0;
};

template <class T>
struct FieldAllocator {
  using value_type = T;
  FieldArena* arena;
  explicit FieldAllocator(FieldArena* a) noexcept : arena(a) {}
  template <class U>
  FieldAllocator(const FieldAllocator<U>& o) noexcept : arena(o.arena) {}
  T* allocate(size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t) noexcept { arena->Deallocate(p); }
  template <class U>
  bool operator==(const FieldAllocator<U>& o) const noexcept { return arena == o.arena; }
};

// The path of a request target: the text before "?".
std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

// A request body that keeps at most `cap` bytes: the rest is consumed and
// dropped, and `cut` tells it was. With the default cap it is a plain
// string body (the parser's body limit bounds it then).
struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = std::numeric_limits<size_t>::max();
    bool cut = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      // Never more than the cap, whatever the length the client declares.
      if (length) body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_.cap)));
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t taken = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const size_t room = body_.cap - body_.data.size();
        const size_t n = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), n);
        if (n < b.size()) body_.cut = true;
        taken += b.size();
      }
      ec = {};
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<CappedBody, FieldAllocator<char>>;
using ParsedRequest = bhttp::request<CappedBody, bhttp::basic_fields<FieldAllocator<char>>>;

Request MakeRequest(ParsedRequest&& rq, const Peer& peer, bool tls) {
  Request out;
  out.method = std::string(rq.method_string());
  out.target = std::string(rq.target());
  std::string_view t = out.target;
  size_t q = t.find('?');
  out.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(t.substr(q + 1));
  out.headers.Reserve(static_cast<size_t>(std::distance(rq.begin(), rq.end())));
  for (const auto& f : rq) {
    out.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  out.host = std::string(out.headers.Value("Host"));
  out.body = std::move(rq.body().data);
  out.body_partial = rq.body().cut;
  out.peer_address = peer.address;
  out.peer_port = peer.port;
  out.protocol = Protocol::Http1;
  out.tls = tls;
  return out;
}

template <class Stream>
awaitable<beast::error_code> WriteResponse(Stream& stream, const Response& r, unsigned version, bool keep_alive,
                                           std::string& head) {
  detail::WireHeader(r, version, keep_alive, head);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                         detail::Bodiless(r.status) ? asio::const_buffer() : asio::buffer(r.body)};
  auto [ec, n] = co_await asio::async_write(stream, bufs, kUseTuple);
  (void)n;
  co_return ec;
}

constexpr size_t kReadSize = 16384;

// Reads what the connection has into `buf`. On a cleartext socket this is
// the socket's own read, not the stream's (which arms its time-out machinery
// for every read): the reactor tries the recv at once unless the last read
// on the socket came back short with no readiness event since, and then
// queues the read without a syscall, so a request costs one recv and no
// re-arming of the descriptor. (Waiting for readiness with async_wait
// instead re-arms it with epoll_ctl every time.)
template <class Stream>
awaitable<std::tuple<beast::error_code, size_t>> ReadSome(Stream& stream, beast::flat_buffer& buf) {
  auto b = buf.prepare(kReadSize);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    auto [ec, n] = co_await stream.socket().async_read_some(b, kUseTuple);
    co_return std::tuple(beast::error_code(ec), n);
  } else {
    auto [ec, n] = co_await stream.async_read_some(b, kUseTuple);
    co_return std::tuple(ec, n);
  }
}

// Fill's answer when a body of undeclared length outgrows its budget.
const beast::error_code kOverBudget = asio::error::no_buffer_space;

// Feeds the parser from the buffer, reading more as needed, until it has
// the header (`whole` false) or the whole message. With `hold`, the body
// read so far and the bytes waiting in `buf` must fit in it.
template <class Stream, class Parser>
awaitable<beast::error_code> Fill(Stream& stream, beast::flat_buffer& buf, Parser& parser, bool whole,
                                  BudgetHold* hold = nullptr) {
  parser.eager(whole);
  for (;;) {
    beast::error_code ec;
    if (buf.size() > 0) {
      size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    if (whole ? parser.is_done() : parser.is_header_done()) co_return beast::error_code{};
    if (!ec && buf.size() > 0) continue;  // progress made, more to parse
    auto [rec, n] = co_await ReadSome(stream, buf);
    if (rec == asio::error::eof) {
      beast::error_code eec;
      parser.put_eof(eec);
      if (whole ? parser.is_done() : parser.is_header_done()) co_return beast::error_code{};
      co_return eec ? eec : beast::error_code(bhttp::error::end_of_stream);
    }
    if (rec) co_return rec;
    buf.commit(n);
    if (hold && !hold->GrowTo(parser.get().body().data.size() + buf.size())) co_return kOverBudget;
  }
}

// How long a body declared longer than the budget's free room waits for
// it, unread, before it is refused.
constexpr auto kBudgetWait = std::chrono::milliseconds(1000);

// Takes `bytes` into `hold`, waiting (polling, without reading) while
// other bodies hold the room. False when it could not: the budget is
// smaller than the body, the wait ran out or the connection closed.
awaitable<bool> WaitForBudget(BudgetHold& hold, RequestBudget& budget, size_t bytes,
                              std::shared_ptr<SocketConnection> conn, std::chrono::milliseconds wait) {
  if (hold.GrowTo(bytes)) co_return true;
  if (bytes > budget.Limit()) co_return false;
  const auto until = Clock::now() + wait;
  asio::steady_timer timer(conn->exec);
  conn->waiter = &timer;
  struct Clear {
    SocketConnection* c;
    ~Clear() { c->waiter = nullptr; }
  } clear{conn.get()};
  auto step = std::chrono::milliseconds(2);
  while (!hold.GrowTo(bytes)) {
    if (Clock::now() >= until) co_return false;
    timer.expires_after(step);
    co_await timer.async_wait(kUseTuple);
    if (conn->closed) co_return false;
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
  co_return true;
}

// Whether a read ended because the client went away (or the connection
// was closed here), not because of what it sent.
bool PeerGone(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// Whether every transfer coding the request names is "chunked": the one
// coding this server undoes.
template <class Fields>
bool OnlyChunked(const Fields& fields) {
  auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty() && !EqualsIgnoreCase(coding, "chunked")) return false;
    }
  }
  return true;
}

template <class Stream>
awaitable<void> WriteSimple(Stream& stream, unsigned version, int status, std::string_view text) {
  NoteOwnAnswer(status);
  Response r;
  r.Set(status, std::string(text), "text/plain; charset=utf-8");
  std::string head;
  co_await WriteResponse(stream, r, version, false, head);
}

// Serves HTTP/1.x requests one after another until the peer or a time-out
// ends the connection.
template <class Stream>
awaitable<void> ServeHttp1(std::shared_ptr<ListenerCore> core, Stream& stream, Peer peer, bool tls,
                           std::shared_ptr<SocketConnection> conn) {
  const ListenerOptions& o = core->options;
  beast::get_lowest_layer(stream).expires_never();
  conn->StartWatch(WatchTick(o));
  struct StopWatch {
    SocketConnection* c;
    ~StopWatch() {
      c->DisableDirect();  // before the socket closes
      c->StopWatch();
    }
  } stop_watch{conn.get()};
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    conn->EnableDirect(stream.socket().native_handle(), o.idle_timeout);
  }
  beast::flat_buffer buf;
  // What this connection's bodies hold of the budget, under its ceiling
  // and its peer's.
  BudgetShare share(&core->Budget(), peer.address);
  FieldArena fields;
  std::string head;  // the wire header of each response
  // The first request's header must be complete within the header time-out
  // of the connection's start, so that silent or trickling connections
  // cannot hold the listener's slots for the idle time.
  bool first = true;
  const auto first_header_deadline = Clock::now() + o.header_timeout;
  detail::StageTimes stamped;  // the next request's first stamps
  for (;;) {
    if (buf.size() == 0) {
      // Between requests only the idle time-out runs.
      if (first) conn->DeadlineAt(first_header_deadline); else conn->Deadline(o.idle_timeout);
      auto [ec, n] = co_await ReadSome(stream, buf);
      if (ec || conn->closed) co_return;
      buf.commit(n);
      DORRIK_STAGE(&stamped, kStageRead);
    }
#ifdef DORRIK_STAGE_TIMES
    if (stamped.at[detail::kStageRead] == 0) DORRIK_STAGE(&stamped, kStageRead);
#endif
    fields.Reset();  // the last request's fields went with its parser
    RequestParser parser(std::piecewise_construct, std::make_tuple(),
                         std::make_tuple(FieldAllocator<char>(&fields)));
    parser.header_limit(kMaxHeaderBytes);
    // The body's limit is set once the header tells the route.
    parser.body_limit(boost::none);
    if (first) conn->DeadlineAt(first_header_deadline); else conn->Deadline(o.header_timeout);
    first = false;
    beast::error_code hec = co_await Fill(stream, buf, parser, false);
    if (conn->closed) co_return;
    if (hec == bhttp::error::header_limit) {
      conn->Deadline(o.body_timeout);
      co_await WriteSimple(stream, 11, 431, "Request Header Fields Too Large");
      co_return;
    }
    if (hec) {
      if (!PeerGone(hec)) {
        conn->Deadline(o.body_timeout);
        co_await WriteSimple(stream, 11, 400, "Bad Request");
      }
      co_return;
    }
    const unsigned version = parser.get().version();
    conn->Deadline(o.body_timeout);
    // A body over the cap: cut to it for the routes that take partial
    // bodies, refused for the others. Only a body that may outgrow the cap
    // asks the route.
    const auto length = parser.content_length();
    const bool partial = !parser.is_done() && (!length || *length > o.body_limit) &&
                         core->TakesPartialBody(parser.get().method_string(), TargetPath(parser.get().target()));
    if (partial) {
      parser.get().body().cap = o.body_limit;
    } else {
      if (length && *length > o.body_limit) {
        core->body_cap.Note(BodyCapNotes::kRefused);
        co_await WriteSimple(stream, version, 413, "Request Entity Too Large");
        co_return;
      }
      parser.body_limit(o.body_limit);
    }
    // A request's body length is known only when its last transfer coding
    // is chunked: any other Transfer-Encoding leaves it unknown, and
    // reading the request as bodiless would take its body for the next
    // request (RFC 9112, 6.3).
    if (parser.get().count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
      co_await WriteSimple(stream, 11, 400, "Bad Request");
      co_return;
    }
    // A coding before the chunked one (gzip, deflate...) would have to be
    // undone to read the body, and none is: such a body is refused rather
    // than handed on still coded (RFC 9112, 6.1).
    if (parser.chunked() && !OnlyChunked(parser.get())) {
      co_await WriteSimple(stream, 11, 501, "Not Implemented");
      co_return;
    }
    // The body's share of the listeners' budget, taken before it is read
    // and given back once the handler has the body.
    BudgetHold hold(&share);
    if (!parser.is_done()) {
      const auto declared = parser.content_length();
      // What the body will hold: a cut body no more than the cap.
      const size_t kept = declared ? static_cast<size_t>(partial ? std::min<uint64_t>(*declared, o.body_limit) : *declared) : 0;
      if (declared && !hold.GrowTo(kept)) {
        const auto wait = std::min<std::chrono::milliseconds>(kBudgetWait, o.body_timeout / 2);
        if (!co_await WaitForBudget(hold, core->Budget(), kept, conn, wait)) {
          if (conn->closed) co_return;
          core->Budget().NoteRefused(o.label, hold.Refusal());
          co_await WriteSimple(stream, version, 503, "Service Unavailable");
          co_return;
        }
      }
      auto expect = parser.get()[bhttp::field::expect];
      if (EqualsIgnoreCase(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
        auto [cec, cn] = co_await bhttp::async_write(stream, cont, kUseTuple);
        (void)cn;
        if (cec) co_return;
      }
      beast::error_code bec = co_await Fill(stream, buf, parser, true, declared ? nullptr : &hold);
      if (conn->closed) co_return;
      if (bec == bhttp::error::body_limit) {
        core->body_cap.Note(BodyCapNotes::kRefused);
        co_await WriteSimple(stream, version, 413, "Request Entity Too Large");
        co_return;
      }
      if (bec == kOverBudget) {
        const BudgetRefusal why = hold.Refusal();
        hold.Release();
        core->Budget().NoteRefused(o.label, why);
        co_await WriteSimple(stream, version, 503, "Service Unavailable");
        co_return;
      }
      if (bec) {
        // A body that breaks the framing (a bad chunk size, say) is
        // answered before the connection closes; one cut short is not.
        if (!PeerGone(bec) && !conn->closed) co_await WriteSimple(stream, version, 400, "Bad Request");
        co_return;
      }
      if (parser.get().body().cut) core->body_cap.Note(BodyCapNotes::kPartial);
    }
    const bool keep_alive = parser.get().keep_alive();
    auto admitted = AdmitRequest();
    if (!admitted) {
      // The process is exiting: nothing more is taken.
      co_await WriteSimple(stream, version, 503, "Service Unavailable");
      co_return;
    }
    // The handler may take as long as it needs.
    conn->NoDeadline();
    DORRIK_STAGE(&stamped, kStageParsed);
    conn->BeginRequest(version, keep_alive, stamped);
    stamped = detail::StageTimes{};
    {
      auto ex = conn->MakeExchange(MakeRequest(parser.release(), peer, tls));
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) ex->stage_times = &conn->stages;
      hold.Release();
      ex->Hold(std::move(*admitted));
      // A failure of a handler that runs here is the guard's to decide
      // (guard::LastStop): answered 500 or the end of the process.
      if (!guard::LastStop("HTTP", TrafficStats.UnknownErrors, [&] { core->Dispatch(ex); })) {
        LError(nullptr, o.label, "handler failed");
        if (!ex->Sent()) {
          ex->response() = Response{};
          ex->response().Set(500, "Internal Server Error");
        }
      }
    }
    // Answered later from a worker: wait for the client's next bytes while
    // the worker writes the reply itself (socket_connection.h). Not when
    // the next request is here already: no bytes may come before its answer.
    bool input_ended = false;
    if (!conn->response && buf.size() == 0 && conn->BeginOverlappedRead()) {
      auto [rec, n] = co_await ReadSome(stream, buf);
      buf.commit(n);
      if (n > 0) DORRIK_STAGE(&stamped, kStageRead);
      const auto reply = conn->EndOverlappedRead();
      if (conn->closed) co_return;
      input_ended = rec && rec != asio::error::operation_aborted;
      if (reply == SocketConnection::Reply::kWritten) {
        if (input_ended) co_return;
        continue;
      }
    }
    if (!conn->response && !conn->rest) {
      conn->response_timer.expires_at(Clock::time_point::max());
      co_await conn->response_timer.async_wait(kUseTuple);
    }
    if ((!conn->response && !conn->rest) || conn->closed) co_return;
    conn->Deadline(o.body_timeout);
    beast::error_code wec;
    if (conn->rest) {
      std::string rest = std::move(*conn->rest);
      conn->rest.reset();
      auto [rwec, rn] = co_await asio::async_write(stream, asio::buffer(rest), kUseTuple);
      (void)rn;
      wec = rwec;
    } else {
      Response out = std::move(*conn->response);
      conn->response.reset();
      // On a cleartext socket the answer goes out at once, without a wait;
      // only what the socket does not take is written by the asynchronous
      // write.
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        detail::WireHeader(out, version, keep_alive, head);
        std::string_view body = detail::Bodiless(out.status) ? std::string_view() : std::string_view(out.body);
        const size_t sent = detail::SendNow(stream.socket().native_handle(), head, body);
        if (sent < head.size() + body.size()) {
          std::array<asio::const_buffer, 2> left{asio::buffer(head), asio::buffer(body.data(), body.size())};
          if (sent < head.size()) {
            left[0] += sent;
          } else {
            left[1] += sent - head.size();
            left[0] = asio::const_buffer();
          }
          auto [awec, an] = co_await asio::async_write(stream, left, kUseTuple);
          (void)an;
          wec = awec;
        }
      } else {
        wec = co_await WriteResponse(stream, out, version, keep_alive, head);
      }
    }
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) DORRIK_STAGE_RECORD(&conn->stages);
    if (wec || !keep_alive || input_ended) co_return;
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ListenerOptions o)
      : core(std::make_shared<ListenerCore>(std::move(o))),
        acceptor(IoContext()),
        pause(acceptor.get_executor()),
        scan(acceptor.get_executor()) {}

  const ListenerOptions& options() const { return core->options; }

  // Frees the slots of the connections the grpc++ server closed.
  awaitable<void> ScanLoop() {
    auto self = shared_from_this();
    while (!stopping) {
      scan.expires_after(detail::kHandedOverScan);
      co_await scan.async_wait(kUseTuple);
      if (stopping) break;
      core->ScanHandedOver();
    }
  }

  awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    uint64_t failures = 0;  // accepts failed in a row
    for (;;) {
      if (core->Count() >= core->Cap()) {
        core->NoteAtCap();
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(kUseTuple);
        if (stopping) break;
        continue;
      }
      core->NoteBelowCap();
      asio::io_context& io = detail::NextIoContext();
      beast::error_code ec;
      std::optional<tcp::socket> sock;
      try {
        auto [aec, s] = co_await acceptor.async_accept(io, kUseTuple);
        ec = aec;
        sock.emplace(std::move(s));
      } catch (const boost::system::system_error& e) {
        // Asio reports some resource failures (a reactor it could not make)
        // by throwing; they must pause the loop like any failed accept, not
        // end it.
        ec = e.code();
      }
      if (stopping) break;
      if (ec) {
        // One line for the first failure of a run and one when accepting
        // resumes, not one per attempt. Out of descriptors, the loop pauses
        // longer each time (up to a second) so the waiting clients stay in
        // the backlog instead of spinning the thread.
        if (failures++ == 0) LError(nullptr, options().label, "accept failed: ", ec.message(), ", pausing accepts");
        const bool no_fds = ec == asio::error::no_descriptors || ec.value() == ENFILE;
        auto wait = std::chrono::milliseconds(no_fds ? 50 * std::min<int64_t>(static_cast<int64_t>(failures), 20) : 1);
        pause.expires_after(wait);
        co_await pause.async_wait(kUseTuple);
        if (stopping) break;
        continue;
      }
      if (failures != 0) {
        LError(nullptr, options().label, "accepting again after ", failures, " failed accepts");
        failures = 0;
      }
      // The wait for this connection began below the cap; connections
      // accepted meanwhile may have filled it. It is served once there is
      // room, so the cap holds (give or take the connections still being
      // set up on their threads).
      while (core->Count() >= core->Cap() && !stopping) {
        core->NoteAtCap();
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(kUseTuple);
      }
      if (stopping) break;
      if (options().on_accept) options().on_accept();
      asio::co_spawn(io, ServeConnection(std::move(*sock), io.get_executor()), asio::detached);
    }
    // Closed for the exit, the listener keeps serving the connections it
    // has (their requests are answered 503 or finish), so Wait() goes on.
    if (!closed_for_exit) Finish({});
  }

  awaitable<void> ServeConnection(tcp::socket sock, IoExecutor exec) {
    auto core_ref = core;
    const ListenerOptions& o = core_ref->options;
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    Peer peer;
    auto ep = sock.remote_endpoint(ec);
    if (ec) co_return;
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    peer.address = addr.to_string();
    peer.port = ep.port();

    auto conn = std::make_shared<SocketConnection>(exec);
    uint64_t id = core_ref->Track(conn, peer.address, true);
    if (id == 0) co_return;  // its peer holds its share: closed
    struct Untrack {
      ListenerCore* c;
      uint64_t id;  // 0 once handed over
      ~Untrack() {
        if (id != 0) c->Untrack(id);
      }
    } untrack{core_ref.get(), id};
    // A Close() posted from another thread (Stop, a listener's share
    // shrinking) may run after this frame, and the socket in it, are gone:
    // it must then find no socket, or it would close whatever descriptor
    // took the number since.
    struct ForgetSocket {
      SocketConnection* c;
      ~ForgetSocket() { c->socket = nullptr; }
    } forget{conn.get()};
    conn->socket = &sock;
    if (conn->closed) co_return;
    // Every HTTP/2 connection of a port that serves nothing but gRPC is
    // the grpc++ server's, handed over once its preface is in.
    const bool grpc_only = detail::GrpcOnly(o);

    if (ctx) {
      detail::TlsStream stream(beast::tcp_stream(std::move(sock)), *ctx);
      conn->socket = &beast::get_lowest_layer(stream).socket();
      beast::get_lowest_layer(stream).expires_after(o.header_timeout);
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
      if (hec || conn->closed) {
        LDebug(nullptr, o.label, "TLS handshake failed from ", peer.address, ": ", hec.message());
        co_return;
      }
      const bool h2 = detail::AlpnSelected(stream.native_handle()) == "h2";
      if (grpc_only) {
        conn->socket = nullptr;
        if (h2) co_await detail::RelayToGrpc(stream, {}, exec, o);
        co_return;
      }
      if (h2) {
        if (!o.grpc) {
          conn->socket = nullptr;
          detail::StartH2(core_ref, std::move(stream), std::move(peer));
          co_return;
        }
        std::string seen;
        bool settings_sent = false;
        auto kind = co_await detail::ProbeTls(stream, seen, &settings_sent);
        if (!kind || conn->closed) {
          conn->socket = nullptr;
          co_return;
        }
        if (*kind == detail::Probe::Grpc) {
          co_await detail::RelayToGrpc(stream, std::move(seen), exec, o);
          conn->socket = nullptr;
          co_return;
        }
        conn->socket = nullptr;
        detail::StartH2(core_ref, std::move(stream), std::move(peer), std::move(seen), settings_sent);
        co_return;
      }
      co_await ServeHttp1(core_ref, stream, peer, true, conn);
      conn->socket = nullptr;
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
      co_await stream.async_shutdown(kUseTuple);
      co_return;
    }

    detail::Probe kind = o.http1 ? detail::Probe::Http1 : detail::Probe::Http2;
    bool settings_sent = false;
    if (o.h2c || o.grpc) {
      auto r = co_await detail::ProbeSocket(sock, o, conn, &settings_sent);
      if (!r) co_return;
      kind = *r;
    }
    if (grpc_only && kind == detail::Probe::Http2) kind = detail::Probe::Grpc;
    if (kind == detail::Probe::Grpc) {
      conn->socket = nullptr;
      int fd = sock.release(ec);
      if (ec) co_return;
      // The connection keeps its slot in the cap while grpc++ serves it.
      core_ref->HandOver(std::exchange(untrack.id, 0), fd);
      grpc::AddInsecureChannelFromFd(o.grpc, fd);
      co_return;
    }
    beast::tcp_stream stream(std::move(sock));
    conn->socket = &stream.socket();
    if (kind == detail::Probe::Http2) {
      if (!o.h2c) co_return;
      conn->socket = nullptr;
      detail::StartH2(core_ref, std::move(stream), std::move(peer), settings_sent);
      co_return;
    }
    if (!o.http1) co_return;
    co_await ServeHttp1(core_ref, stream, peer, false, conn);
    conn->socket = nullptr;
  }

  void Finish(std::string err) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    error = std::move(err);
    cv.notify_all();
  }

  // Stops accepting, keeping the connections.
  void CloseForExit() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      closed_for_exit = true;
      stopping = true;
    }
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor.close(ec);
      self->pause.cancel();
      self->scan.cancel();
    });
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping && !closed_for_exit) return;
      stopping = true;
    }
    std::promise<void> closed;
    auto fut = closed.get_future();
    asio::post(acceptor.get_executor(), [this, &closed] {
      beast::error_code ec;
      acceptor.close(ec);
      pause.cancel();
      scan.cancel();
      closed.set_value();
    });
    fut.wait();
    core->CloseAll();
  }

  std::shared_ptr<ListenerCore> core;
  std::optional<asio::ssl::context> ctx;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  asio::steady_timer scan;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> closed_for_exit{false};
  uint64_t exit_stopper = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;
};

bool ParseListenAddress(std::string_view address, std::string* host, uint16_t* port,
                        std::string* error) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    *error = "listen address without port: " + std::string(address);
    return false;
  }
  std::string_view h = address.substr(0, colon);
  std::string_view p = address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned value = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || value > 65535) {
    *error = "invalid port in listen address: " + std::string(address);
    return false;
  }
  *host = std::string(h);
  *port = static_cast<uint16_t>(value);
  return true;
}

void SetListenerConnectionLimits(size_t per_listener, size_t per_peer) {
  detail::g_max_connections.store(per_listener, std::memory_order_relaxed);
  detail::g_max_peer_connections.store(per_peer, std::memory_order_relaxed);
}

void SetListenerDescriptorBudget(size_t descriptors) {
  detail::g_descriptor_budget.store(descriptors, std::memory_order_relaxed);
}

size_t ListenerDescriptorBudgetFor(size_t open_files_limit) {
  const size_t kept = std::min(std::max<size_t>(open_files_limit / 10, 1024), open_files_limit / 2);
  return open_files_limit - kept;
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  RemoveExitStopper(impl_->exit_stopper);
  Stop();
}

std::unique_ptr<Server> Server::Start(ListenerOptions options, std::string* error) {
  std::string err;
  std::string host;
  uint16_t port = 0;
  if (!ParseListenAddress(options.address, &host, &port, &err)) {
    if (error) *error = err;
    return nullptr;
  }
  if (!options.http1 && !options.h2c && !options.tls && !options.grpc) {
    if (error) *error = "listener serves no protocol";
    return nullptr;
  }
  auto impl = std::make_shared<Impl>(std::move(options));
  if (impl->options().tls) {
    impl->ctx = detail::MakeTlsContext(*impl->options().tls, &err);
    if (!impl->ctx) {
      if (error) *error = err;
      return nullptr;
    }
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else if (host == "localhost") {
    ep = tcp::endpoint(asio::ip::address_v4::loopback(), port);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      if (error) *error = "listen " + impl->options().address + ": invalid host: " + ec.message();
      return nullptr;
    }
    ep = tcp::endpoint(addr, port);
  }
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: all IPv4 interfaces then.
    ep = tcp::endpoint(tcp::v4(), port);
    acc.open(ep.protocol(), ec);
  }
  if (!ec && ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = "listen tcp " + impl->options().address + ": " + ec.message();
    return nullptr;
  }
  impl->port = acc.local_endpoint(ec).port();
  // Registered before the check, so an exit that begins in between still
  // finds this listener.
  impl->exit_stopper = AddExitStopper([weak = std::weak_ptr<Impl>(impl)] {
    if (auto self = weak.lock()) self->CloseForExit();
  });
  if (ExitBegun()) {
    RemoveExitStopper(impl->exit_stopper);
    if (error) *error = "listen tcp " + impl->options().address + ": the process is exiting";
    return nullptr;
  }
  asio::co_spawn(acc.get_executor(), impl->AcceptLoop(), asio::detached);
  if (impl->options().grpc) asio::co_spawn(acc.get_executor(), impl->ScanLoop(), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Stop() { impl_->Stop(); impl_->Finish({}); }

std::string Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->done; });
  return impl_->error;
}

std::string Serve(ListenerOptions options) {
  std::string err;
  auto server = Server::Start(std::move(options), &err);
  if (!server) return err;
  return server->Wait();
}

}  // namespace dorrik::http
