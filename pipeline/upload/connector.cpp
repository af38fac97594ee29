#include "pipeline/upload/connector.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/bypass/bypass.h"
#include "core/log/log.h"
#include "core/log/url_redact.h"
#include "core/policy/policy.h"
#include "core/settings/env.h"
#include "core/settings/run_mode.h"
#include "core/stats/sniffer_mode.h"
#include "pipeline/modules/registry.h"
#include "pipeline/upload/delayed_reply.h"

namespace dorrik {
namespace {

LogConnectorType g_saas;
LogConnectorType g_log;
ConnectorHooks g_hooks;

std::atomic<uint64_t> g_sequence{0};

std::mutex g_last_mu;
std::string g_last_saas_app;
std::shared_ptr<const PEncodedNormalizedMsgInfo> g_last_log;

// Exit drain: tasks stop pausing, and count themselves busy while they hold
// records they have taken but not yet sent.
std::atomic<bool> g_draining{false};
std::mutex g_drain_mu;
std::condition_variable g_drain_cv;
std::atomic<int> g_busy_tasks{0};

const std::string& TextOr(const std::optional<std::string>& v, const std::string& def = {}) { return v ? *v : def; }

bool ParseInt(const std::string& s, int64_t* out, std::string* err) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
    *err = "strconv.Atoi: parsing \"" + s + "\": invalid syntax";
    return false;
  }
  *out = v;
  return true;
}

// An integer setting; a missing one keeps `def`, a bad one logs and keeps it.
int64_t ReadIntSetting(const std::optional<std::string>& v, const char* name, int64_t def, const char* bad_prefix) {
  if (!v) return def;
  int64_t out = 0;
  std::string err;
  if (!ParseInt(*v, &out, &err)) {
    LError(nullptr, bad_prefix, name, " val: ", *v, " err: ", err);
    return def;
  }
  return out;
}

void ReplaceFirst(std::string& s, std::string_view what, std::string_view with) {
  auto p = s.find(what);
  if (p != std::string::npos) s.replace(p, what.size(), with);
}

bool ExactTrue(const std::string& v) { return v == "true" || v == "True"; }

const char* LoggingModeName(SensorLoggingModeType m) { return SensorLoggingModeName(m).data(); }

}  // namespace

std::string FillOrgAndDomain(std::string url, const std::string& org, const std::string& domain) {
  ReplaceFirst(url, "<org-id>", org);
  ReplaceFirst(url, "<app-domain>", domain);
  return url;
}

std::string UrlForLog(const std::string& url) {
  std::string u = RedactUrlUserinfo(url);
  auto q = u.find('?');
  return q == std::string::npos ? u : u.substr(0, q) + "?<hidden>";
}

uint64_t GetSaasMsgSequenceCounter() { return g_sequence.fetch_add(1, std::memory_order_relaxed) + 1; }

void SetConnectorHooks(ConnectorHooks hooks) { g_hooks = std::move(hooks); }
ConnectorHooks GetConnectorHooks() { return g_hooks; }
const LogConnectorType& SaasConnector() { return g_saas; }
const LogConnectorType& LogConnector() { return g_log; }

std::string LastLogEncodedMsg() {
  std::shared_ptr<const PEncodedNormalizedMsgInfo> last;
  {
    std::lock_guard g(g_last_mu);
    last = g_last_log;
  }
  std::string json;
  if (last) last->AppendJson(json);
  return json;
}

std::string LastSaasEncodedApp() {
  std::lock_guard g(g_last_mu);
  return g_last_saas_app;
}

