// The route tree of API path patterns.
//
// A radix tree that maps patterns such as "/api/addresss/{addresss-id}" to
// one entry per HTTP method, and tells for a request path which pattern it
// belongs to and what the values of the pattern's parameters are.
//
// Pattern syntax, matched from the first byte of the path:
//   static text      any bytes but "{" and "*"; matches itself
//   {name}           a run of bytes, possibly empty, without "/", up to the
//                    byte that follows the "}" in the pattern ("/" at the end)
//   {name:expr}      a non-empty run up to that byte that the RE2 expression
//                    matches as a whole ("^" and "$" are added); braces nest,
//                    so "{id:[0-9]{3}}" works; "{name:}" matches any run
//   *                the rest of the path, "/" included; only where no "{"
//                    follows in the pattern (before a "{" it is static text)
// A "{" without its closing "}" is logged and the rest of the pattern is
// static text.
//
// Lifecycle: one thread builds a tree (InsertRoute) during a policy update
// and publishes it, typically as std::shared_ptr<const node>; from then on
// any number of threads look paths up (FindRoute, const) with a Context of
// their own. Expressions are compiled at insertion.
//
//   route::node root;
//   if (auto err = route::ValidateUriPattern(p)) { log; skip }
//   root.InsertRoute(route::mGET, p, handler);
//   route::Context ctx;
//   auto found = root.FindRoute(ctx, route::mGET, "/api/addresss/10000");
//   // found.Endpoints->at(mGET).pattern, .paramKeys[i] pairs with
//   // ctx.URLParams.Values[i]
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/route/chain.h"
#include "record/route/context.h"

namespace re2 {
class RE2;
}

namespace dorrik::route {

// Method bits. mSTUB marks an entry that holds only a handler; mALL is the
// nine methods together.
using methodTyp = uint32_t;
inline constexpr methodTyp mSTUB = 1;
inline constexpr methodTyp mCONNECT = 2;
inline constexpr methodTyp mDELETE = 4;
inline constexpr methodTyp mGET = 8;
inline constexpr methodTyp mHEAD = 16;
inline constexpr methodTyp mOPTIONS = 32;
inline constexpr methodTyp mPATCH = 64;
inline constexpr methodTyp mPOST = 128;
inline constexpr methodTyp mPUT = 256;
inline constexpr methodTyp mTRACE = 512;
inline constexpr methodTyp mALL = 1022;

// The method-name table: upper-case method text, exactly as a record holds
// it, to its bit. A method missing from it is unknown to the callers.
class MethodBitsTable {
 public:
  struct Entry {
    std::string_view name;
    methodTyp bits;
  };
  static constexpr std::array<Entry, 9> kEntries{{{"CONNECT", mCONNECT},
                                                  {"DELETE", mDELETE},
                                                  {"GET", mGET},
                                                  {"HEAD", mHEAD},
                                                  {"OPTIONS", mOPTIONS},
                                                  {"PATCH", mPATCH},
                                                  {"POST", mPOST},
                                                  {"PUT", mPUT},
                                                  {"TRACE", mTRACE}}};

  constexpr std::optional<methodTyp> Lookup(std::string_view method) const {
    for (const Entry& e : kEntries) {
      if (e.name == method) return e.bits;
    }
    return std::nullopt;
  }
  constexpr bool contains(std::string_view method) const { return Lookup(method).has_value(); }
  constexpr auto begin() const { return kEntries.begin(); }
  constexpr auto end() const { return kEntries.end(); }
};
inline constexpr MethodBitsTable routeMethodBits{};

enum nodeTyp : uint8_t {
  ntStatic = 0,    // /home
  ntRegexp = 1,    // /{id:[0-9]+}
  ntParam = 2,     // /{user}
  ntCatchAll = 3,  // /api/v1/*
};

// One pattern's entry for one method. An entry counts as present only when
// its handler is set.
struct endpoint {
  Handler handler;
  std::string pattern;                 // the whole pattern as inserted
  std::vector<std::string> paramKeys;  // its parameter names, "*" for a catch-all
};

// Method bits to entry. Value() creates an empty entry when there is none.
class endpoints : public std::map<methodTyp, endpoint> {
 public:
  endpoint& Value(methodTyp method) { return (*this)[method]; }
  // The entry of `method`, or null.
  const endpoint* Find(methodTyp method) const {
    auto it = find(method);
    return it == end() ? nullptr : &it->second;
  }
};

class node;
using nodes = std::vector<std::unique_ptr<node>>;

// What a lookup found: the node, its entries and the method's handler, or
// three nulls. The pointers stay valid while the tree lives.
struct FoundRoute {
  const node* Node = nullptr;
  const route::endpoints* Endpoints = nullptr;
  const Handler* handler = nullptr;
};

class node {
 public:
  node();
  ~node();
  node(const node&) = delete;
  node& operator=(const node&) = delete;

  // Adds `pattern` for the method bits and returns the node holding the
  // entry. A pattern whose expression does not compile is refused with the
  // error of ValidateUriPattern (null returned, `error` filled when given)
  // and the tree is left unchanged. The same pattern again for the same
  // method replaces the entry.
  node* InsertRoute(methodTyp method, std::string_view pattern, Handler handler,
                    std::string* error = nullptr);

  // Looks `path` up for the method. `ctx` must be fresh or reset. Static
  // text beats a parameter at the same position; a path that ends on a
  // leaf without an entry for the method sets ctx.methodNotAllowed.
  FoundRoute FindRoute(Context& ctx, methodTyp method, std::string_view path) const;

  bool isLeaf() const { return endpoints != nullptr; }

  nodeTyp typ = ntStatic;
  unsigned char label = 0;  // first byte as seen from the parent
  unsigned char tail = 0;   // the byte that ends a parameter's value
  // Static: the text consumed; regular expression: the anchored
  // expression; parameter and catch-all: the pattern text from here on.
  std::string prefix;
  std::unique_ptr<re2::RE2> rex;
  std::unique_ptr<route::endpoints> endpoints;  // leaves only
  std::shared_ptr<route::Routes> subroutes;     // never set
  std::array<nodes, 4> children;                // one list per node kind

 private:
  friend struct TreeBuilder;
  const node* findRoute(Context& ctx, methodTyp method, std::string_view path) const;
};

// Null when every expression of the pattern compiles; else
// "invalid regexp pattern '<anchored expression>' in route param: <error>".
std::optional<std::string> ValidateUriPattern(std::string_view pattern);

// Appends a text dump of the subtree of `n` to `buf`, one line per node;
// call it on a root with parent 0, number 0 and label 0. Always false (the
// stop flag of the walk).
bool debugPrintTree(int parent, int i, const node& n, unsigned char label, std::string& buf);

// The parameter names of a pattern in order ("*" for a catch-all). A
// repeated name ends the list there: logged and counted in
// DuplicateParams of the API inferencer statistics.
std::vector<std::string> patParamKeys(std::string_view pattern);

}  // namespace dorrik::route
