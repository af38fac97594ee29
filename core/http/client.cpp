#include "core/http/client.h"

#include "core/http/gzip.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

namespace dorrik::http {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// curl's default upload buffer, and the largest we give it. A body up to
// the larger leaves in one send after the headers instead of a send and a
// poll per 64 KiB; beyond it the buffer stops growing, since every task
// holding an HTTP client pays for it while it posts.
constexpr size_t kDefaultUploadBuffer = 64 * 1024;
constexpr size_t kLargestUploadBuffer = 128 * 1024;

}  // namespace

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer fill.
struct ClientSink {
  ClientResponse* out;
  size_t limit;
  bool overflow = false;
  // The status of the last status line, and whether the header block of
  // a final answer (not 1xx) has ended.
  int status = 0;
  bool headers_done = false;
};

namespace {
using Sink = ClientSink;

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->out->body.size() + len > s->limit) {
    s->overflow = true;
    return 0;  // aborts the transfer
  }
  s->out->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue or a redirect): start over.
    s->out->headers.Clear();
    s->status = 0;
    if (size_t sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
      std::string_view code = line.substr(sp + 1, 3);
      int v = 0;
      for (char ch : code) v = ch >= '0' && ch <= '9' ? v * 10 + (ch - '0') : -1000;
      s->status = v;
    }
    return len;
  }
  if (line.empty()) {
    if (s->status >= 200) s->headers_done = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  s->out->headers.Add(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

}  // namespace

std::optional<std::string> GzipCompress(std::string_view data) {
  GzipCompressor gz;
  auto z = gz.Compress(data);
  if (!z) return std::nullopt;
  return std::string(*z);
}

std::string ProxyFromEnvironment(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return Env("HTTPS_PROXY", "https_proxy");
  if (url.rfind("http://", 0) == 0) return Env("HTTP_PROXY", "http_proxy");
  return {};
}

struct HttpClient::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {
    GlobalInit();
    curl = curl_easy_init();
  }
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
  ClientOptions options;
  CURL* curl = nullptr;
  std::unique_ptr<GzipCompressor> gzip;  // made on the first compressed request
  std::shared_ptr<TransferPool> transfers;  // made on the first headers-first request

  // What the handle was set to for the last request. A POST that follows a
  // POST (every post of an upload task) sets again only what differs, so
  // that it costs no reset of the handle, no copy of its fixed options and
  // no new header list or upload buffer. Anything else starts from a reset
  // handle. `posting` is false until a POST went well.
  bool posting = false;
  std::string url;
  long timeout_ms = 0;
  long upload_buffer = 0;  // 0: curl's default
  std::string header_lines;  // the lines of `headers`, each followed by "\n"
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string lines;  // scratch for the next request's header lines
  std::string proxy, no_proxy;  // the environment's, as last given to the handle
};

namespace {

// The header lines of `request`, each followed by "\n", into `out`.
void HeaderLines(const ClientRequest& request, std::string& out) {
  out.clear();
  for (const auto& [n, v] : request.headers.Fields()) {
    if (request.gzip && EqualsIgnoreCase(n, "Content-Encoding")) continue;
    // curl drops a header given as "Name:" with nothing after it; "Name;"
    // is how it is told to send the header with an empty value.
    if (v.empty()) out.append(n).append(";\n");
    else out.append(n).append(": ").append(v).push_back('\n');
  }
  if (request.gzip) out.append("Content-Encoding: gzip\n");
  out.append("Expect:\n");
}

// What a client sets on a reset handle for every request.
void SetFixedOptions(CURL* c, const ClientOptions& o) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (o.accept_gzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.tcp_keepalive) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 60L);
  }
  if (o.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, o.verify_tls ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, o.verify_tls ? 2L : 0L);
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.client_cert.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, o.client_cert.c_str());
  if (!o.client_key.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, o.client_key.c_str());
  if (o.proxy) curl_easy_setopt(c, CURLOPT_PROXY, o.proxy->c_str());  // "" = no proxy
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
}

// The error text of a failed transfer, as Do gives it.
std::string TransferError(CURLcode rc, bool overflow, size_t limit) {
  return overflow ? "http client: response body over " + std::to_string(limit) + " bytes"
                  : std::string("http client: ") + curl_easy_strerror(rc);
}

