/*
 * Fills the start-up slots of the Envoy and nginx downstream handlers and the Envoy access log
 * server, each with a function that copies its settings from Env when the start-up calls it.
 */
#include "core/settings/env.h"
#include "intake/envoy/envoy_accesslog_handler.h"
#include "intake/envoy/envoy_downstream_handler.h"
#include "intake/nginx/nginx_downstream_handler.h"
#include "main/wiring.h"

namespace dorrik {

void WireInline(StartupSeams& seams) {
  // These run after the settings are read: the options are taken then.
  seams.init_envoy_downstream = [] {
    EnvoyDownstreamOptions o;
    o.port = Env.ExtAuthzHttpServicePort;
    o.http2_disabled = Env.DisableHttp2Listeners;
    o.tls = Env.PluginTLSEnabled;
    o.tls_client_auth = Env.PluginTLSClientAuthEnabled;
    init_envoy_downstream(o);
  };
  seams.init_nginx_downstream = [] {
    NginxDownstreamOptions o;
    o.port = Env.ExtAuthzNginxHttpServicePort;
    o.uri = Env.ExtAuthzNginxHttpServiceUri;
    o.disable_default_uri = Env.ExtAuthzNginxDisableDefaultUri;
    o.tls = Env.PluginTLSEnabled;
    o.tls_client_auth = Env.PluginTLSClientAuthEnabled;
    init_nginx_downstream(o);
  };
  // The TLS switch is shared with the two downstream handlers, but the client authentication
  // setting is not passed on here.
  seams.init_envoy_access_log_upstream = [] {
    AccessLogServerOptions o;
    o.port = Env.GrpcLogServerPort;
    o.tls = Env.PluginTLSEnabled;
    init_envoy_access_log_upstream(o);
  };
}

}  // namespace dorrik
