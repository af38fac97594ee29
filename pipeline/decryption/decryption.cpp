/*
 * Replaces encrypted message bodies with the plain text that an outside HTTP service answers.
 * initDecryption turns text settings into g_config, drops the old pool and cache and, when
 * decryption stays on, builds a new pool. For a record, decryptionDataHandler builds one API URL
 * and runs DecryptHalf on the request body, then on the response body; each run calls
 * decryptPayloadAPI. That call looks in the cache of unmatched URLs, borrows a pooled connection
 * within a deadline and turns the answer into plain text or an error text. The pool pointer and
 * the cache have their own mutexes, but g_config has none, so initDecryption has to finish before
 * records are handled.
 */
#include "pipeline/decryption/decryption.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/json.hpp>

#include "core/guard/debug_samples.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "pipeline/decryption/client_pool.h"
#include "record/normalize/normalize.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

namespace json = boost::json;
using Steady = std::chrono::steady_clock;

DecryptionConfigType g_config;

// Guards the g_pool pointer, not the work done through it: Pool() copies the pointer under the
// lock and the call itself runs unlocked.
std::mutex g_client_mu;
std::shared_ptr<HttpClientPool> g_pool;  // made once; lives for the process

std::shared_mutex g_cache_mu;
// Maps an API URL to the time of its last "999" answer. Age is judged on lookup, so a stale entry
// may still sit here.
std::unordered_map<std::string, Steady::time_point> g_cache;

constexpr std::string_view kTruncated = "[TRUNCATED]";

// The match is exact: "TRUE", "Yes" and an unset value all give false.
bool IsTrue(const std::optional<std::string>& v) { return v && *v == "true"; }

// A decimal integer (Go's Atoi: an optional sign, then digits only).
std::optional<int64_t> ParseInt(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return settings::ParseDecimal(*v);
}

// Leaves target as it was when the text is unset, not a whole number or not above zero. With a
// default of 100, "0" and "7x" keep 100.
void PositiveInto(const std::optional<std::string>& v, int64_t& target) {
  if (auto n = ParseInt(v); n && *n > 0) target = *n;
}

// Go's text of a whole number of seconds: "5m0s", "1m30s", "1h0m0s".
std::string DurationText(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s == 0) return "0s";
  std::string out;
  if (s < 0) {
    // The sign goes out first, so the divisions below work on a positive count.
    out.push_back('-');
    s = -s;
  }
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  // Minutes are shown from 60 seconds on, even when they are zero: 3600 gives "1h0m0s", 90 gives
  // "1m30s" and 45 just "45s".
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The path of a request target or URL, percent-decoded; empty when it does
// not parse.
std::string UrlPath(std::string_view url) {
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  if (auto scheme = url.find("://"); scheme != std::string_view::npos && url.find('/') > scheme) {
    auto slash = url.find('/', scheme + 3);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') {
      out.push_back(url[i]);
      continue;
    }
    // Two hex digits must follow the percent sign. "/p%zz" or a trailing "%4" voids the whole
    // path, which in turn makes buildAPIURLFromMessage answer an empty URL.
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      return {};
    }
    // "%20" reads "20" in base 16, which is 32, a space. The extra step of 2 plus the loop's own
    // step passes all three characters.
    out.push_back(static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A decoded JSON value in the standard encoding: object keys sorted,
// numbers as the shortest form of their double.
void WriteStandard(JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      // Sorts pointers, so no member is copied. Without the sort the members would come out in the
      // order the service sent them.
      std::vector<const json::key_value_pair*> members;
      for (const auto& m : v.as_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (const auto* m : members) {
        w.Key(m->key());
        WriteStandard(w, m->value());
      }
      w.EndObject();
      return;
    }
    case json::kind::array:
      w.BeginArray();
      for (const auto& e : v.as_array()) WriteStandard(w, e);
      w.EndArray();
      return;
    case json::kind::string:
      w.String(v.as_string());
      return;
    case json::kind::bool_:
      w.Bool(v.as_bool());
      return;
    case json::kind::null:
      w.Null();
      return;
    // The three number kinds of Boost.JSON (signed, unsigned and double) end up here.
    default:
      w.Double(v.to_number<double>());
  }
}

