#include "core/settings/env.h"
#include "intake/envoy/envoy_accesslog_handler.h"
#include "intake/envoy/envoy_downstream_handler.h"
#include "intake/nginx/nginx_downstream_handler.h"
#include "main/wiring.h"

namespace dorrik {

void WireInline(StartupSeams& seams) {
  seams.init_envoy_downstream = init_envoy_downstream;
  seams.init_nginx_downstream = init_nginx_downstream;
  // Runs after the settings are read: the options are taken then.
  seams.init_envoy_access_log_upstream = [] {
    AccessLogServerOptions o;
    o.port = Env.GrpcLogServerPort;
    o.tls = Env.PluginTLSEnabled;
    init_envoy_access_log_upstream(o);
  };
}

}  // namespace dorrik
