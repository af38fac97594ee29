// A table of routes: method and path to handler.
//
// A path matches exactly; a path that ends in "/" also matches every path
// below it, and the longest such match wins ("/" alone takes every path no
// other route matches). The query never takes part. A route with an empty
// method answers every method; a path whose routes do not cover the method
// answers 405, an unknown path 404.
//
// Routes may be added while listeners already serve the table. A second
// route for the same method and path (or any route for an empty path) is
// refused with an error line; the process goes on.
//
//   SharedRouteTable().Add("POST", "/kong", HandleKong);
//   SharedRouteTable().Add("", "/nginxlog/", HandleNginxLog);   // any method
//   SharedRouteTable().Add("", "/auth", HandleCheck, {.partial_body = true});
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/exchange.h"

namespace dorrik::http {

struct RouteOptions {
  // A body over the listener's cap reaches the handler cut to the cap
  // (Request::body_partial) instead of being answered 413: for checks that
  // must get a verdict whatever their size (server.h).
  bool partial_body = false;
};

class Router {
 public:
  // Answers false (and logs) when the route is refused.
  bool Add(std::string method, std::string path, Handler handler, RouteOptions options = {});

  // The handler for a request, or nullptr when none matches; `status` is
  // then 404 or 405.
  std::shared_ptr<const Handler> Find(std::string_view method, std::string_view path,
                                      int* status = nullptr) const;

  // Whether the route that takes this request was added with
  // `partial_body` (false when no route takes it).
  bool TakesPartialBody(std::string_view method, std::string_view path) const;

  // Finds and runs the handler, or answers 404/405 itself.
  void Dispatch(const ExchangePtr& ex) const;

  std::vector<std::string> Paths() const;  // sorted, for dumps and tests

 private:
  struct Route {
    std::string method;  // empty: any
    std::shared_ptr<const Handler> handler;
    RouteOptions options;
  };
  // The route for a request (under the shared lock), or nullptr with
  // `status` 404 or 405.
  const Route* FindRoute(std::string_view method, std::string_view path, int* status) const;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<Route>, std::less<>> exact_;
  std::map<std::string, std::vector<Route>, std::less<>> prefix_;  // paths ending in "/"
};

// The process-wide table that every intake HTTP listener without a handler
// of its own serves.
Router& SharedRouteTable();

}  // namespace dorrik::http
