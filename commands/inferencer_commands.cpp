/*
 * Checks the route tree against a fixed table of patterns and paths, and dumps what the session
 * module built from the policy. The self-test first inserts the table's valid patterns into a
 * private tree and then looks the paths up, so a lookup competes with the other patterns. The
 * dumps walk a list of applications and fetch each one's session object through a lookup function,
 * which lets a caller supply its own. Small handlers turn the results into replies.
 */
#include "commands/inferencer_commands.h"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "identity/session/session_config.h"
#include "record/route/tree.h"

namespace dorrik::commands {

namespace {

// The pattern of the last case holds an expression with a nested
// repetition ("**"), which does not compile.
constexpr char kGatewayPath[] = "/gateway-api/bulkuser/quorvelmix\"}body{zzz:expre/**/ssion(tgfi(9639))}";

// Some cases test precedence: /api/addresss/panathur also fits {addresss-id}, but the fixed
// pattern has to win. A repeated name, as in {param-1}/{param-1}, gives one key and two values,
// and a trailing ** reports its key as a single *.
constexpr InferencerCase kCases[] = {
    {"/api/addresss/10000", "/api/addresss/{addresss-id}", "addresss-id", "10000", true, false},
    {"/api/addresss", "/api/addresss", "", "", true, false},
    {"/api/addresss/panathur", "/api/addresss/panathur", "", "", true, false},
    {"/api/cards/abc", "/api/cards/{cards-id}", "cards-id", "abc", true, false},
    {"/api/deliverys/3333", "/api/deliverys/{deliverys-id}", "deliverys-id", "3333", true, false},
    {"/rest/track-order/1/param/2/3", "/rest/track-order/{track-order-id}/param/{param-1}/{param-2}",
     "track-order-id,param-1,param-2", "1,2,3", true, false},
    {"/rest/products/abcd-1234/reviews", "/rest/products/{products-id}/reviews", "products-id", "abcd-1234", true,
     false},
    {"/rest/products/abcd-1234/reviews/123", "/rest/products/{products-id}/reviews/{review-id}",
     "products-id,review-id", "abcd-1234,123", true, false},
    {"/rest/products/static", "/rest/products/static", "", "", true, false},
    {"/rest/products/static/reviews", "/rest/products/static/reviews", "", "", true, false},
    {"/rest/products/1/2", "/rest/products/{param-1}/{param-1}", "param-1", "1,2", true, false},
    {"/admin/services/auth/session/1", "/admin/services/auth/session/{param-1", "", "", false, false},
    {"/some/api/asterisk/wildcard/1", "/some/api/asterisk/wildcard/*", "*", "1", true, false},
    {"/some/api/asterisk/wildcard/1/2/3", "/some/api/asterisk/wildcard/*", "*", "1/2/3", true, false},
    {"/some/api/something", "/some/*/something", "*", "api/something", true, false},
    {"/admin/services/catalogs/master/projects/default/skus/something",
     "/admin/services/catalogs/master/projects/default/skus/**", "*", "something", true, false},
    {kGatewayPath, kGatewayPath, "", "", true, true},
};

// Names or values joined by ",", empty ones kept in place.
template <class List>
std::string Join(const List& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    // The comma depends on the index, not on whether the text is still empty, so a leading empty
    // value keeps its place: "" and "a" give ",a".
    if (i > 0) out.push_back(',');
    out.append(list[i]);
  }
  return out;
}

void TestInferencer(const http::Request&, http::Response& rs) {
  // A failed self-test is still status 200; the outcome is in the body.
  ReplyString(rs, 200, TestInferencerCases(InferencerCases()) ? "PASS" : "FAIL");
}

std::string PrintTree(const route::node& root) {
  std::string buf;
  route::debugPrintTree(0, 0, root, 0, buf);
  return buf;
}

void DumpInferencer(const http::Request&, http::Response& rs) {
  ReplyJson(rs, 200, boost::json::serialize(DumpInferencerJson(GetPolicyAppList(), SessionPolicyOf)));
}

void DumpAPIConfig(const http::Request&, http::Response& rs) {
  ReplyJson(rs, 200, boost::json::serialize(DumpAPIConfigJson(GetPolicyAppList(), SessionPolicyOf)));
}

}  // namespace