LogConnectorType ConfigureSaasConnector(const SaasConnectorSettings& s) {
  LogConnectorType c;
  c.RunContext = RunContextType::RunContextSaas;
  c.ConnectorStats = &SaasStats;
  auto& f = c.Config;
  f.InstanceName = "SAAS";
  f.ChannelStartMsg = "SAAS CONNECTOR STARTED";
  f.ChannelUpdateMsg = "SAAS CONNECTOR HEALTHY";
  f.HTTPProxyEnvName = "HTTP_PROXY";
  f.HTTPSProxyEnvName = "HTTPS_PROXY";
  f.HTTPSInsecureSkipVerifyEnvName = "HTTPS_INSECURE_SKIP_VERIFY";
  f.ProxyInsecureSkipVerifyEnvName = "PROXY_INSECURE_SKIP_VERIFY";
  f.MinMessagesinBatch = Env.MinBatchedSaasMsg;
  f.SendFailRetrySleepSec = 2;
  f.Proxy = s.proxy;

  std::string port = TextOr(s.server_port);
  if (!s.server_port) {
    port = "443";
    LInfo(nullptr, "saas service port not available defaulting to :", port);
  }
  std::string host = TextOr(s.server_name);
  if (!s.server_name) {
    host = "localhost";
    LInfo(nullptr, "saas service name  not available defaulting to: ", host);
  }
  std::string logs_api = TextOr(s.api_for_logs);
  if (!s.api_for_logs) {
    logs_api = "/api/controller/v1/<org-id>/<app-domain>/*/apilogsv4";
    LInfo(nullptr, "saas service api not available defaulting to: ", logs_api);
  }
  if (ControllerMode == ControllerModeType::HarRunner) LInfo(nullptr, "saas api log uri in Har Runner mode: ", logs_api);
  std::string stats_api = TextOr(s.api_for_stats);
  if (!s.api_for_stats) {
    stats_api = "/api/controller/v1/<org-id>/<app-domain>/*/stats";
    LInfo(nullptr, "saas service api  not available defaulting to: ", stats_api);
  }
  std::string scheme = TextOr(s.protocol);
  if (!s.protocol) {
    scheme = "https";
    LInfo(nullptr, "saas server protocol not found so defaulting to https");
  }
  std::string base = scheme + "://" + host + ":" + port;
  f.APILogsServerURL = base + logs_api;
  if (ControllerMode != ControllerModeType::HarRunner)
    f.APILogsServerURL = FillOrgAndDomain(f.APILogsServerURL, Env.TenantId, Env.AppDomain);
  if (const auto& dbg = s.debug_url) {
    f.APILogsServerURL = FillOrgAndDomain(*dbg, Env.TenantId, Env.AppDomain);
    LInfo(nullptr, "DEBUG_SAAS_URL is defined, using it for APILogsServerURL: ", UrlForLog(f.APILogsServerURL));
  }
  f.APIStatsServerURL = FillOrgAndDomain(base + stats_api, Env.TenantId, Env.AppDomain);

  if (const auto& v = s.api_key_name) {
    f.APIKeyName = *v;
  } else {
    f.APIKeyName = "apikey";
    LInfo(nullptr, "saas server api key name not found to: ", "");
  }
  if (const auto& v = s.api_key_value) {
    f.APIKeyValue = *v;
  } else {
    // The placeholder key is a setting like any other; the log never shows it.
    f.APIKeyValue = "qmvtrwzkpu";
    LInfo(nullptr, "saas server api key neither key_name nor header found so defaulting to :", "xxxxxxxxxx");
  }
  f.ConnectorSleep = ReadIntSetting(s.sleep_time_sec, "SAAS_CONNECTOR_SLEEP_TIME_SEC", 1, "SAAS Connector: Bad value in ");
  if (f.ConnectorSleep < 1) f.ConnectorSleep = 1;  // a pause of 0 would spin the task
  f.QueryTimeout = ReadIntSetting(s.response_query_timeout, "SAAS_RESPONSE_QUERY_TIMEOUT", 5, "SAAS Connector: Bad value in ");
  LTrace(nullptr, "SAAS Connector: response timeout: ", f.QueryTimeout);
  f.DelayRespReadQueueSize = ReadIntSetting(s.delay_response_read_queue_size, "DELAY_RESPONSE_READ_QUEUE_SIZE", 0, "SAAS Connector: Bad value in ");

  if (ControllerMode == ControllerModeType::Relay) {
    std::string rport = TextOr(s.remote_controller_server_port);
    if (!s.remote_controller_server_port) {
      rport = "443";
      LInfo(nullptr, "controller_server_port service port not available defaulting to :", rport);
    }
    std::string rhost = TextOr(s.remote_controller_server_name);
    if (rhost.empty()) LError(nullptr, "controller_server_name not defined");
    std::string rscheme = "http";
    if (TextOr(s.relay_protocol).find("https") != std::string::npos) {
      rscheme = "https";
      LError(nullptr, "TLS enabled, relay protocol is https");
    }
    std::string rbase = rscheme + "://" + rhost;
    if (!((rscheme == "http" && rport == "80") || (rscheme == "https" && rport == "443"))) rbase += ":" + rport;
    std::string api = TextOr(s.remote_controller_api);
    if (api.empty()) {
      api = "/mergedlog";
      LError(nullptr, "controller_post_api not defined, defaulting to ", api);
    }
    std::string stats_uri = TextOr(s.sniffer_sensor_stats_uri);
    if (stats_uri.empty()) {
      stats_uri = "/nginxstats";
      LError(nullptr, "stats URI not available defaulting to:", stats_uri);
    }
    std::string ebpf = TextOr(s.enable_ebpf_sensor);
    std::string hb_uri = TextOr(s.sniffer_sensor_hb_uri);
    if (hb_uri.empty()) {
      hb_uri = "/tervolan/heartbeat/v1";
      LError(nullptr, "HB URI not available defaulting to:", hb_uri);
    }
    f.RemoteControllerURL = rbase + api;
    f.RemoteControllerStatsURL = rbase + stats_uri + "?sensor=" + (ExactTrue(ebpf) ? "ebpfsensor" : "sniffer");
    f.RemoteControllerHBURL = rbase + hb_uri + "?sensor=sniffer";
    LError(nullptr, "Controller running in relay: remote controller at:", RedactUrlUserinfo(f.RemoteControllerURL));
    LError(nullptr, "Relay Stats URI: ", RedactUrlUserinfo(f.RemoteControllerStatsURL));
    LError(nullptr, "HB Stats URI: ", RedactUrlUserinfo(f.RemoteControllerHBURL));
  }
  return c;
}

