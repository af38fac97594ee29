/*
 * Turns the raw, optional settings of the two connectors into the configuration their tasks run
 * with. ConfigureSaasConnector and ConfigureLogConnector resolve defaults, check the numbers and
 * build the destination URLs; ConnectorClientOptions later takes the proxy, TLS and time-out
 * choices from that result for one URL. Nothing is kept between calls, but the URLs depend on the
 * global ControllerMode, which must have its final value before either Configure function runs.
 * Bad numbers are logged and replaced, so configuration goes on with a usable value.
 */
#include "pipeline/upload/connector_config.h"

#include <charconv>

#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/run_mode.h"

namespace dorrik {
namespace {

// Only an absent value gives `def`; a present but empty one is returned as it is. The result is a
// reference, and the default `def` is a temporary that lives until the end of the calling
// expression, so callers copy the result or use it at once.
const std::string& TextOr(const std::optional<std::string>& v, const std::string& def = {}) { return v ? *v : def; }

// Accepts a text only when all of it is one decimal number. `*out` is written only on success, so
// a caller's value survives a failure.
bool ParseInt(const std::string& s, int64_t* out, std::string* err) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code catches a text without leading digits and a number too large for 64 bits; the
  // end pointer catches trailing text. So "5" passes, while "5s", " 5", "+5" and "" are refused.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
    *err = "parsing \"" + s + "\": invalid syntax";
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

// Other spellings such as "TRUE", "1" or "true " count as false, so a mistyped skip-verify flag
// leaves certificate checks on.
bool ExactTrue(const std::string& v) { return v == "true" || v == "True"; }

// A connector's pause before each drain, in seconds: at least 1, since a
// task that pauses for nothing finds the queue empty and asks again at
// once, taking a whole processor while the daemon idles.
int64_t PauseSetting(int64_t value, const char* instance, const char* name) {
  if (value >= 1) return value;
  LError(nullptr, instance, " Connector: ", name, " val: ", value, " would keep the connector tasks spinning, 1 is used");
  return 1;
}

// The host of a proxy setting, with its port: what the proxy lines show of
// it, never its user information. A text without a scheme starts with its
// host.
std::string ProxyHost(std::string_view proxy) {
  size_t start = 0;
  const size_t scheme_end = proxy.find("://");
  if (scheme_end != std::string_view::npos && scheme_end < proxy.find_first_of("/?#")) start = scheme_end + 3;
  std::string_view authority = proxy.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' is the one that counts: "u:p@q@proxy" gives "proxy".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

}  // namespace

// Later occurrences stay as they are, and a text without `what` is left unchanged.
void ReplaceFirst(std::string& s, std::string_view what, std::string_view with) {
  auto p = s.find(what);
  if (p != std::string::npos) s.replace(p, what.size(), with);
}

std::string FillOrgAndDomain(std::string url, const std::string& org, const std::string& domain) {
  ReplaceFirst(url, "<org-id>", org);
  ReplaceFirst(url, "<app-domain>", domain);
  return url;
}

// For the cloud destination a default applies only when a setting is absent; an empty host, port
// or path is used as given. The relay part differs: there an empty path counts as absent too.
LogConnectorType ConfigureSaasConnector(const SaasConnectorSettings& s) {
  LogConnectorType c;
  c.RunContext = RunContextType::RunContextSaas;
  // A pointer, so copies of the returned configuration all refer to the same statistics object.
  c.ConnectorStats = &SaasStats;
  c.Common = s.common;
  auto& f = c.Config;
  f.InstanceName = "SAAS";
  f.ChannelStartMsg = "SAAS CONNECTOR STARTED";
  f.ChannelUpdateMsg = "SAAS CONNECTOR HEALTHY";
  // ConnectorClientOptions uses the proxy names only in its log text; the proxy values themselves
  // come from `Proxy`.
  f.HTTPProxyEnvName = "HTTP_PROXY";
  f.HTTPSProxyEnvName = "HTTPS_PROXY";
  f.HTTPSInsecureSkipVerifyEnvName = "HTTPS_INSECURE_SKIP_VERIFY";
  f.ProxyInsecureSkipVerifyEnvName = "PROXY_INSECURE_SKIP_VERIFY";
  f.MinMessagesinBatch = s.common.min_batched_saas_msg;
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
  // In HAR runner mode the placeholders stay in the log-upload URL; the statistics URL below is
  // filled in every mode.
  if (ControllerMode != ControllerModeType::HarRunner)
    f.APILogsServerURL = FillOrgAndDomain(f.APILogsServerURL, s.common.tenant_id, s.common.app_domain);
  // Replaces the whole log-upload URL, host included, and fills the placeholders in every mode.
  // Statistics still go to `base`.
  if (const auto& dbg = s.debug_url) {
    f.APILogsServerURL = FillOrgAndDomain(*dbg, s.common.tenant_id, s.common.app_domain);
    LInfo(nullptr, "DEBUG_SAAS_URL is defined, using it for APILogsServerURL: ", MaskUrl(f.APILogsServerURL));
  }
  f.APIStatsServerURL = FillOrgAndDomain(base + stats_api, s.common.tenant_id, s.common.app_domain);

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
  // Two checks in a row: "abc" is refused by ReadIntSetting, which keeps 1, while "0" parses well
  // and is then raised to 1 by PauseSetting. Each case logs an error; an absent setting gives 1
  // silently.
  f.ConnectorSleep = PauseSetting(
      ReadIntSetting(s.sleep_time_sec, "SAAS_CONNECTOR_SLEEP_TIME_SEC", 1, "SAAS Connector: Bad value in "), "SAAS",
      "SAAS_CONNECTOR_SLEEP_TIME_SEC");
  // In seconds and without a lower bound: ConnectorClientOptions reads 0 or less as no time-out.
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
    // A lower-case "https" anywhere in the text selects TLS; an absent setting or any other text
    // keeps http.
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
    // The eBPF flag changes the sensor name of the statistics URL only; the heartbeat always
    // reports "sniffer". The query is appended with '?', so a configured URI must not bring a
    // query of its own.
    f.RemoteControllerStatsURL = rbase + stats_uri + "?sensor=" + (ExactTrue(ebpf) ? "ebpfsensor" : "sniffer");
    f.RemoteControllerHBURL = rbase + hb_uri + "?sensor=sniffer";
    LError(nullptr, "Controller running in relay: remote controller at:", MaskUrl(f.RemoteControllerURL));
    LError(nullptr, "Relay Stats URI: ", MaskUrl(f.RemoteControllerStatsURL));
    LError(nullptr, "HB Stats URI: ", MaskUrl(f.RemoteControllerHBURL));
  }
  return c;
}

// `enabled` must not be null, as it is written on both paths. When it comes back false, the result
// has no URL, time-out or pause filled in, so the caller must check it before starting tasks.
LogConnectorType ConfigureLogConnector(const LogConnectorSettings& s, bool* enabled) {
  LogConnectorType c;
  c.RunContext = RunContextType::RunContextLogging;
  c.ConnectorStats = &LogStats;
  c.Common = s.common;
  auto& f = c.Config;
  f.InstanceName = "LOG";
  f.ChannelStartMsg = "LOG CONNECTOR STARTED";
  f.ChannelUpdateMsg = "LOG CONNECTOR HEALTHY";
  f.HTTPProxyEnvName = "LOG_HTTP_PROXY";
  f.HTTPSProxyEnvName = "LOG_HTTPS_PROXY";
  f.HTTPSInsecureSkipVerifyEnvName = "LOG_HTTPS_INSECURE_SKIP_VERIFY";
  f.ProxyInsecureSkipVerifyEnvName = "LOG_PROXY_INSECURE_SKIP_VERIFY";
  f.MinMessagesinBatch = s.min_batched_msg;
  f.SendFailRetrySleepSec = 2;
  f.Proxy = s.proxy;
  const auto& url = s.url;
  // An empty URL means the same as none: the logging connector stays off.
  if (!url || url->empty()) {
    LError(nullptr, "LOGGING URL not specific, not starting logging connectors");
    *enabled = false;
    return c;
  }
  *enabled = true;
  if (ControllerMode != ControllerModeType::HarRunner) {
    f.APILogsServerURL = FillOrgAndDomain(*url, s.common.tenant_id, s.common.app_domain);
  } else {
    // The HAR job fills the placeholders per batch.
    f.APILogsServerURL = *url;
  }
  // A text that is not a number is refused with an error line and the
  // default kept: read as 0 it would silently mean no time-out (a silent
  // peer holds a task for ever) or no pause (a spinning task).
  f.QueryTimeout = ReadIntSetting(s.response_query_timeout, "LOG_RESPONSE_QUERY_TIMEOUT", 5, "LOG Connector: Bad value in ");
  f.ConnectorSleep = PauseSetting(
      ReadIntSetting(s.sleep_time_sec, "LOG_CONNECTOR_SLEEP_TIME_SEC", 1, "LOG Connector: Bad value in "), "LOG",
      "LOG_CONNECTOR_SLEEP_TIME_SEC");
  // Unlike the cloud connector there is no fallback key: absent settings leave the name and value
  // empty.
  f.APIKeyName = TextOr(s.api_key_name);
  f.APIKeyValue = TextOr(s.api_key_value);
  LInfo(nullptr, "connector_sleep_time_sec: ", f.ConnectorSleep);
  return c;
}

// The HTTPS proxy setting is tried first and the HTTP one only when that yields no proxy, whatever
// the scheme of `url`; the URL itself decides only whether the skip flag applies.
http::ClientOptions ConnectorClientOptions(const LogConnectorType& c, const std::string& url) {
  const auto& f = c.Config;
  // Sets `skip` before looking at the proxy, so the HTTPS flag counts for direct connections too.
  // Both outputs are rewritten on each call, so the second call leaves nothing of the first.
  auto proxy_info = [&](const std::optional<std::string>& v, std::string* proxy, bool* skip) {
    *skip = ExactTrue(TextOr(f.Proxy.https_insecure_skip_verify));
    if (*skip) LError(nullptr, "Skipping insecure verification, this is NOT RECOMMENDED");
    proxy->clear();
    if (!v) return;
    // A proxy needs a scheme or a port to be accepted: "proxy.local" is refused and leaves no
    // proxy, "proxy.local:3128" is kept. An empty text passes but also means no proxy.
    if (!v->empty() && v->find("://") == std::string::npos && v->find(':') == std::string::npos) {
      LError(nullptr, "Invalid proxy string: err {}", *v);
      return;
    }
    *proxy = *v;
    // When set, the proxy's own flag overrides the HTTPS one in both directions: with the HTTPS
    // flag "true" and this one "false", certificates are still verified.
    if (const auto& p = f.Proxy.proxy_insecure_skip_verify) *skip = ExactTrue(*p);
  };
  std::string proxy;
  bool skip = false;
  proxy_info(f.Proxy.https_proxy, &proxy, &skip);
  if (!proxy.empty()) {
    LError(nullptr, "HTTPS_PROXY config present:", ProxyHost(proxy), " insecureskipverify:", skip);
  } else {
    LError(nullptr, f.HTTPSProxyEnvName, " not configured checking for ", f.HTTPProxyEnvName);
    proxy_info(f.Proxy.http_proxy, &proxy, &skip);
    if (!proxy.empty()) LError(nullptr, "HTTP_PROXY config present:", ProxyHost(proxy), " insecureskipverify:", skip);
  }
  http::ClientOptions o;
  o.proxy = proxy;  // only the connector's own variables, never the process-wide ones
  // Compares the first five characters, case included; for any other URL verification stays on
  // even when the skip flag is set.
  if (url.compare(0, 5, "https") == 0) {
    LTrace(nullptr, f.InstanceName, ": Creating https client");
    o.verify_tls = !skip;
  } else {
    LTrace(nullptr, f.InstanceName, ": Creating http client");
    o.verify_tls = true;
  }
  o.connect_timeout = std::chrono::seconds(10);
  // 0 (or less) is no time-out, as configured; keep-alive probes still
  // fail a send whose peer went away without closing the connection.
  o.timeout = f.QueryTimeout > 0 ? std::chrono::milliseconds(f.QueryTimeout * 1000) : std::chrono::milliseconds(0);
  o.tcp_keepalive = true;
  return o;
}

}  // namespace dorrik