// The length of "apiPayload" as the encoded request gives it back.
size_t PayloadLengthReadBack(const std::string& request) {
  // Parses the finished request again because the writer may change the payload: the two bytes
  // "a\xff" come back as four, since the bad byte turns into a three-byte replacement character.
  // The result only feeds a trace line.
  json::error_code ec;
  json::value v = json::parse(request, ec);
  const json::value* p = ec || !v.is_object() ? nullptr : v.as_object().if_contains("apiPayload");
  return p && p->is_string() ? p->as_string().size() : 0;
}

std::shared_ptr<HttpClientPool> Pool() {
  std::lock_guard g(g_client_mu);
  return g_pool;
}

// One body of the record: decrypts it in place or marks its half partial.
void DecryptHalf(NormalizedMsgInfo& rec, std::string& body, int64_t& body_length, bool& partial,
                 const std::string& api_url, const char* failure_line, const char* metadata_key) {
  std::string plain, err;
  if (!decryptPayloadAPI(body, api_url, plain, err)) {
    // The word "timeout" in the error text picks the counter, so rewording "decryption timeout" in
    // decryptPayloadAPI would shift the counts. An answer from the URL cache counts as an API
    // error. Each failure adds to exactly one of these two and to DecryptionFailed.
    if (err.find("timeout") != std::string::npos) Inc(DecryptionStats.DecryptionTimeout);
    else Inc(DecryptionStats.DecryptionAPIError);
    Inc(DecryptionStats.DecryptionFailed);
    LError(&rec, failure_line, err);
    partial = true;
    return;
  }
  // Has to come before the move below, while body still holds the encrypted text.
  if (g_config.IncludeEncryptedPayload) NormalizeUpdateMetaData(rec, metadata_key, body);
  body = std::move(plain);
  // Keeps the stored length in step with the new body: "secret" (6) replaced by "plain" (5) gives
  // 5.
  body_length = static_cast<int64_t>(body.size());
}

}  // namespace

const DecryptionConfigType& DecryptionConfig() { return g_config; }
bool DecryptionEnabled() { return g_config.Enabled; }

// Starts from a fresh config, so a setting that is now missing falls back to its default and not
// to the value of an earlier call. The new config is stored before the client is made, because
// initDecryptionHTTPClient reads g_config.
bool initDecryption(const DecryptionSettings& s) {
  DecryptionConfigType c;
  if (s.enabled) c.Enabled = IsTrue(s.enabled);
  if (s.server_url) c.ServerURL = *s.server_url;
  if (s.client_id) c.ClientID = *s.client_id;
  if (s.client_secret) c.ClientSecret = *s.client_secret;
  // Unlike the sizes below, the time-out accepts zero and negative numbers; decryptPayloadAPI then
  // reports a time-out without sending anything.
  if (auto n = ParseInt(s.timeout_ms)) c.TimeoutMs = *n;
  c.IncludeEncryptedPayload = IsTrue(s.include_encrypted_payload);
  // Unset keeps the default of true, but any set text other than "true" turns responses off.
  if (s.response_enabled) c.ResponseEnabled = IsTrue(s.response_enabled);
  int64_t ttl = c.CacheTTL.count();
  PositiveInto(s.cache_ttl_sec, ttl);
  c.CacheTTL = std::chrono::seconds(ttl);
  PositiveInto(s.max_idle_conns, c.MaxIdleConns);
  PositiveInto(s.max_idle_conns_per_host, c.MaxIdleConnsPerHost);
  int64_t idle = c.IdleConnTimeout.count();
  PositiveInto(s.idle_conn_timeout_sec, idle);
  c.IdleConnTimeout = std::chrono::seconds(idle);
  c.DisableKeepAlives = IsTrue(s.disable_keep_alives);
  PositiveInto(s.max_conns_per_host, c.MaxConnsPerHost);
  c.DisableCompression = IsTrue(s.disable_compression);

  // Runs before the URL check below, so the line can say Enabled:true for a module that is
  // switched off a moment later.
  LError(nullptr, "Decryption module initialized - Enabled:", c.Enabled, " ServerURL:", MaskUrl(c.ServerURL),
         " TimeoutMs:", c.TimeoutMs, " IncludeEncryptedPayload:", c.IncludeEncryptedPayload,
         " ResponseEnabled:", c.ResponseEnabled, " CacheTTL:", DurationText(c.CacheTTL),
         " MaxIdleConns:", c.MaxIdleConns, " MaxIdleConnsPerHost:", c.MaxIdleConnsPerHost,
         " IdleConnTimeout:", DurationText(c.IdleConnTimeout), " DisableKeepAlives:", c.DisableKeepAlives,
         " MaxConnsPerHost:", c.MaxConnsPerHost, " DisableCompression:", c.DisableCompression);
  {
    std::lock_guard g(g_client_mu);
    // Without this reset initDecryptionHTTPClient would find a pool and return early, and the old
    // limits would stay in use.
    g_pool.reset();
  }
  {
    std::unique_lock g(g_cache_mu);
    // A "not matched" answer belongs to the settings it was given under, so a new start forgets
    // them all.
    g_cache.clear();
  }
  if (c.Enabled && c.ServerURL.empty()) {
    LError(nullptr, "Decryption enabled but server URL not configured");
    c.Enabled = false;
  }
  g_config = std::move(c);
  if (g_config.Enabled) {
    // Takes g_client_mu itself. The mutex is not recursive, so the block that reset the pool must
    // have ended by now.
    initDecryptionHTTPClient();
    LError(nullptr, "Decryption HTTP client initialized with connection pooling");
  }
  return true;
}