LogConnectorType ConfigureLogConnector(const LogConnectorSettings& s, bool* enabled) {
  LogConnectorType c;
  c.RunContext = RunContextType::RunContextLogging;
  c.ConnectorStats = &LogStats;
  auto& f = c.Config;
  f.InstanceName = "LOG";
  f.ChannelStartMsg = "LOG CONNECTOR STARTED";
  f.ChannelUpdateMsg = "LOG CONNECTOR HEALTHY";
  f.HTTPProxyEnvName = "LOG_HTTP_PROXY";
  f.HTTPSProxyEnvName = "LOG_HTTPS_PROXY";
  f.HTTPSInsecureSkipVerifyEnvName = "LOG_HTTPS_INSECURE_SKIP_VERIFY";
  f.ProxyInsecureSkipVerifyEnvName = "LOG_PROXY_INSECURE_SKIP_VERIFY";
  f.MinMessagesinBatch = Env.LogMinBatchedSaasMsg;
  f.SendFailRetrySleepSec = 2;
  f.Proxy = s.proxy;
  const auto& url = s.url;
  if (!url || url->empty()) {
    LError(nullptr, "LOGGING URL not specific, not starting logging connectors");
    *enabled = false;
    return c;
  }
  *enabled = true;
  if (ControllerMode != ControllerModeType::HarRunner) {
    f.APILogsServerURL = FillOrgAndDomain(*url, Env.TenantId, Env.AppDomain);
  } else {
    // The HAR job fills the placeholders per batch.
    f.APILogsServerURL = *url;
  }
  f.QueryTimeout = ReadIntSetting(s.response_query_timeout, "LOG_RESPONSE_QUERY_TIMEOUT", 5, "LOG Connector: Bad value in ");
  f.ConnectorSleep = ReadIntSetting(s.sleep_time_sec, "LOG_CONNECTOR_SLEEP_TIME_SEC", 1, "LOG Connector: Bad value in ");
  if (f.ConnectorSleep < 1) f.ConnectorSleep = 1;  // a pause of 0 would spin the task
  f.APIKeyName = TextOr(s.api_key_name);
  f.APIKeyValue = TextOr(s.api_key_value);
  LInfo(nullptr, "connector_sleep_time_sec: ", f.ConnectorSleep);
  return c;
}

