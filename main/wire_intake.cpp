#include "commands/command_table.h"
#include "commands/reply.h"
#include "intake/kong/kong_downstream_handler.h"
#include "intake/workers/log_worker_pool.h"
#include "main/wiring.h"

namespace dorrik {

void WireIntake(StartupSeams& seams) {
  seams.startLogProcessorWorkerPool = startLogProcessorWorkerPool;
  seams.init_kong_downstream = init_kong_downstream;
  // At exit the queued logs become records first, then the connectors drain.
  auto previous = seams.beforeExit;
  seams.beforeExit = [previous] {
    WaitLogWorkersIdle(std::chrono::seconds(2));
    if (previous) previous();
  };
  commands::RegisterCommand("dp-workerqueuenumber", [](const http::Request& rq, http::Response& rs) {
    std::string ip = commands::restAPIGetArg(rq, "ipaddr");
    commands::ReplyJson(rs, 200,
                        "{\"worker_queue_number\":" + std::to_string(hashStringToWorker(ip, LogWorkerCount())) + "}");
  });
}

}  // namespace dorrik
