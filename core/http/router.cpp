/*
 * Keeps routes in two maps, exact paths and paths ending in "/", and picks the one that answers a
 * request. Add writes under the exclusive lock; lookups go through FindRoute under the shared one.
 * Dispatch holds no lock while a handler runs, because Find returns its own reference to it, so a
 * handler may itself call Add.
 */
#include "core/http/router.h"

#include <algorithm>
#include <mutex>

#include "core/log/log.h"

namespace dorrik::http {

bool Router::Add(std::string method, std::string path, Handler handler, RouteOptions options) {
  if (path.empty()) {
    LError(nullptr, "HTTP: route refused, empty path");
    return false;
  }
  if (!handler) {
    LError(nullptr, "HTTP: route refused, no handler for ", path);
    return false;
  }
  std::unique_lock lock(mu_);
  auto& table = path.back() == '/' ? prefix_ : exact_;
  // A new entry starts with no routes, so the loop below cannot refuse it and no empty entry stays
  // behind; one would turn a 404 into a 405.
  auto& routes = table[path];
  for (const auto& r : routes) {
    if (r.method.empty() || method.empty() || r.method == method) {
      LError(nullptr, "HTTP: route refused, already registered: ", method.empty() ? "*" : method, " ",
             path);
      return false;
    }
  }
  routes.push_back(Route{std::move(method), std::make_shared<const Handler>(std::move(handler)), options});
  return true;
}

// The pointer leads into a vector that Add may reallocate, so it is good only under the caller's
// lock. A path match is final: when its methods do not fit, no shorter prefix is tried.
const Router::Route* Router::FindRoute(std::string_view method, std::string_view path, int* status) const {
  if (path.empty()) path = "/";
  const std::vector<Route>* routes = nullptr;
  if (auto it = exact_.find(path); it != exact_.end()) {
    routes = &it->second;
  } else {
    // Longest registered prefix: walk back over the path's "/" positions.
    std::string_view p = path;
    // "/a/b/c" tries "/a/b/", then "/a/", then "/"; cutting before the slash then leaves an empty
    // string, which ends the walk.
    while (!p.empty()) {
      size_t slash = p.rfind('/');
      if (slash == std::string_view::npos) break;
      std::string_view candidate = p.substr(0, slash + 1);
      if (auto pit = prefix_.find(candidate); pit != prefix_.end()) {
        routes = &pit->second;
        break;
      }
      p = p.substr(0, slash);
    }
  }
  if (!routes) {
    if (status) *status = 404;
    return nullptr;
  }
  for (const auto& r : *routes) {
    if (r.method.empty() || r.method == method) return &r;
  }
  if (status) *status = 405;
  return nullptr;
}

std::shared_ptr<const Handler> Router::Find(std::string_view method, std::string_view path,
                                            int* status) const {
  std::shared_lock lock(mu_);
  const Route* r = FindRoute(method, path, status);
  return r ? r->handler : nullptr;
}

bool Router::TakesPartialBody(std::string_view method, std::string_view path) const {
  std::shared_lock lock(mu_);
  int status = 0;
  const Route* r = FindRoute(method, path, &status);
  return r && r->options.partial_body;
}

void Router::Dispatch(const ExchangePtr& ex) const {
  int status = 404;
  auto handler = Find(ex->request().method, ex->request().path, &status);
  if (handler) {
    (*handler)(ex);
    return;
  }
  auto& rs = ex->response();
  if (status == 405) {
    rs.Set(405, "Method Not Allowed\n", "text/plain; charset=utf-8");
  } else {
    rs.Set(404, "404 page not found\n", "text/plain; charset=utf-8");
  }
}

// The trailing "/" keeps the two maps' keys apart, so no path is listed twice.
std::vector<std::string> Router::Paths() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, routes] : exact_) out.push_back(p);
  for (const auto& [p, routes] : prefix_) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

Router& SharedRouteTable() {
  static Router table;
  return table;
}

}  // namespace dorrik::http