void initDecryptionHTTPClient() {
  // The lock spans both the check and the creation, so threads that arrive together still share
  // one pool.
  std::lock_guard g(g_client_mu);
  if (g_pool) return;
  ClientPoolOptions o;
  // The cast relies on a positive value: the default is 100 and PositiveInto lets nothing below 1
  // through.
  o.max_in_use = static_cast<size_t>(g_config.MaxConnsPerHost);
  // One service host: the tighter of the two idle bounds holds.
  o.max_idle = static_cast<size_t>(std::min(g_config.MaxIdleConns, g_config.MaxIdleConnsPerHost));
  o.idle_timeout = g_config.IdleConnTimeout;
  o.keep_alive = !g_config.DisableKeepAlives;
  // TimeoutMs may be zero or negative, hence the floor of one millisecond. decryptPayloadAPI also
  // sets a time-out on each request from the time it has left.
  o.client.timeout = std::chrono::milliseconds(std::max<int64_t>(g_config.TimeoutMs, 1));
  o.client.connect_timeout = o.client.timeout;
  o.client.proxy = std::string();  // no proxy, whatever the environment says
  o.client.accept_gzip = !g_config.DisableCompression;
  g_pool = std::make_shared<HttpClientPool>(std::move(o));
}

// One cut half is enough to answer true, so a truncated response also keeps an intact request body
// from being sent.
bool isPayloadTruncated(const NormalizedMsgInfo& rec) {
  if (rec.ValidHTTPReq && (rec.ModuleSuggestions.RequestBodyPartial || StartsWith(rec.HTTPReq.Body, kTruncated))) {
    return true;
  }
  return rec.ValidHTTPResp && (rec.ModuleSuggestions.RespBodyPartial || StartsWith(rec.HTTPResp.Body, kTruncated));
}

std::string getURIFromMessage(const NormalizedMsgInfo& rec) {
  if (!rec.ValidHTTPReq) return {};
  if (!rec.HTTPReq.RawUri.empty()) return rec.HTTPReq.RawUri;
  if (!rec.HTTPReq.Uri.empty()) return rec.HTTPReq.Uri;
  // Unlike RawUri and Uri, which are returned as they stand, this one loses its query and is
  // percent-decoded: "/p%20q?x=1" gives "/p q".
  return UrlPath(rec.HTTPReq.Url);
}

std::string buildAPIURLFromMessage(const NormalizedMsgInfo& rec) {
  std::string host;
  if (rec.ValidHTTPReq) {
    auto it = rec.HTTPReq.CannonicalHeaders.find("Host");
    if (it != rec.HTTPReq.CannonicalHeaders.end() && !it->second.empty()) host = it->second[0];
  }
  std::string uri = getURIFromMessage(rec);
  // An empty result does not stop decryption: decryptPayloadAPI still calls the service, but
  // neither reads nor fills the URL cache.
  if (host.empty() || uri.empty()) return {};
  std::string out = rec.HTTPReq.Scheme.empty() ? "https" : rec.HTTPReq.Scheme;
  out += "://";
  out += host;
  if (uri.front() != '/') out.push_back('/');
  out += uri;
  return out;
}