// The upload buffer curl is given for a body of `size` bytes; 0: its default.
long UploadBufferFor(size_t size) {
  return size > kDefaultUploadBuffer ? static_cast<long>(std::min(size, kLargestUploadBuffer)) : 0;
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

ClientResponse HttpClient::Do(const ClientRequest& request) { return Do(request, request.body); }

ClientResponse HttpClient::Do(const ClientRequest& request, std::string_view request_body) {
  ClientResponse out;
  Impl& im = *impl_;
  CURL* c = im.curl;
  if (!c) {
    out.error = "http client: no curl handle";
    return out;
  }
  const ClientOptions& o = im.options;

  std::string_view body = request_body;
  if (request.gzip) {
    if (!im.gzip) im.gzip = std::make_unique<GzipCompressor>();
    auto z = im.gzip->Compress(request_body);
    if (!z) {
      out.error = "http client: gzip of the request body failed";
      return out;
    }
    body = *z;
  }

  const std::string& m = request.method;
  const bool post = m == "POST";
  const long timeout_ms =
      static_cast<long>((request.timeout.count() > 0 ? request.timeout : o.timeout).count());
  HeaderLines(request, im.lines);
  const bool again = post && im.posting;
  im.posting = false;  // until this one goes well
  if (!again) {
    // Reset keeps the open connections for reuse.
    curl_easy_reset(c);
    SetFixedOptions(c, o);
  }
  if (!again || request.url != im.url) {
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    im.url = request.url;
  }
  if (!again || timeout_ms != im.timeout_ms) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    im.timeout_ms = timeout_ms;
  }
  // The process-wide proxies are read for every request, and given to the
  // handle again only when they changed since its last one.
  if (!o.proxy) {
    std::string proxy = ProxyFromEnvironment(request.url);
    if (!again || proxy != im.proxy) {
      curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" = no proxy; copied by curl
      im.proxy = std::move(proxy);
    }
    std::string no_proxy = Env("NO_PROXY", "no_proxy");
    if (!again || no_proxy != im.no_proxy) {
      curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.empty() ? nullptr : no_proxy.c_str());
      im.no_proxy = std::move(no_proxy);
    }
  }
  if (!again || im.lines != im.header_lines) {
    curl_slist* list = nullptr;
    for (size_t at = 0; at < im.lines.size();) {
      const size_t end = im.lines.find('\n', at);
      im.lines[end] = '\0';
      list = curl_slist_append(list, im.lines.c_str() + at);
      im.lines[end] = '\n';
      at = end + 1;
    }
    im.headers.reset(list);
    im.header_lines.swap(im.lines);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, im.headers.get());
  }

  Sink sink{&out, o.max_response_body};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);

  if (m == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Set only when it changes: setting it drops the buffer curl holds.
    const long upload_buffer = UploadBufferFor(body.size());
    if (!again ? upload_buffer != 0 : upload_buffer != im.upload_buffer)
      curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE,
                       upload_buffer != 0 ? upload_buffer : static_cast<long>(kDefaultUploadBuffer));
    im.upload_buffer = upload_buffer;
    if (!post) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The next request starts from a reset handle, as after any failure.
    long answered = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answered);
    out.failed_body_status = static_cast<int>(answered);
    out.status = 0;
    out.body_over_limit = sink.overflow;
    out.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    out.error = TransferError(rc, sink.overflow, o.max_response_body);
    return out;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  im.posting = post;
  return out;
}

// One transfer of the headers-first path: an easy handle with a multi
// handle of its own, so that it can be driven to its end on another thread
// while the client goes on with another; the multi handle keeps the
// transfer's connection for its next use.
struct PendingBody::Transfer {
  Transfer() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  CURLM* multi;
  CURL* easy;
  bool added = false;
  ClientResponse got;  // what the callbacks fill
  ClientSink sink{&got, 0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  size_t upload_size = 0;

  // Drives the transfer until `enough` says so or it ends; answers
  // whether it is still running.
  template <class Enough>
  bool Drive(Enough enough, CURLMcode* failed) {
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        *failed = mc;
        return false;
      }
      if (running == 0) return false;
      if (enough()) return true;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // The ended transfer's outcome into `out`, as Do gives it.
  void Complete(CURLMcode failed, ClientResponse& out) {
    CURLcode rc = CURLE_OK;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE) rc = m->data.result;
    if (added) curl_multi_remove_handle(multi, easy);
    added = false;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    out.headers = std::move(got.headers);
    out.body = std::move(got.body);
    if (failed != CURLM_OK) {
      out.status = 0;
      out.failed_body_status = static_cast<int>(code);
      out.error = std::string("http client: ") + curl_multi_strerror(failed);
    } else if (rc != CURLE_OK) {
      out.status = 0;
      out.failed_body_status = static_cast<int>(code);
      out.body_over_limit = sink.overflow;
      out.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      out.error = TransferError(rc, sink.overflow, sink.limit);
    } else {
      out.status = static_cast<int>(code);
    }
    got = ClientResponse{};
  }
};

