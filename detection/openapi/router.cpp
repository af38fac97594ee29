/*
 * Turns the path templates of a document into a tree with one level for each segment, then walks
 * it to find the operation for a URL. Build fills the server list and the tree once and fails on a
 * template it cannot represent. Find splits the URL, tries the servers in order and lets Match
 * search the tree below each base path that fits. Match writes parameters into the caller's Route
 * as it descends and takes them back when a branch fails. Literal text is stored in lower case and
 * compared without case, while parameter values keep the URL's spelling.
 */
#include "detection/openapi/router.h"

#include "core/settings/parse.h"

namespace dorrik::openapi {

// The point reached after some segments of a path. Templates that begin alike share nodes, so
// "/pets" and "/pets/{petId}" both pass through the node for "pets".
struct Router::Node {
  struct Templated {
    std::string prefix, suffix, name;
    std::unique_ptr<Node> node;
  };
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  // Kept in descending order of prefix plus suffix length, because Match takes the first branch
  // that leads to an operation.
  std::vector<Templated> templated;
  // Null when no template ends here. Points into the document, which doc_ keeps alive.
  const PathItem* item = nullptr;
};

namespace {

// Host without port: "Api.Example.com:80" -> "api.example.com", "[::1]:80" -> "::1".
std::string_view HostOnly(std::string_view authority) {
  // Drops user information first; otherwise the colon in "user:pw@host" would be taken for the
  // start of the port.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 address has colons of its own, so the brackets mark its end and not the first colon.
  // Without a closing bracket the rest is taken whole.
  if (!authority.empty() && authority[0] == '[') {
    size_t end = authority.find(']');
    return end == std::string_view::npos ? authority.substr(1) : authority.substr(1, end - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

const std::string_view* Route::Param(std::string_view name) const {
  // Stops at param_count, since entries beyond it may be left over from branches that Match gave
  // up.
  for (size_t i = 0; i < param_count; ++i)
    if (params[i].name == name) return &params[i].value;
  return nullptr;
}

void SplitServerUrl(std::string_view url, std::string* host, std::string* base) {
  host->clear();
  std::string_view path = url;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    size_t slash = rest.find('/');
    *host = settings::ToLower(HostOnly(rest.substr(0, slash)));
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (!url.empty() && url[0] != '/') {
    // "api.example.com:8080/v1": a host without scheme.
    size_t slash = url.find('/');
    *host = settings::ToLower(HostOnly(url.substr(0, slash)));
    path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  *base = std::string(path);
}

Router::Router() = default;
Router::~Router() = default;

std::unique_ptr<Router> Router::Build(std::shared_ptr<const Document> doc, std::string* error, bool any_host) {
  std::unique_ptr<Router> r(new Router());
  r->root_ = std::make_unique<Node>();
  // Becomes true once some entry has neither host nor base, so that `any_host` does not add a
  // second one for the document's root.
  bool root = false;
  for (const Server& s : doc->servers) {
    ServerEntry e;
    SplitServerUrl(s.url, &e.host, &e.base);
    if (any_host) e.host.clear();
    root = root || (e.host.empty() && e.base.empty());
    r->servers_.push_back(std::move(e));
  }
  if (r->servers_.empty() || (any_host && !root)) r->servers_.push_back(ServerEntry{});

  for (const PathItem& item : doc->paths) {
    std::string_view t = item.path;
    if (t.empty() || t[0] != '/') {
      *error = "path \"" + item.path + "\" must begin with /";
      return nullptr;
    }
    Node* node = r->root_.get();
    size_t params = 0;
    // Without its leading slash the template "/" leaves one empty segment, stored as the literal
    // "". Find passes "/" for an empty path so that it meets this node.
    std::string_view rest = t.substr(1);
    for (;;) {
      size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      size_t open = seg.find('{');
      if (open == std::string_view::npos) {
        if (seg.find('}') != std::string_view::npos) {
          *error = "path \"" + item.path + "\" has an unmatched brace";
          return nullptr;
        }
        std::string lit = settings::ToLower(seg);
        Node* next = nullptr;
        for (auto& [l, n] : node->literals)
          if (l == lit) next = n.get();
        if (!next) next = node->literals.emplace_back(std::move(lit), std::make_unique<Node>()).second.get();
        node = next;
      } else {
        size_t close = seg.find('}', open);
        // Refuses a missing close, a brace inside the name, a second template after the first and
        // an empty name. When no further "{" exists, find answers npos, which is never below
        // `close`.
        if (close == std::string_view::npos || seg.find('{', open + 1) < close ||
            seg.find_first_of("{}", close + 1) != std::string_view::npos || close == open + 1) {
          *error = "path \"" + item.path + "\" has a segment with an unsupported template";
          return nullptr;
        }
        // Match writes into the fixed array of Route without a bounds check; this limit is what
        // keeps its index in range.
        if (++params > kMaxRouteParams) {
          *error = "path \"" + item.path + "\" has too many parameters";
          return nullptr;
        }
        std::string prefix = settings::ToLower(seg.substr(0, open));
        std::string suffix = settings::ToLower(seg.substr(close + 1));
        std::string name(seg.substr(open + 1, close - open - 1));
        Node* next = nullptr;
        // The name is part of the comparison: "/a/{x}/b" and "/a/{y}/c" get separate nodes, so
        // each route reports the name its own template uses.
        for (auto& tc : node->templated)
          if (tc.prefix == prefix && tc.suffix == suffix && tc.name == name) next = tc.node.get();
        if (!next) {
          // More literal text is more specific: "{id}.json" before "{id}".
          size_t fixed = prefix.size() + suffix.size();
          // With >= a new entry goes behind those of equal length, so ties keep document order.
          // "{id}.json" has 5 fixed characters and lands before "{id}" with 0.
          auto at = node->templated.begin();
          while (at != node->templated.end() && at->prefix.size() + at->suffix.size() >= fixed) ++at;
          at = node->templated.insert(
              at, Node::Templated{std::move(prefix), std::move(suffix), std::move(name), std::make_unique<Node>()});
          next = at->node.get();
        }
        node = next;
      }
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    // Literals were lowered above, so "/Pets" and "/pets" end at the same node and count as
    // defined twice.
    if (node->item) {
      *error = "path \"" + item.path + "\" is defined twice";
      return nullptr;
    }
    node->item = &item;
  }
  // Moved only after the loop, which still reads the paths through `doc`.
  r->doc_ = std::move(doc);
  return r;
}

// Searches depth first. `rest` is either empty or starts with "/", and a null answer sends the
// caller on to its next branch.
const PathItem* Router::Match(const Node& node, std::string_view rest, Route* route, int method,
                              bool* path_seen) const {
  if (rest.empty()) {
    if (!node.item) return nullptr;
    // A path without this method does not end the search: if "/pets/mine" has only GET, a DELETE
    // can still reach "/pets/{id}". `path_seen` records that the path itself exists. An unknown
    // method comes as a negative index and must not be used on the array.
    if (method >= 0 && node.item->operations[method]) return node.item;
    *path_seen = true;
    return nullptr;
  }
  // rest starts with '/'
  std::string_view after = rest.substr(1);
  size_t slash = after.find('/');
  std::string_view seg = after.substr(0, slash);
  std::string_view next = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  for (const auto& [lit, child] : node.literals) {
    if (!settings::EqualsIgnoreCase(lit, seg)) continue;
    if (const PathItem* found = Match(*child, next, route, method, path_seen)) return found;
  }
  for (const auto& tc : node.templated) {
    // With <= the value has at least one character: ".json" has 5 characters and cannot match
    // "{id}.json". It also keeps the two substr calls below in range.
    if (seg.size() <= tc.prefix.size() + tc.suffix.size()) continue;
    if (!settings::EqualsIgnoreCase(tc.prefix, seg.substr(0, tc.prefix.size())) ||
        !settings::EqualsIgnoreCase(tc.suffix, seg.substr(seg.size() - tc.suffix.size())))
      continue;
    size_t mark = route->param_count;
    // For "7.json" and the suffix ".json" the length is 6 - 0 - 5 = 1, which leaves "7". The name
    // refers to the router's own string, so a Route must not outlive its router.
    route->params[mark] = {tc.name, seg.substr(tc.prefix.size(), seg.size() - tc.prefix.size() - tc.suffix.size())};
    route->param_count = mark + 1;
    if (const PathItem* found = Match(*tc.node, next, route, method, path_seen)) return found;
    // Takes the parameter back, so a failed branch leaves nothing for the next one.
    route->param_count = mark;
  }
  return nullptr;
}

const char* Router::Find(std::string_view method, std::string_view url, Route* route) const {
  std::string_view host;
  bool has_host = false;
  std::string_view rest = url;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos && url.find('/') > scheme) {
    rest = url.substr(scheme + 3);
    size_t end = rest.find_first_of("/?#");
    host = HostOnly(rest.substr(0, end));
    has_host = true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, q);
  std::string_view query;
  // If "#" comes first, what follows is a fragment and the query stays empty, even when it
  // contains a "?".
  if (q != std::string_view::npos && rest[q] == '?') {
    query = rest.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  route->path = path;
  route->query = query;
  int m = MethodIndex(method);
  bool path_seen = false;
  for (const ServerEntry& s : servers_) {
    // A URL without host matches only servers that name no host.
    if (!s.host.empty() && (!has_host || !settings::EqualsIgnoreCase(s.host, host))) continue;
    if (path.size() < s.base.size() || !settings::EqualsIgnoreCase(s.base, path.substr(0, s.base.size()))) continue;
    std::string_view sub = path.substr(s.base.size());
    // The base must end at a segment border: "/v1" is a prefix of "/v10/pets", but the rest
    // "0/pets" shows that it is another path.
    if (!sub.empty() && sub[0] != '/') continue;
    if (sub.empty()) sub = "/";
    route->param_count = 0;
    if (const PathItem* item = Match(*root_, sub, route, m, &path_seen)) {
      // Match answers an item only when m is not negative and the item has that operation, so the
      // index is valid and the result is not null.
      route->operation = item->operations[m];
      return nullptr;
    }
  }
  // Clears what an earlier Find may have left in a reused Route.
  route->operation = nullptr;
  route->param_count = 0;
  // `path_seen` is shared by the whole loop, so "method not allowed" is answered if the path
  // exists below at least one matching server.
  return path_seen ? kMethodNotAllowed : kNoMatchingOperation;
}

}  // namespace dorrik::openapi
