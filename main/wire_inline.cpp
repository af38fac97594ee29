#include "intake/envoy/envoy_downstream_handler.h"
#include "intake/nginx/nginx_downstream_handler.h"
#include "main/wiring.h"

namespace dorrik {

void WireInline(StartupSeams& seams) {
  seams.init_envoy_downstream = init_envoy_downstream;
  seams.init_nginx_downstream = init_nginx_downstream;
}

}  // namespace dorrik