http::ClientOptions ConnectorClientOptions(const LogConnectorType& c, const std::string& url) {
  const auto& f = c.Config;
  auto proxy_info = [&](const std::optional<std::string>& v, std::string* proxy, bool* skip) {
    *skip = ExactTrue(TextOr(f.Proxy.https_insecure_skip_verify));
    if (*skip) LError(nullptr, "Skipping insecure verification, this is NOT RECOMMENDED");
    proxy->clear();
    if (!v) return;
    if (!v->empty() && v->find("://") == std::string::npos && v->find(':') == std::string::npos) {
      LError(nullptr, "Invalid proxy string: err {}", *v);
      return;
    }
    *proxy = *v;
    if (const auto& p = f.Proxy.proxy_insecure_skip_verify) *skip = ExactTrue(*p);
  };
  std::string proxy;
  bool skip = false;
  proxy_info(f.Proxy.https_proxy, &proxy, &skip);
  if (!proxy.empty()) {
    LError(nullptr, "HTTPS_PROXY config present:", UrlForLog(proxy), " insecureskipverify:", skip);
  } else {
    LError(nullptr, f.HTTPSProxyEnvName, " not configured checking for ", f.HTTPProxyEnvName);
    proxy_info(f.Proxy.http_proxy, &proxy, &skip);
    if (!proxy.empty()) LError(nullptr, "HTTP_PROXY config present:", UrlForLog(proxy), " insecureskipverify:", skip);
  }
  http::ClientOptions o;
  o.proxy = proxy;  // only the connector's own variables, never the process-wide ones
  if (url.compare(0, 5, "https") == 0) {
    LTrace(nullptr, f.InstanceName, ": Creating https client");
    o.verify_tls = !skip;
  } else {
    LTrace(nullptr, f.InstanceName, ": Creating http client");
    o.verify_tls = true;
  }
  o.connect_timeout = std::chrono::seconds(10);
  // 0 means no time-out; keep a bound so a silent peer cannot hold a task forever.
  o.timeout = f.QueryTimeout > 0 ? std::chrono::milliseconds(f.QueryTimeout * 1000) : std::chrono::hours(24);
  return o;
}

SendResult sendHTTPThreaded(const LogConnectorType& c, ConnectorTaskIO& io, int index, const char* name,
                            const std::string& url, http::Headers headers, std::string_view body, bool compress) {
  SendResult res;
  SaasStatsType& stats = *c.ConnectorStats;
  if (bypass::CheckBypassPoint(bypass::kSaasSendingBypass)) {
    Inc(SaasStats.SaasSendingBypass);
    res.ok = true;
    return res;
  }
  http::ClientRequest rq;
  rq.method = "POST";
  rq.url = url;
  rq.headers = std::move(headers);
  // The bytes sent: the body itself, or the compressor's buffer.
  std::string_view sent = body;
  if (compress) {
    auto gz = io.gzip.Compress(body);
    if (!gz) {
      LError(nullptr, "thr:", index, "sendHTTPThreaded: couldnt gzip payload of msg", name, " error:", "gzip failed");
      res.error = "gzip failed";
      return res;
    }
    rq.headers.Add("Content-Encoding", "gzip");
    sent = *gz;
  }
  LTrace(nullptr, "Sending saas msg:", name, " to url:", UrlForLog(url), " over thr:", index, " req len:", sent.size());
  http::ClientResponse rs = io.client.Do(rq, sent);
  // An answer whose body then failed is a reply that reads badly, not a
  // failed exchange.
  const int status = rs.error.empty() ? rs.status : rs.failed_body_status;
  // Any 2xx answer means the peer took the request: re-sending after a 202
  // or 204 would duplicate records on the other side.
  const bool accepted = status >= 200 && status < 300;
  if (!rs.error.empty() && !accepted) {
    Inc(stats.SaasSendingFailed);
    LError(nullptr, "thr:", index, " Failed in sending err:", rs.error);
    res.error = rs.error;
    return res;
  }
  UploadReply reply{std::move(rs.headers), std::move(rs.body), std::move(rs.error)};
  if (accepted) {
    LTrace(nullptr, "SaasSendingSuccess saas msg:", name, " to url:", UrlForLog(url), " over thr:", index,
           " req len:", sent.size());
    Inc(stats.SaasMessagesSent);
    Add(stats.SaasContentLengthSent, sent.size());
    Add(stats.SaasContentLengthSentUnzipped, body.size());
    if (DelayedReadEnabled()) {
      res.headers = reply.headers;
      HandOffReply(std::move(reply));
      res.ok = true;
      return res;
    }
    ReadReply r = readResponse(std::move(reply));
    res.headers = std::move(r.headers);
    if (!r.error.empty()) {
      res.error = std::move(r.error);
      return res;
    }
    res.body = std::move(r.body);
    res.ok = true;
    return res;
  }
  LError(nullptr, "Recieved ", status, " from saas, thr:", index);
  res.headers = readResponse(std::move(reply)).headers;
  res.error = "Recieved " + std::to_string(status) + " from saas";
  return res;
}