bool isURLInCache(const std::string& api_url) {
  std::shared_lock g(g_cache_mu);
  auto it = g_cache.find(api_url);
  // An entry exactly CacheTTL old no longer counts, which agrees with the >= used when pruning:
  // with 300 seconds, an age of 299 is a hit and 300 is not.
  return it != g_cache.end() && Steady::now() - it->second < g_config.CacheTTL;
}

void addURLToCache(const std::string& api_url, Steady::time_point now) {
  std::unique_lock g(g_cache_mu);
  // A URL that is already cached does not make the map larger, so it skips the scan over all
  // entries.
  if (g_cache.size() >= kURLCachePruneAbove && !g_cache.contains(api_url)) {
    // Its keys come from the clients' Host headers: keep it from growing
    // without bound by dropping what no longer counts.
    std::erase_if(g_cache, [&](const auto& e) { return now - e.second >= g_config.CacheTTL; });
  }
  // Inserts or overwrites, so a repeated "999" starts the TTL anew.
  g_cache[api_url] = now;
}

size_t URLCacheSize() {
  std::shared_lock g(g_cache_mu);
  return g_cache.size();
}

void saveDecryptionDebugSample(std::string_view kind, std::string_view encrypted, std::string_view api_url,
                               std::string_view error, int http_status, std::string_view response_body) {
  std::string sample;
  JsonWriter w(sample);
  w.BeginObject();  // keys in byte order
  w.Member("apiURL", api_url);
  w.Member("encryptedPayload", encrypted);
  w.Member("error", error);
  // Zero stands for "no status to report", as in time-outs and failed connections, and the key is
  // then left out.
  if (http_status != 0) w.Member("httpStatus", http_status);
  if (!response_body.empty()) w.Member("responseBody", response_body);
  w.EndObject();
  guard::AddDebugSample(kind, sample);
}