boost::json::object DumpInferencerJson(const std::vector<std::string>& apps, const SessionPolicyLookup& lookup) {
  boost::json::object out;
  for (const auto& app : apps) {
    // Stored even when the lookup gives null, so such an application shows as {} instead of
    // dropping out.
    boost::json::object o;
    if (auto cfg = lookup(app)) {
      std::string trees;
      for (const auto& [method, paths] : cfg->mpathLookup) {
        boost::json::object set;
        for (const auto& p : paths.Path) set[p] = true;
        o[method + " Paths"] = std::move(set);
        // A method without a tree still lists its paths and adds nothing to the text.
        if (paths.PathTree) trees += PrintTree(*paths.PathTree);
      }
      o["Tree"] = trees;
      o["WildCardTree"] = cfg->WildCardTreeConfig ? PrintTree(*cfg->WildCardTreeConfig) : std::string();
    }
    out[app] = std::move(o);
  }
  return out;
}

boost::json::object DumpAPIConfigJson(const std::vector<std::string>& apps, const SessionPolicyLookup& lookup) {
  boost::json::object out;
  for (const auto& app : apps) {
    auto cfg = lookup(app);
    if (!cfg) continue;
    // A session object without an API table gives an empty Map, which sets it apart from an
    // application with no object, skipped above.
    out[app] = cfg->apiConfig ? APIConfigToJson(*cfg->apiConfig) : boost::json::object{{"Map", boost::json::object{}}};
  }
  return out;
}

// The span views a static array, so it stays valid for the whole run.
std::span<const InferencerCase> InferencerCases() { return kCases; }

bool TestInferencerCases(std::span<const InferencerCase> cases) {
  route::node tree;
  const route::Handler handler = [] {};
  for (const auto& c : cases) {
    if (auto err = route::ValidateUriPattern(c.uri)) {
      // A rejected pattern is logged and left out of the tree but does not itself fail the run;
      // the result is decided in the lookup pass.
      LError(nullptr, "FAIL: Invalid pattern:", c.uri, " error:", *err);
      continue;
    }
    tree.InsertRoute(route::mGET, c.uri, handler);
  }
  LError(nullptr, "Testing .......");

  bool pass = true;
  for (const auto& c : cases) {
    // A new context for each path, since the lookup collects parameter values in it and those of
    // the last path must not mix in.
    route::Context ctx;
    route::FoundRoute found = tree.FindRoute(ctx, route::mGET, c.path);
    const route::endpoint* e = found.Endpoints ? found.Endpoints->Find(route::mGET) : nullptr;
    if (!c.present) {
      // A negative case fails when its path lands on another pattern, as /api/cards/xyz would on
      // /api/cards/{cards-id}.
      if (e != nullptr && e->pattern != c.path) {
        LError(nullptr, "FAIL: Negative test: Expected:", c.path, " but got ", e->pattern);
        pass = false;
      } else if (e == nullptr) {
        LInfo(nullptr, c.path, "->", " not present as expected");
      }
      continue;
    }
    if (c.invalid) {
      LInfo(nullptr, "PASS: Invalid pattern:", c.path);
      continue;
    }
    if (e == nullptr) {
      LError(nullptr, "FAIL: ", c.path, " not found");
      pass = false;
      continue;
    }
    const std::string keys = Join(e->paramKeys);
    const std::string vals = Join(ctx.URLParams.Values);
    LInfo(nullptr, c.path, "->", e->pattern, " params:", keys, " vals:", vals);
    // Keys and values are checked separately, so one case can log both mismatches, and the loop
    // goes on to the later cases.
    if (keys != c.param_keys) {
      LError(nullptr, "FAIL: expected paramkeys:", c.param_keys, " got:", keys);
      pass = false;
    }
    if (vals != c.param_vals) {
      LError(nullptr, "FAIL: expected paramvalues:", c.param_vals, " got:", vals);
      pass = false;
    }
  }
  return pass;
}

void RegisterInferencerCommands() {
  RegisterCommand("dp-test-inferencer", TestInferencer);
  RegisterCommand("dp-dump-inferencer", DumpInferencer);
  RegisterCommand("dp-apiconfig", DumpAPIConfig);
}

}  // namespace dorrik::commands
