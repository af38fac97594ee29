#include "intake/kong/kong_downstream_handler.h"
#include "intake/workers/log_worker_pool.h"
#include "main/wiring.h"

namespace dorrik {

void WireIntake(StartupSeams& seams) {
  seams.startLogProcessorWorkerPool = startLogProcessorWorkerPool;
  seams.init_kong_downstream = init_kong_downstream;
}

}  // namespace dorrik