// Writes out on success only and error on failure only. The two early returns below leave no debug
// sample; later failures go through fail, which does.
bool decryptPayloadAPI(std::string_view body, const std::string& api_url, std::string& out, std::string& error) {
  const DecryptionConfigType& c = g_config;
  if (c.ServerURL.empty()) {
    error = "decryption server URL not configured";
    return false;
  }
  if (!api_url.empty() && isURLInCache(api_url)) {
    error = "URL not matched by decryption server (cached)";
    return false;
  }
  // Returns at once when a pool exists. It matters when a server URL is set but the module is off,
  // since initDecryption then made no pool.
  initDecryptionHTTPClient();
  const auto start = Steady::now();
  // One deadline covers both the wait for a connection and the call. With 2000 ms, a wait of 500
  // ms leaves 1500 ms for the exchange.
  const auto deadline = start + std::chrono::milliseconds(c.TimeoutMs);
  LTrace(nullptr, "Decryption: Sending payload to server - Length:", body.size());

  http::ClientRequest rq;
  rq.method = "POST";
  rq.url = c.ServerURL;
  {
    JsonWriter w(rq.body);
    w.BeginObject();
    w.Member("apiUrl", api_url);
    w.Member("apiPayload", body);
    w.EndObject();
  }
  LTrace(nullptr, "Decryption: After JSON marshal/unmarshal - Length:", PayloadLengthReadBack(rq.body));
  rq.headers.Add("Content-Type", "application/json");
  rq.headers.Add("Connection", "keep-alive");
  if (!c.ClientID.empty()) rq.headers.Add("Vorn-Client-Id", c.ClientID);
  if (!c.ClientSecret.empty()) rq.headers.Add("Vorn-Client-Secret", c.ClientSecret);

  // Saves the sample first, because message is moved away right after. It returns false so that
  // callers can leave with "return fail(...)".
  auto fail = [&](std::string_view kind, std::string message, int status, std::string_view response) {
    saveDecryptionDebugSample(kind, body, api_url, message, status, response);
    error = std::move(message);
    return false;
  };

  http::ClientResponse rs;
  {
    // With a time-out of zero or less the deadline has already passed, so no connection is asked
    // for. The enclosing block ends the lease before the answer is parsed.
    std::optional<HttpClientPool::Lease> lease =
        deadline > Steady::now() ? Pool()->Acquire(deadline) : std::optional<HttpClientPool::Lease>();
    const auto left = deadline - Steady::now();
    if (!lease || left <= Steady::duration::zero()) return fail("decryption_api_error", "decryption timeout", 0, {});
    // Rounded up, so that the call's own time-out never comes before the
    // deadline and a time-out is always seen as one.
    rq.timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
    rs = lease->client().Do(rq);
  }
  if (!rs.error.empty()) {
    if (rs.body_over_limit) {
      return fail("decryption_response_error", "failed to read response body: " + rs.error, rs.status, {});
    }
    // The clock, not the client's error text, decides whether this was a time-out; the rounding up
    // above is what makes this test reliable.
    if (Steady::now() >= deadline) return fail("decryption_api_error", "decryption timeout", 0, {});
    return fail("decryption_api_error", "decryption API call failed: " + rs.error, 0, {});
  }

  if (rs.status != 200) {
    // Stays null for a status without its own wording, so 503 with body "busy" gives "decryption
    // API returned status 503: busy".
    const char* format = nullptr;
    switch (rs.status) {
      case 400: format = "decryption API bad request: "; break;
      case 401: format = "decryption API unauthorized: "; break;
      case 403: format = "decryption API forbidden: "; break;
      case 405: format = "decryption API method not allowed: "; break;
      case 415: format = "decryption API unsupported media type: "; break;
      case 429: format = "decryption API too many requests: "; break;
      case 500: format = "decryption API internal server error: "; break;
      default: break;
    }
    std::string message = format ? format + rs.body
                                 : "decryption API returned status " + std::to_string(rs.status) + ": " + rs.body;
    return fail("decryption_http_error", std::move(message), rs.status, rs.body);
  }

  json::error_code ec;
  // With an error code passed in, malformed JSON sets ec instead of throwing.
  json::value doc = json::parse(rs.body, ec);
  std::string decode_err;
  if (ec) decode_err = ec.message();
  else if (!doc.is_object()) decode_err = "the answer is not a JSON object";
  // Null when the answer is not an object; the three lookups below then give null too.
  const json::object* o = doc.if_object();
  const json::value* code = o ? o->if_contains("statusCode") : nullptr;
  const json::value* desc = o ? o->if_contains("statusDesc") : nullptr;
  const json::value* payload = o ? o->if_contains("decryptedPayload") : nullptr;
  if (decode_err.empty()) {
    // Missing and null members pass, other kinds do not: a numeric statusCode of 0 is refused
    // here. A missing statusCode becomes an empty string and fails the "000" check further down.
    if (code && !code->is_string() && !code->is_null()) decode_err = "statusCode is not a string";
    else if (desc && !desc->is_string() && !desc->is_null()) decode_err = "statusDesc is not a string";
    else if (payload && !payload->is_array() && !payload->is_null()) decode_err = "decryptedPayload is not a list";
  }
  if (!decode_err.empty()) {
    return fail("decryption_response_error", "failed to decode response: " + decode_err, rs.status, rs.body);
  }
  const std::string status_code = code && code->is_string() ? std::string(code->as_string()) : std::string();
  const std::string status_desc = desc && desc->is_string() ? std::string(desc->as_string()) : std::string();

  if (status_code == "999") {
    // Caching the empty URL would make all records without a host or URI share one entry and fail
    // together.
    if (!api_url.empty()) {
      addURLToCache(api_url);
      LDebug(nullptr, "Decryption: URL not matched, cached for TTL - URL:", MaskUrl(api_url));
    }
    return fail("decryption_url_not_matched",
                "URL not matched by decryption server: statusCode=" + status_code + ", statusDesc=" + status_desc,
                rs.status, rs.body);
  }
  if (status_code != "000") {
    return fail("decryption_response_error",
                "decryption failed: statusCode=" + status_code + ", statusDesc=" + status_desc, rs.status, rs.body);
  }
  // The shape of the list picks the form of the body. No list or an empty one gives "[]", a single
  // string gives its bare text, so ["plain"] becomes plain, and anything else is written out again
  // as a JSON list.
  const json::array* items = payload && payload->is_array() ? &payload->as_array() : nullptr;
  if (items == nullptr || items->empty()) {
    out = "[]";
  } else if (items->size() == 1 && (*items)[0].is_string()) {
    out = std::string((*items)[0].as_string());
  } else {
    out.clear();
    JsonWriter w(out);
    WriteStandard(w, *payload);
  }
  return true;
}

