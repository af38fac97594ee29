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

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  ClientResponse* out;
  size_t limit;
  bool overflow = false;
};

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
  if (!again || request.url != im.url) {
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    im.url = request.url;
  }
  if (!again || timeout_ms != im.timeout_ms) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    im.timeout_ms = timeout_ms;
  }
  // The process-wide proxies are read for every request.
  std::string proxy, no_proxy;
  if (!o.proxy) {
    proxy = ProxyFromEnvironment(request.url);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" = no proxy
    no_proxy = Env("NO_PROXY", "no_proxy");
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.empty() ? nullptr : no_proxy.c_str());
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
    out.error = sink.overflow ? "http client: response body over " + std::to_string(o.max_response_body) +
                                    " bytes"
                              : std::string("http client: ") + curl_easy_strerror(rc);
    return out;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  im.posting = post;
  return out;
}

}  // namespace dorrik::http