// A client's idle transfers, shared with its pending bodies, which give
// theirs back when read (on the reader's thread).
struct TransferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<PendingBody::Transfer>> idle;
  // The most idle transfers kept, each with its connection.
  static constexpr size_t kKeep = 4;

  std::unique_ptr<PendingBody::Transfer> Take() {
    {
      std::lock_guard g(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<PendingBody::Transfer>();
  }
  void GiveBack(std::unique_ptr<PendingBody::Transfer> t) {
    std::lock_guard g(mu);
    if (idle.size() < kKeep) idle.push_back(std::move(t));
    // else freed here, closing its connection
  }
};

PendingBody::PendingBody(std::unique_ptr<Transfer> transfer, std::shared_ptr<TransferPool> pool)
    : transfer_(std::move(transfer)), pool_(std::move(pool)) {}

PendingBody::~PendingBody() {
  if (!transfer_) return;
  if (transfer_->added) {
    // Unread: removing it ends the transfer; its connection is not kept.
    curl_multi_remove_handle(transfer_->multi, transfer_->easy);
    transfer_->added = false;
    transfer_->got = ClientResponse{};
  }
  pool_->GiveBack(std::move(transfer_));
}

void PendingBody::Finish(ClientResponse& out) {
  if (!transfer_) return;
  CURLMcode failed = CURLM_OK;
  transfer_->Drive([] { return false; }, &failed);
  transfer_->Complete(failed, out);
  pool_->GiveBack(std::move(transfer_));
}

ClientResponse HttpClient::DoHeadersFirst(const ClientRequest& request, std::string_view request_body,
                                          std::unique_ptr<PendingBody>* rest) {
  ClientResponse out;
  if (rest) rest->reset();
  Impl& im = *impl_;
  const ClientOptions& o = im.options;
  if (!im.transfers) im.transfers = std::make_shared<TransferPool>();
  std::string_view body = request_body;
  if (request.gzip) {
    if (!im.gzip) im.gzip = std::make_unique<GzipCompressor>();
    auto z = im.gzip->Compress(request_body);
    if (!z) {
      out.error = "http client: gzip of the request body failed";
      return out;
    }
    body = *z;
  }
  auto t = im.transfers->Take();
  if (!t->multi || !t->easy) {
    out.error = "http client: no curl handle";
    return out;
  }
  CURL* c = t->easy;
  curl_easy_reset(c);
  SetFixedOptions(c, o);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  const long timeout_ms = static_cast<long>((request.timeout.count() > 0 ? request.timeout : o.timeout).count());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (!o.proxy) {
    const std::string proxy = ProxyFromEnvironment(request.url);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // copied by curl
    const std::string no_proxy = Env("NO_PROXY", "no_proxy");
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.empty() ? nullptr : no_proxy.c_str());
  }
  std::string lines;
  HeaderLines(request, lines);
  curl_slist* list = nullptr;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    lines[end] = '\0';
    list = curl_slist_append(list, lines.c_str() + at);
    at = end + 1;
  }
  t->headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());
  t->got = ClientResponse{};
  t->sink = ClientSink{&t->got, o.max_response_body};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t->sink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t->sink);
  const std::string& m = request.method;
  if (m == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (const long b = UploadBufferFor(body.size()); b != 0) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, b);
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  t->upload_size = body.size();
  if (curl_multi_add_handle(t->multi, c) != CURLM_OK) {
    out.error = "http client: cannot start the transfer";
    im.transfers->GiveBack(std::move(t));
    return out;
  }
  t->added = true;
  // The request's bytes are the caller's: the transfer is handed on only
  // once they have all gone.
  PendingBody::Transfer* tr = t.get();
  auto headers_in = [tr] {
    if (!tr->sink.headers_done) return false;
    curl_off_t up = 0;
    curl_easy_getinfo(tr->easy, CURLINFO_SIZE_UPLOAD_T, &up);
    return static_cast<size_t>(up) >= tr->upload_size;
  };
  CURLMcode failed = CURLM_OK;
  if (!tr->Drive(headers_in, &failed) || !rest) {
    if (failed == CURLM_OK && rest == nullptr) tr->Drive([] { return false; }, &failed);
    tr->Complete(failed, out);
    im.transfers->GiveBack(std::move(t));
    return out;
  }
  out.status = tr->sink.status;
  out.headers = tr->got.headers;
  out.body = tr->got.body;  // what came with the headers; Finish gives it whole
  *rest = std::make_unique<PendingBody>(std::move(t), im.transfers);
  return out;
}

}  // namespace dorrik::http
