// Drives the command service in-process, the way one client request would:
// for tests of the command handlers.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "commands/rest_service.h"
#include "core/http/exchange.h"

namespace dorrik::commands {

// Hands one request to HandleRestRequest and waits for its answer. The
// caller registers the commands it needs first.
inline http::Response CallCommandForTest(std::string method, std::string path, std::string body = {}) {
  std::promise<http::Response> done;
  auto answer = done.get_future();
  {
    http::Request rq;
    rq.method = std::move(method);
    rq.path = path;
    rq.target = std::move(path);
    rq.body = std::move(body);
    auto ex = std::make_shared<http::Exchange>(std::move(rq),
                                               [&done](http::Response&& r) { done.set_value(std::move(r)); });
    HandleRestRequest(ex);
  }
  return answer.get();
}

}  // namespace dorrik::commands
