#include "core/http/h2_session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "core/guard/exception_handler.h"
#include "core/http/h2_probe.h"
#include "core/http/own_answers.h"
#include "core/http/io.h"
#include "core/http/socket_connection.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"

namespace dorrik::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr uint32_t kMaxConcurrentStreams = 256;

struct StreamState {
  explicit StreamState(BudgetShare* share) : hold(share) {}
  int32_t id = 0;
  Clock::time_point started;
  Request request;
  size_t header_bytes = 0;
  bool complete = false;    // the request is whole and went to the handler
  bool answered = false;    // a response was submitted
  bool refused = false;     // too large: answered, the rest is dropped
  std::optional<bool> partial;  // a body over the cap is cut to it, not refused (asked once)
  int refuse_status = 413;
  std::optional<size_t> declared;  // content-length
  BudgetHold hold;          // the body's share of the listeners' budget
  Response response;
  size_t sent = 0;          // body bytes handed to nghttp2
};

template <class Stream>
class H2Session : public Connection, public std::enable_shared_from_this<H2Session<Stream>> {
 public:
  H2Session(std::shared_ptr<ListenerCore> core, Stream stream, Peer peer, bool tls,
            bool filter_ack = false, std::string initial = {})
      : filter_ack_(filter_ack),
        initial_(std::move(initial)),
        core_(std::move(core)),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        peer_(std::move(peer)),
        tls_(tls),
        share_(&core_->Budget(), peer_.address) {}

  ~H2Session() override {
    if (session_) nghttp2_session_del(session_);
    core_->Untrack(track_id_);
  }

