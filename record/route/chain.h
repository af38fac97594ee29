// Handlers, handler wrappers and the nested-router interface of the route
// tree. The tree stores a handler per method and pattern; its users pass
// one shared handler that does nothing and read only the entries. Nothing
// in the daemon composes middlewares or implements Routes; they are kept
// small so that the tree's entry type stays a handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorrik::route {

struct Context;
class Routes;

using Handler = std::function<void()>;
using Middleware = std::function<Handler(Handler)>;

// A handler with its wrappers applied: the first wrapper is the outermost.
struct ChainHandler {
  std::vector<Middleware> Middlewares;
  route::Handler Endpoint;
  route::Handler chain;

  void ServeHTTP() const {
    if (chain) chain();
  }
};

class Middlewares : public std::vector<Middleware> {
 public:
  using std::vector<Middleware>::vector;
  ChainHandler Handler(route::Handler h) const;
  ChainHandler HandlerFunc(std::function<void()> f) const { return Handler(route::Handler(std::move(f))); }
};

// The last wrapper is applied to `endpoint` first, each earlier one to the
// result; no wrappers give `endpoint` itself.
route::Handler chain(const std::vector<Middleware>& middlewares, route::Handler endpoint);

struct Route {
  std::string Pattern;
  std::map<std::string, route::Handler, std::less<>> Handlers;
  std::shared_ptr<route::Routes> SubRoutes;
};

// A nested router. (The accessors carry a Get prefix: a C++ member cannot
// share its class's name.)
class Routes {
 public:
  virtual ~Routes() = default;
  virtual std::vector<Route> GetRoutes() const = 0;
  virtual route::Middlewares GetMiddlewares() const = 0;
  virtual bool Match(Context& ctx, std::string_view method, std::string_view path) const = 0;
};

}  // namespace dorrik::route