void httpSendBatchedEncodedMsg(const LogConnectorType& c, t_queue& q, int index, ConnectorTaskIO& io,
                               const std::vector<std::shared_ptr<const PEncodedNormalizedMsgInfo>>& batch,
                               const std::string& app, const std::atomic<bool>* stop) {
  const auto& f = c.Config;
  SaasStatsType& stats = *c.ConnectorStats;
  bool har = ControllerMode == ControllerModeType::HarRunner;
  std::string key = har && g_hooks.har_api_key ? g_hooks.har_api_key() : f.APIKeyValue;
  http::Headers headers;
  headers.Add("Content-Type", "application/json");
  if (!key.empty()) headers.Add(f.APIKeyName, key);

  BatchedPEncodedNormalizedMsgInfo b;
  PMsgHeader h;
  h.Version = "2.0";
  h.MessageTime = BatchMessageTime(std::chrono::system_clock::now());
  h.TenantId = app;
  h.Sequence = GetSaasMsgSequenceCounter();
  h.PolicyVersion = har ? "1.0" : GlobalPolicyVersion();
  h.InternalKRNID = har ? "0xdeadbeef" : Env.InternalKRNId;
  b.MsgHeader = h;
  b.Batch = batch;
  LTrace(nullptr, "app: ", app, " Saas connector sending batched msg, seq:", h.Sequence, "over thr:", index,
         " batchSize:", batch.size());
  std::string& body = io.batch_body;
  body.clear();  // keeps its capacity from earlier batches
  b.AppendJson(body);

  std::string url = f.APILogsServerURL;
  if (har) url = FillOrgAndDomain(url, g_hooks.har_org ? g_hooks.har_org() : "",
                                  g_hooks.har_app_domain ? g_hooks.har_app_domain() : "");
  ReplaceFirst(url, "*", app);

  for (;;) {
    auto r = sendHTTPThreaded(c, io, index, "BatchedEncNormalizedMsg", url, headers, body,
                              !Env.DisableSaasCompression);
    if (r.ok) {
      Inc(stats.SaasNormalizedMsg);
      Add(stats.SaasNormalizedLogs, batch.size());
      return;
    }
    if (q.isQOverloaded()) {
      Inc(stats.SaasNormalizedMsgFailed);
      Add(stats.SaasNormalizedLogsFailed, batch.size());
      q.failedMsg(batch.size());
      return;
    }
    for (int64_t ms = 0; ms < f.SendFailRetrySleepSec * 1000; ms += 50) {
      if (stop && stop->load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Inc(stats.SaasNormalizedMsgRetry);
  }
}

namespace {

void saasSendQueuedMsg(const LogConnectorType& c, t_queue& q, int index, ConnectorTaskIO& io,
                       const EncodedQueueMsg& m) {
  const auto& f = c.Config;
  SaasStatsType& stats = *c.ConnectorStats;
  static const std::string kEmpty;
  const std::string& payload = m.msg ? *m.msg : kEmpty;
  bool compress = !Env.DisableSaasCompression;
  http::Headers headers;
  auto fail = [&](std::atomic<uint64_t>& counter) {
    Inc(counter);
    q.failedMsg(1);
  };
  switch (m.msgType) {
    case kQueueMsgStats:
      if (ControllerMode == ControllerModeType::Relay) {
        Inc(stats.RelayStats);
        headers.Add("X-Qz-Sensor-Hostname", Env.HostName);
        if (GetSnifferLoggingMode() != SensorLoggingModeType::Default)
          headers.Add("X-Qz-Logging-Level", LoggingModeName(GetSnifferLoggingMode()));
        if (!Env.SnifferSensorInstance.empty()) headers.Add("X-Qz-Sensor-Instance", Env.SnifferSensorInstance);
        auto r = sendHTTPThreaded(c, io, index, "RelayStats", f.RemoteControllerStatsURL, headers, payload, compress);
        if (!r.ok) fail(stats.SaasStatsFailed);
        else if (g_hooks.update_sniffer_logging_level) g_hooks.update_sniffer_logging_level(&r.headers);
      } else {
        Inc(stats.SaasStats);
        headers.Add("Content-Type", "application/json");
        headers.Add(f.APIKeyName, f.APIKeyValue);
        std::string url = f.APIStatsServerURL;
        ReplaceFirst(url, "*", m.App);
        auto r = sendHTTPThreaded(c, io, index, "SaasStats", url, headers, payload, compress);
        if (!r.ok) fail(stats.SaasStatsFailed);
      }
      return;
    case kQueueMsgRelay: {
      Inc(stats.RelayMsg);
      auto r = sendHTTPThreaded(c, io, index, "RelayMsg", f.RemoteControllerURL, headers, payload, false);
      if (!r.ok) {
        fail(stats.RelayMsgFailed);
      } else {
        Inc(stats.RelayMsgSuccess);
        if (g_hooks.update_sniffer_logging_level) g_hooks.update_sniffer_logging_level(&r.headers);
      }
      return;
    }
    case kQueueMsgRelayHB: {
      Inc(stats.RelayHB);
      headers.Add("X-Qz-Sensor-Hostname", Env.HostName);
      headers.Add("X-Qz-Sensor-Logging-Level", LoggingModeName(GetSnifferLoggingMode()));
      if (!Env.SnifferSensorInstance.empty()) headers.Add("X-Qz-Sensor-Instance", Env.SnifferSensorInstance);
      auto r = sendHTTPThreaded(c, io, index, "RelayHB", f.RemoteControllerHBURL, headers, "", false);
      if (!r.ok) fail(stats.RelayHBFailed);
      else if (g_hooks.update_sniffer_logging_level) g_hooks.update_sniffer_logging_level(&r.headers);
      return;
    }
    default:
      LError(nullptr, "Unknown queue message type: ", m.msgType);
  }
}

// The pause before each drain, cut short when the process drains for exit
// (which wakes every task at once). One wake-up per pause: fifty tasks
// polling a flag would wake the machine thousands of times a second. A
// `stop` flag (tests) is looked at every 50 ms.
void SleepUnlessDraining(int64_t seconds, const std::atomic<bool>* stop) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::unique_lock g(g_drain_mu);
  while (!g_draining.load() && !(stop && stop->load())) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    auto wake = stop ? std::min(until, now + std::chrono::milliseconds(50)) : until;
    g_drain_cv.wait_until(g, wake);
  }
}

}  // namespace

