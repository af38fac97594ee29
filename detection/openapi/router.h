// Finds the operation of a document that a request URL and method name.
//
//   std::string err;
//   auto router = Router::Build(doc, &err);          // null on error
//   Route route;
//   if (const char* e = router->Find("GET", "http://api.example.com/v1/pets/7?x=1", &route)) {
//     // e is kNoMatchingOperation or kMethodNotAllowed
//   }
//   route.operation->path;    // "/pets/{petId}"
//   route.Param("petId");     // "7"
//
// Servers are matched first: by host (port, case and scheme ignored; a
// server without a host matches every host) and by base path (the server
// URL's path, compared without case). A document without servers has one
// server "/" for every host. Within the base path, path templates are
// matched segment by segment; literal segments are compared without case
// and are tried before templated ones ("/pets/mine" wins over
// "/pets/{id}"), and templated segments with more literal text before
// those with less ("{id}.json" before "{id}"); when a branch leads nowhere
// the next one is tried. A templated segment is one "{name}" with an
// optional literal text before and after it; its value is never empty.
//
// A router is immutable once built and safe to use from any number of
// threads at once. `Route` refers into the URL given to Find and into the
// document, which the router keeps alive.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detection/openapi/document.h"

namespace dorrik::openapi {

inline constexpr const char* kNoMatchingOperation = "no matching operation was found";
inline constexpr const char* kMethodNotAllowed = "method not allowed";

inline constexpr size_t kMaxRouteParams = 16;

struct PathParam {
  std::string_view name;
  std::string_view value;  // as it stands in the URL (still percent-encoded)
};

struct Route {
  const Operation* operation = nullptr;
  std::string_view path;   // the URL's path
  std::string_view query;  // the URL's query, without "?"
  std::array<PathParam, kMaxRouteParams> params{};
  size_t param_count = 0;

  // The raw value of the path parameter, or null when there is none.
  const std::string_view* Param(std::string_view name) const;
};

class Router {
 public:
  // With `any_host` the servers' hosts are not matched: their base paths
  // serve every host, and so does the document's root.
  static std::unique_ptr<Router> Build(std::shared_ptr<const Document> doc, std::string* error,
                                       bool any_host = false);
  ~Router();

  // Null when found (and `route` is filled), else the error text.
  const char* Find(std::string_view method, std::string_view url, Route* route) const;

  const Document& document() const { return *doc_; }

 private:
  struct Node;
  struct ServerEntry {
    std::string host;  // lower case, no port; empty: any host
    std::string base;  // no trailing "/"
  };

  Router();
  // Matches the rest of the path below `node`; answers the path item.
  const PathItem* Match(const Node& node, std::string_view rest, Route* route, int method, bool* path_seen) const;

  std::shared_ptr<const Document> doc_;
  std::vector<ServerEntry> servers_;
  std::unique_ptr<Node> root_;
};

// Splits "scheme://host:port/path" into the lower-cased host without port
// and the path without trailing "/". A URL that starts with "/" has no host.
void SplitServerUrl(std::string_view url, std::string* host, std::string* base);

}  // namespace dorrik::openapi