ModuleReturn decryptionDataHandler(NormalizedMsgInfo& rec) {
  const ModuleReturn vote{std::nullopt, ModuleAction::Log};
  // Returns before the late fill at the end, which the normalizer does itself while this module is
  // off.
  if (!g_config.Enabled) {
    Inc(DecryptionStats.DecryptionSkippedDisabled);
    return vote;
  }
  if (isPayloadTruncated(rec)) {
    Inc(DecryptionStats.DecryptionSkippedTruncated);
  } else {
    const bool req = rec.ValidHTTPReq && !rec.HTTPReq.Body.empty();
    const bool resp = rec.ValidHTTPResp && !rec.HTTPResp.Body.empty() && g_config.ResponseEnabled;
    if (req || resp) {
      // Built once for both halves. If the request half gets "999" for a non-empty URL, the
      // response half then fails from the cache without a second call.
      const std::string api_url = buildAPIURLFromMessage(rec);
      // Counts records, not bodies: a record with both halves adds one.
      Inc(DecryptionStats.DecryptionAttempts);
      if (req) {
        DecryptHalf(rec, rec.HTTPReq.Body, rec.HTTPReq.BodyLength, rec.ModuleSuggestions.RequestBodyPartial, api_url,
                    "Decryption failed for request body: ", "ENCRYPTED_REQ_BODY");
      }
      if (resp) {
        DecryptHalf(rec, rec.HTTPResp.Body, rec.HTTPResp.BodyLength, rec.ModuleSuggestions.RespBodyPartial, api_url,
                    "Decryption failed for response body: ", "ENCRYPTED_RESP_BODY");
      }
      // Both flags of the halves tried were false on entry, or isPayloadTruncated would have
      // stopped the record, so a false flag now means that half was decrypted. One good half
      // counts as success even if the other failed.
      if ((req && !rec.ModuleSuggestions.RequestBodyPartial) || (resp && !rec.ModuleSuggestions.RespBodyPartial)) {
        Inc(DecryptionStats.DecryptionSuccess);
      }
    }
  }
  // Every record the module sees gets the late fill, whatever happened
  // above: the normalizer left it here.
  LTrace(&rec, "Calling PopulateMandatoryInfoLate after decryption");
  PopulateMandatoryInfoLate(rec);
  return vote;
}

void decryptionDebugDump() {
  std::string text = "{";
  bool first = true;
  // Each counter is loaded on its own, so the line is not one consistent snapshot while records
  // are being handled.
  DecryptionStats.ForEachField([&](std::string_view name, const std::atomic<uint64_t>& v) {
    if (!first) text.push_back(' ');
    first = false;
    text.append(name).push_back(':');
    text += std::to_string(v.load(std::memory_order_relaxed));
  });
  text.push_back('}');
  LError(nullptr, "Decryption Stats: %+v", text);
}

ModuleSlots DecryptionModuleSlots(std::function<DecryptionSettings()> settings) {
  ModuleSlots s;
  // Calls the settings function when init runs, not when the slots are made.
  s.init = [settings = std::move(settings)] { return initDecryption(settings()); };
  s.data = [](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*, const ModulePolicyObjType&) {
    return decryptionDataHandler(rec);
  };
  // Both policy slots accept whatever they get without reading it, as the behaviour depends on
  // g_config alone.
  s.policy = [](const SystemPolicyObject&, const ModulePolicyInfoType&) { return PolicyUpdateResult{true, {}}; };
  s.globalPolicy = [](const SystemPolicyObject&) { return PolicyUpdateResult{true, {}}; };
  // Nothing to do on a tick: stale cache entries are ignored on lookup and dropped by
  // addURLToCache.
  s.timer = [] {};
  s.dump = decryptionDebugDump;
  return s;
}

}  // namespace dorrik