void RunConnectorTask(const LogConnectorType& c, t_queue& q, int index, const std::atomic<bool>* stop) {
  const auto& f = c.Config;
  LError(nullptr, f.ChannelStartMsg, " thread:", index);
  if (c.RunContext == RunContextType::RunContextSaas && f.DelayRespReadQueueSize > 0)
    StartDelayResponseReader(static_cast<size_t>(f.DelayRespReadQueueSize));
  const std::string& url = f.RemoteControllerURL.empty() ? f.APILogsServerURL : f.RemoteControllerURL;
  ConnectorTaskIO io(ConnectorClientOptions(c, url));
  q.setCheckOverflow();
  uint32_t bulk_size = f.MinMessagesinBatch > 0 ? static_cast<uint32_t>(f.MinMessagesinBatch) : 1;
  size_t batch_min = Env.MinBatchedSaasMsg > 0 ? static_cast<size_t>(Env.MinBatchedSaasMsg) : 1;
  std::map<std::string, std::vector<std::shared_ptr<const PEncodedNormalizedMsgInfo>>> batches;

  while (!(stop && stop->load())) {
    SleepUnlessDraining(f.ConnectorSleep, stop);
    // Busy from before the first take until every batch is out, so the exit
    // drain never sees a record that is neither queued nor sent.
    g_busy_tasks.fetch_add(1);
    bool took_any = false;
    for (;;) {
      auto bulk = q.dequeue_bulk(bulk_size);
      if (bulk.taken == 0) break;
      took_any = true;
      for (auto& m : bulk.msgs) {
        // One bad element must not end the task: count it and go on.
        try {
          if (m.msgType == kQueueMsgNormalized) {
            if (!m.normalizedMsg) continue;
            const NormalizedMsgInfo& rec = *m.normalizedMsg;
            ModuleAction a = invokePhase2DataHandlers(c.RunContext, rec);
            if (a == ModuleAction::Skip || a == ModuleAction::SkipUnconditional || a == ModuleAction::SkipAndBlock) {
              LTrace(&rec, "Phase2Saas connector: skipping sending");
              continue;
            }
            std::shared_ptr<const PEncodedNormalizedMsgInfo> e =
                EncodeNormalizedData(*c.ConnectorStats, rec, c.RunContext, m.normalizedMsg);
            // The last record is kept, not written out: its JSON is made
            // only when an operator asks for it.
            if (c.RunContext == RunContextType::RunContextSaas) {
              SetLastSaasEncodedMsg(e);
              std::lock_guard g(g_last_mu);
              g_last_saas_app = rec.IdentifiedApp;
            } else {
              std::shared_ptr<const PEncodedNormalizedMsgInfo> previous = e;  // freed after the lock
              std::lock_guard g(g_last_mu);
              g_last_log.swap(previous);
            }
            auto& batch = batches[rec.IdentifiedApp];
            batch.push_back(std::move(e));
            if (batch.size() >= batch_min) {
              LTrace(nullptr, "Done Sending batch of size:", batch.size(), " MinBatchedMsg:", batch_min);
              auto full = std::move(batch);
              batches.erase(rec.IdentifiedApp);
              httpSendBatchedEncodedMsg(c, q, index, io, full, rec.IdentifiedApp, stop);
            }
          } else if (c.RunContext == RunContextType::RunContextSaas) {
            saasSendQueuedMsg(c, q, index, io, m);
          }
        } catch (const std::exception& ex) {
          Inc(c.ConnectorStats->SaasSendingFailedInternal);
          LError(nullptr, "thr:", index, " connector dropped one queue element after an error: ", ex.what());
        }
      }
    }
    for (auto& [app, batch] : batches) {
      LTrace(nullptr, "Sending batch of size:", 0);
      try {
        httpSendBatchedEncodedMsg(c, q, index, io, batch, app, stop);
      } catch (const std::exception& ex) {
        Inc(c.ConnectorStats->SaasSendingFailedInternal);
        LError(nullptr, "thr:", index, " connector dropped one batch after an error: ", ex.what());
      }
    }
    batches.clear();
    g_busy_tasks.fetch_sub(1);
    // Once the exit drain has begun the pause no longer waits: a task that
    // found nothing to send is done, instead of spinning until the exit.
    if (g_draining.load() && !took_any) break;
  }
}