  void Start() {
    track_id_ = core_->Track(this->weak_from_this(), peer_.address);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 256 * 1024);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      Shutdown();
      return;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    accepted_deadline_ = Clock::now() + core_->options.header_timeout;
    ArmTimer();
    Flush();
    if (!initial_.empty()) {
      std::string first = std::move(initial_);
      if (!Receive(reinterpret_cast<const uint8_t*>(first.data()), first.size())) return;
    }
    DoRead();
  }

  void Close() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Shutdown(); });
  }

 private:
  static H2Session* Self(void* p) { return static_cast<H2Session*>(p); }

  StreamState* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = Self(user);
    auto st = std::make_unique<StreamState>(&self->share_);
    st->id = frame->hd.stream_id;
    st->started = Clock::now();
    st->request.protocol = Protocol::Http2;
    st->request.tls = self->tls_;
    st->request.peer_address = self->peer_.address;
    st->request.peer_port = self->peer_.port;
    self->streams_[st->id] = std::move(st);
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = Self(user);
    StreamState* st = self->Find(frame->hd.stream_id);
    if (!st || st->complete) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > kMaxHeaderBytes) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    Request& rq = st->request;
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") {
        rq.method = v;
      } else if (n == ":path") {
        rq.target = v;
        size_t q = v.find('?');
        rq.path = v.substr(0, q);
        rq.query = q == std::string_view::npos ? std::string_view() : v.substr(q + 1);
      } else if (n == ":authority") {
        rq.host = v;
      }
      return 0;
    }
    if (n == "host" && rq.host.empty()) rq.host = v;
    if (n == "content-length") {
      size_t len = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), len);
      if (r.ec == std::errc()) st->declared = len;
    }
    rq.headers.Add(std::string(n), std::string(v));
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = Self(user);
    StreamState* st = self->Find(stream_id);
    if (!st || st->complete || st->refused) return 0;
    const size_t limit = self->core_->options.body_limit;
    if (st->request.body.size() + len > limit) {
      if (!self->TakesPartialBody(st)) {
        self->RefuseTooLarge(st);
        return 0;
      }
      // Keep the first bytes up to the cap; the rest is dropped.
      st->request.body_partial = true;
      len = limit - st->request.body.size();
    }
    if (!st->hold.GrowTo(st->request.body.size() + len)) {
      self->RefuseOverBudget(st);
      return 0;
    }
    st->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    StreamState* st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    if (st->refused) {
      self->Refuse(st, st->refuse_status);
      return 0;
    }
    const size_t limit = self->core_->options.body_limit;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->complete && st->declared && *st->declared > limit &&
        !self->TakesPartialBody(st)) {
      self->RefuseTooLarge(st);
      return 0;
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      self->Dispatch(st);
    } else if (frame->hd.type == NGHTTP2_HEADERS && st->declared &&
               !st->hold.GrowTo(std::min(*st->declared, limit))) {
      // A declared body takes its whole share (no more than the cap)
      // before any of it is kept.
      self->RefuseOverBudget(st);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    Self(user)->streams_.erase(stream_id);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<StreamState*>(source->ptr);
    const std::string& body = st->response.body;
    size_t n = std::min(length, body.size() - st->sent);
    std::copy_n(body.data() + st->sent, n, buf);
    st->sent += n;
    if (st->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Answers `status` (413 or 503) once; the rest of the body is read and
  // dropped.
  void Refuse(StreamState* st, int status) {
    st->refused = true;
    st->refuse_status = status;
    st->request.body.clear();
    st->request.body.shrink_to_fit();
    st->hold.Release();
    if (st->answered) return;
    st->complete = true;
    NoteOwnAnswer(status);
    Response r;
    r.Set(status, status == 413 ? "Request Entity Too Large" : "Service Unavailable",
          "text/plain; charset=utf-8");
    Submit(st, std::move(r));
  }

  // Whether the stream's route takes a body cut to the cap; asked once the
  // header is whole, only for a body that outgrows the cap.
  bool TakesPartialBody(StreamState* st) {
    if (!st->partial) st->partial = core_->TakesPartialBody(st->request.method, st->request.path);
    return *st->partial;
  }

  void RefuseTooLarge(StreamState* st) {
    if (!st->refused) core_->body_cap.Note(BodyCapNotes::kRefused);
    Refuse(st, 413);
  }

  void RefuseOverBudget(StreamState* st) {
    core_->Budget().NoteRefused(core_->options.label, st->hold.Refusal());
    Refuse(st, 503);
  }

  void Dispatch(StreamState* st) {
    if (st->complete) return;
    auto admitted = AdmitRequest();
    if (!admitted) {
      // The process is exiting: nothing more is taken.
      st->complete = true;
      Response r;
      r.Set(503, "Service Unavailable", "text/plain; charset=utf-8");
      Submit(st, std::move(r));
      return;
    }
    st->complete = true;
    if (st->request.body_partial) core_->body_cap.Note(BodyCapNotes::kPartial);
    ++pending_;
    std::weak_ptr<H2Session> weak = this->weak_from_this();
    int32_t id = st->id;
    auto exec = stream_.get_executor();
    auto ex = std::make_shared<Exchange>(
        std::move(st->request), [weak, id, exec](Response&& r) {
          PostToIo(exec, [weak, id, r = std::move(r)]() mutable {
            if (auto self = weak.lock()) self->Answer(id, std::move(r));
          });
        });
    st->hold.Release();  // the handler has the body
    ex->Hold(std::move(*admitted));
    // A failure of a handler that runs here is the guard's to decide
    // (guard::LastStop): answered 500 or the end of the process.
    if (!guard::LastStop("HTTP", TrafficStats.UnknownErrors, [&] { core_->Dispatch(ex); })) {
      LError(nullptr, core_->options.label, "handler failed");
      if (!ex->Sent()) {
        ex->response() = Response{};
        ex->response().Set(500, "Internal Server Error");
      }
    }
  }

  void Answer(int32_t id, Response&& r) {
    if (pending_ > 0) --pending_;
    StreamState* st = Find(id);
    if (!st || closed_) return;
    Submit(st, std::move(r));
    Flush();
    ArmTimer();
  }

  void Submit(StreamState* st, Response&& r) {
    st->answered = true;
    st->response = std::move(r);
    // On the stack for the few fields an answer has; `names` holds the
    // lowercased names, which must not move once pointed to.
    boost::container::small_vector<std::string, 4> names;
    names.reserve(st->response.headers.Size() + 1);
    char status[12];
    char length[24];
    const std::string_view status_v(status, std::to_chars(status, status + sizeof status, st->response.status).ptr - status);
    const std::string_view length_v(length,
                                    std::to_chars(length, length + sizeof length, st->response.body.size()).ptr - length);
    boost::container::small_vector<nghttp2_nv, 8> nva;
    auto add = [&](std::string_view n, std::string_view v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                               v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status_v);
    for (const auto& [n, v] : st->response.headers.Fields()) {
      // Connection-specific fields are not allowed in HTTP/2.
      if (EqualsIgnoreCase(n, "connection") || EqualsIgnoreCase(n, "keep-alive") ||
          EqualsIgnoreCase(n, "transfer-encoding") || EqualsIgnoreCase(n, "content-length") ||
          EqualsIgnoreCase(n, "upgrade") || !SafeField(n, v)) {
        continue;
      }
      names.push_back(settings::ToLower(n));
      add(names.back(), v);
    }
    add("content-length", length_v);
    // `names` must not reallocate after pointers into it were taken.
    nghttp2_data_provider prov;
    prov.source.ptr = st;
    prov.read_callback = &ReadBody;
    nghttp2_submit_response(session_, st->id, nva.data(), nva.size(),
                            st->response.body.empty() ? nullptr : &prov);
  }

  // On a cleartext socket the read is the socket's own, not the stream's,
  // which would run its time-out machinery for every read: the session
  // keeps its own deadline (ArmTimer) and the stream never expires.
  void DoRead() {
    if (closed_) return;
    auto done = [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec || self->closed_) {
        self->Shutdown();
        return;
      }
      if (self->Receive(self->rbuf_.data(), n)) self->DoRead();
    };
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      stream_.socket().async_read_some(asio::buffer(rbuf_), std::move(done));
    } else {
      stream_.async_read_some(asio::buffer(rbuf_), std::move(done));
    }
  }

  // Feeds what the client sent to the session; false when the connection
  // is to end (a protocol error, or nothing left to do).
  bool Receive(const uint8_t* in, size_t n) {
    if (filter_ack_ && !ack_filter_.Done()) {
      filtered_.clear();
      ack_filter_.Filter(std::string_view(reinterpret_cast<const char*>(in), n), &filtered_);
      in = reinterpret_cast<const uint8_t*>(filtered_.data());
      n = filtered_.size();
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, in, n);
    if (rv < 0) {
      LDebug(nullptr, core_->options.label, "HTTP/2 protocol error: ", nghttp2_strerror(static_cast<int>(rv)));
      Flush();
      finishing_ = true;
      return false;
    }
    ArmTimer();
    Flush();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && !writing_) {
      Shutdown();
      return false;
    }
    return true;
  }

  // Writes what the session has to send. On a cleartext socket it goes out
  // at once, without a wait: only what the socket does not take is left to
  // the asynchronous write, whose completion would otherwise be one more
  // handler (and reactor poll) per answer.
  void Flush() {
    for (;;) {
      if (writing_ || closed_ || !session_) return;
      wbuf_.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          Shutdown();
          return;
        }
        if (n == 0) break;
        wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (wbuf_.size() >= 256 * 1024) break;
      }
      if (wbuf_.empty()) {
        if (finishing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
          Shutdown();
        }
        return;
      }
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        const size_t done = SendNow(stream_.socket().native_handle(), wbuf_, {});
        if (done == wbuf_.size()) continue;  // all out: what the session has next, or the end
        wbuf_.erase(0, done);
      }
      break;
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(wbuf_),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->Shutdown();
                          return;
                        }
                        self->Flush();
                      });
  }

  // The connection's deadline: the oldest unfinished request must be whole
  // within the body time-out; with nothing open, the idle time-out runs.
  //
  // Called on every read and every answer, so it moves the timer only when
  // the deadline comes earlier than the wait already armed: a later one is
  // noted in `deadline_` and the armed wait, when it fires, arms again for
  // it. A busy connection (a request with the handler) has no deadline; the
  // wait still armed then finds it busy and stops. So a check that comes in
  // one read and is answered before any time-out costs no timer operation.
  void ArmTimer() {
    if (closed_) return;
    const auto& o = core_->options;
    std::optional<Clock::time_point> d;
    bool busy = pending_ > 0;
    for (const auto& [id, st] : streams_) {
      if (!st->complete) {
        auto t = st->started + o.body_timeout;
        if (!d || t < *d) d = t;
      } else if (!st->answered) {
        busy = true;
      }
    }
    if (!streams_.empty()) first_ = false;
    if (!d) {
      if (busy) {
        deadline_.reset();
        return;
      }
      // Before the first request the header time-out runs from the accept.
      d = first_ ? accepted_deadline_ : Clock::now() + o.idle_timeout;
    }
    deadline_ = *d;
    if (!armed_ || *d < *armed_) WaitUntil(*d);
  }

  void WaitUntil(Clock::time_point t) {
    armed_ = t;
    timer_.expires_at(t);  // cancels the later wait, if any
    timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;  // replaced by an earlier wait, or cancelled at the close
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->armed_.reset();
      if (!self->deadline_) return;  // busy: the answer arms again
      if (Clock::now() >= *self->deadline_) {
        self->Shutdown();
      } else {
        self->WaitUntil(*self->deadline_);
      }
    });
  }

  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  bool filter_ack_;
  SettingsAckFilter ack_filter_;
  std::string filtered_;
  std::string initial_;  // read by the listener before the session started
  std::shared_ptr<ListenerCore> core_;
  Stream stream_;
  asio::steady_timer timer_;
  Peer peer_;
  bool tls_;
  // What the streams' bodies hold of the budget; outlives them.
  BudgetShare share_;
  uint64_t track_id_ = 0;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<StreamState>> streams_;
  std::array<uint8_t, 16384> rbuf_{};
  std::string wbuf_;
  bool writing_ = false;
  bool closed_ = false;
  bool finishing_ = false;
  bool first_ = true;
  size_t pending_ = 0;
  Clock::time_point accepted_deadline_;            // the header time-out from the accept
  std::optional<Clock::time_point> deadline_;      // none while busy
  std::optional<Clock::time_point> armed_;         // the wait outstanding, if any
};

}  // namespace

void StartH2(std::shared_ptr<ListenerCore> core, beast::tcp_stream stream, Peer peer,
             bool settings_sent) {
  beast::get_lowest_layer(stream).expires_never();
  auto s = std::make_shared<H2Session<beast::tcp_stream>>(std::move(core), std::move(stream),
                                                          std::move(peer), false, settings_sent);
  s->Start();
}

void StartH2(std::shared_ptr<ListenerCore> core, TlsStream stream, Peer peer, std::string initial,
             bool settings_sent) {
  beast::get_lowest_layer(stream).expires_never();
  auto s = std::make_shared<H2Session<TlsStream>>(std::move(core), std::move(stream), std::move(peer), true,
                                                  settings_sent, std::move(initial));
  s->Start();
}

}  // namespace dorrik::http::detail