void StartSaasConnectors(const SaasConnectorSettings& saas) {
  if (ControllerMode == ControllerModeType::DebugMirrored) {
    LError(nullptr, "Saas connector NOT started in debugging mode");
    return;
  }
  PopulateSaasConnectorLimit();
  g_saas = ConfigureSaasConnector(saas);
  t_queue* q = SaasConnectorQueue();
  if (!q) return;
  for (int64_t i = 0; i < Env.SaasConnectorLimit; ++i)
    std::thread([q, i] { RunConnectorTask(g_saas, *q, static_cast<int>(i), nullptr); }).detach();
}

void StartLoggingConnectors(const LogConnectorSettings& settings) {
  bool enabled = false;
  g_log = ConfigureLogConnector(settings, &enabled);
  if (!enabled) return;
  PopulateLogConnectorLimit();
  t_queue* q = LogConnectorQueue();
  if (!q) return;
  for (int64_t i = 0; i < Env.LogConnectorLimit; ++i)
    std::thread([q, i] { RunConnectorTask(g_log, *q, static_cast<int>(i), nullptr); }).detach();
}

int ConnectorTasksBusy() { return g_busy_tasks.load(); }

bool DrainConnectorsForExit(std::chrono::milliseconds limit) {
  {
    std::lock_guard g(g_drain_mu);
    g_draining.store(true);
  }
  g_drain_cv.notify_all();
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto empty = [] {
    t_queue* s = SaasConnectorQueue();
    t_queue* l = LogConnectorQueue();
    bool saas_drained = !s || ControllerMode == ControllerModeType::DebugMirrored || s->MsgCount() == 0;
    bool log_drained = !l || !Env.LoggingEndPointEnabled || l->MsgCount() == 0;
    return saas_drained && log_drained && g_busy_tasks.load() == 0;
  };
  // Give tasks that are mid-sleep a moment to wake and take their share.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (std::chrono::steady_clock::now() < deadline) {
    if (empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return empty();
}

}  // namespace dorrik
