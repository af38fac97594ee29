/*
 * Exercises the route tree through its public calls: patterns are inserted, paths are looked up,
 * and the entry found is compared with what the Context collected. Lookups runs a table of cases,
 * each with its own tree and context, so nothing left by one case reaches the next. The other
 * tests cover refused and logged patterns, method masks, joining and reusing a Context, the text
 * dump and the wrapper chain. The fixture diverts log lines into a list that Logged searches.
 */
#include "record/route/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik::route {
namespace {

using Strings = std::vector<std::string>;

// Turns the views into owned strings, so that they compare directly with the expected lists of a
// case.
Strings ToStrings(const std::vector<std::string_view>& v) { return Strings(v.begin(), v.end()); }

// Does nothing, but gives each entry a handler that is set; acceptLeaf would pass over an entry
// without one.
void Nothing() {}

// `values` may be longer than `keys`: the duplicate-key case expects one key and two values. For a
// miss, keys and values are left empty and are not compared.
struct LookupCase {
  const char* name;
  Strings patterns;  // inserted for GET in this order
  methodTyp method;
  const char* path;
  const char* pattern;  // expected match; nullptr: no match
  Strings keys;
  Strings values;
  bool methodNotAllowed;
};

class RouteTreeTest : public ::testing::Test {
 protected:
  // The callback captures `this`, so TearDown has to take it back before the fixture and its
  // lines_ are destroyed.
  void SetUp() override {
    log::SetOutputForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { log::SetOutputForTest(nullptr); }
  // Looks for a part of a line, so the tests do not depend on what the logger puts around the
  // message.
  bool Logged(std::string_view part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines_;
};

TEST_F(RouteTreeTest, Lookups) {
  // The order forces a split: the first pattern creates static "/api/addresss/", the second cuts
  // it after 13 bytes, and the third adds "panathur" beside the parameter.
  const Strings addresses = {"/api/addresss/{addresss-id}", "/api/addresss", "/api/addresss/panathur"};
  // "static" and the parameter become siblings below "/rest/products/", so these cases show that
  // static text is tried first and that both "/reviews" leaves stay apart.
  const Strings products = {"/rest/products/{products-id}/reviews", "/rest/products/static",
                            "/rest/products/static/reviews", "/rest/products/{products-id}/reviews/{review-id}"};
  // The two patterns give sibling parameters with the tails "/" and "."; the "." one must be tried
  // first, or "5.json" would be taken whole as the id.
  const Strings dotted = {"/articles/{id}", "/articles/{id}.json"};
  const LookupCase cases[] = {
      {"parameter", addresses, mGET, "/api/addresss/10000", "/api/addresss/{addresss-id}", {"addresss-id"}, {"10000"}, false},
      {"static over parameter", addresses, mGET, "/api/addresss/panathur", "/api/addresss/panathur", {}, {}, false},
      {"static prefix of others", addresses, mGET, "/api/addresss", "/api/addresss", {}, {}, false},
      {"three parameters",
       {"/rest/track-order/{track-order-id}/param/{param-1}/{param-2}"},
       mGET,
       "/rest/track-order/1/param/2/3",
       "/rest/track-order/{track-order-id}/param/{param-1}/{param-2}",
       {"track-order-id", "param-1", "param-2"},
       {"1", "2", "3"},
       false},
      {"static path beside parameter", products, mGET, "/rest/products/static/reviews", "/rest/products/static/reviews", {}, {}, false},
      {"parameter then static", products, mGET, "/rest/products/abcd-1234/reviews", "/rest/products/{products-id}/reviews",
       {"products-id"}, {"abcd-1234"}, false},
      {"two parameters", products, mGET, "/rest/products/abcd-1234/reviews/123",
       "/rest/products/{products-id}/reviews/{review-id}", {"products-id", "review-id"}, {"abcd-1234", "123"}, false},
      {"duplicate key kept once", {"/rest/products/{param-1}/{param-1}"}, mGET, "/rest/products/1/2",
       "/rest/products/{param-1}/{param-1}", {"param-1"}, {"1", "2"}, false},
      {"catch-all", {"/some/api/asterisk/wildcard/*"}, mGET, "/some/api/asterisk/wildcard/1/2/3",
       "/some/api/asterisk/wildcard/*", {"*"}, {"1/2/3"}, false},
      {"catch-all in the middle", {"/some/*/something"}, mGET, "/some/api/something", "/some/*/something", {"*"},
       {"api/something"}, false},
      {"double star", {"/skus/**"}, mGET, "/skus/something", "/skus/**", {"*"}, {"something"}, false},
      {"star before a brace is text", {"/a*/{id}"}, mGET, "/a*/5", "/a*/{id}", {"id"}, {"5"}, false},
      {"star before a brace is not a wildcard", {"/a*/{id}"}, mGET, "/ab/5", nullptr, {}, {}, false},
      {"unclosed brace", {"/admin/services/auth/session/{param-1"}, mGET, "/admin/services/auth/session/1", nullptr, {}, {}, false},
      {"unclosed brace is static text", {"/admin/services/auth/session/{param-1"}, mGET,
       "/admin/services/auth/session/{param-1", "/admin/services/auth/session/{param-1", {}, {}, false},
      {"empty regular-expression capture", {"/items/{id:[0-9]+}/detail"}, mGET, "/items//detail", "/items/{id:[0-9]+}/detail",
       {"id"}, {""}, false},
      {"regular expression refuses letters", {"/items/{id:[0-9]+}/detail"}, mGET, "/items/abc/detail", nullptr, {}, {}, false},
      {"regular expression digits", {"/items/{id:[0-9]+}/detail"}, mGET, "/items/42/detail", "/items/{id:[0-9]+}/detail",
       {"id"}, {"42"}, false},
      {"nested braces in an expression", {"/n/{id:[0-9]{3}}"}, mGET, "/n/123", "/n/{id:[0-9]{3}}", {"id"}, {"123"}, false},
      {"nested braces bound the count", {"/n/{id:[0-9]{3}}"}, mGET, "/n/1234", nullptr, {}, {}, false},
      {"empty expression takes any run", {"/e/{x:}"}, mGET, "/e/a.b", "/e/{x:}", {"x"}, {"a.b"}, false},
      {"parameter holds no slash", {"/p/{id}"}, mGET, "/p/a/b", nullptr, {}, {}, false},
      {"dot tail", dotted, mGET, "/articles/5.json", "/articles/{id}.json", {"id"}, {"5"}, false},
      {"no dot: the parameter ending the path", dotted, mGET, "/articles/5", "/articles/{id}", {"id"}, {"5"}, false},
      {"second catch-all replaces the first", {"/w/*", "/w/**"}, mGET, "/w/x/y", "/w/**", {"*"}, {"x/y"}, false},
      {"method not allowed", {"/only/get"}, mPOST, "/only/get", nullptr, {}, {}, true},
      {"empty rest tries no parameter", {"/q/{id}"}, mGET, "/q/", nullptr, {}, {}, false},
      {"no match", {"/api/x"}, mGET, "/api/y", nullptr, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node root;
    // An assertion rather than an expectation: with a pattern missing, the lookup results below
    // would mean nothing.
    for (const auto& p : c.patterns) ASSERT_NE(root.InsertRoute(mGET, p, Nothing), nullptr) << p;
    Context ctx;
    FoundRoute found = root.FindRoute(ctx, c.method, c.path);
    // Compared before the early exit, so the flag is checked for misses as well as for matches.
    EXPECT_EQ(ctx.methodNotAllowed, c.methodNotAllowed);
    if (c.pattern == nullptr) {
      EXPECT_EQ(found.Node, nullptr);
      continue;
    }
    ASSERT_NE(found.Node, nullptr);
    ASSERT_NE(found.handler, nullptr);
    EXPECT_TRUE(*found.handler);
    const endpoint* e = found.Endpoints->Find(c.method);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pattern, c.pattern);
    // The same names are checked twice, in the stored entry and in the context, because the lookup
    // copies them from one to the other.
    EXPECT_EQ(e->paramKeys, c.keys);
    EXPECT_EQ(ToStrings(ctx.URLParams.Keys), c.keys);
    EXPECT_EQ(ToStrings(ctx.URLParams.Values), c.values);
    EXPECT_EQ(ctx.routePattern, c.pattern);
  }
}

TEST_F(RouteTreeTest, RefusedAndLoggedPatterns) {
  node root;
  std::string error;
  // The braces are balanced, so the segment is read as an expression; it is the "**" in it that
  // RE2 rejects.
  EXPECT_EQ(root.InsertRoute(mGET, "/bad/{x:expre/**/ssion}", Nothing, &error), nullptr);
  // rfind with position 0 tests for a leading match. The text after it comes from RE2 and is not
  // spelled out; the next check compares the full message instead.
  EXPECT_EQ(error.rfind("invalid regexp pattern '^expre/**/ssion$' in route param: ", 0), 0u) << error;
  EXPECT_EQ(ValidateUriPattern("/bad/{x:expre/**/ssion}"), error);
  for (auto& list : root.children) EXPECT_TRUE(list.empty());  // the tree is left unchanged
  EXPECT_FALSE(root.isLeaf());

  EXPECT_EQ(ValidateUriPattern("/ok/{id:[0-9]+}/{name}/*"), std::nullopt);
  // An unclosed brace is static text and therefore valid; the only trace of it is the log line.
  EXPECT_EQ(ValidateUriPattern("/open/{id"), std::nullopt);
  EXPECT_TRUE(Logged("route param closing delimiter '}' is missing"));

  // The counter is shared by the whole process and the duplicate-key case in Lookups raises it
  // too, so only the difference is compared.
  const uint64_t before = APIInferencerStats.DuplicateParams.load();
  ASSERT_NE(root.InsertRoute(mGET, "/rest/products/{param-1}/{param-1}", Nothing), nullptr);
  EXPECT_EQ(APIInferencerStats.DuplicateParams.load(), before + 1);
  EXPECT_TRUE(Logged("'/rest/products/{param-1}/{param-1}' contains duplicate param key, 'param-1'"));
}

TEST_F(RouteTreeTest, MethodBits) {
  EXPECT_EQ(routeMethodBits.Lookup("GET"), mGET);
  EXPECT_EQ(routeMethodBits.Lookup("TRACE"), 512u);
  EXPECT_EQ(routeMethodBits.Lookup("get"), std::nullopt);  // exactly as the record holds it
  // The nine bits run from 2 to 512 and add up to 1022; a method added to the table but not to
  // mALL would fail here.
  methodTyp all = 0;
  for (const auto& e : routeMethodBits) all |= e.bits;
  EXPECT_EQ(all, mALL);

  node root;
  root.InsertRoute(mALL, "/any/{id}", Nothing);
  root.InsertRoute(mPOST, "/post", Nothing);
  // The entry is stored under key 0, so the path exists but no real method finds it.
  root.InsertRoute(0, "/zero", Nothing);  // a method missing from the table
  Context ctx;
  FoundRoute found = root.FindRoute(ctx, mDELETE, "/any/7");
  ASSERT_NE(found.Node, nullptr);
  EXPECT_EQ(found.Endpoints->Find(mDELETE)->pattern, "/any/{id}");
  // Besides the nine single entries, mALL leaves one under its own value.
  EXPECT_NE(found.Endpoints->Find(mALL), nullptr);
  // Reset comes between lookups because methodNotAllowed and the collected lists would otherwise
  // carry over.
  ctx.Reset();
  EXPECT_NE(root.FindRoute(ctx, mPOST, "/post").Node, nullptr);
  ctx.Reset();
  EXPECT_EQ(root.FindRoute(ctx, mGET, "/post").Node, nullptr);
  EXPECT_TRUE(ctx.methodNotAllowed);
  ctx.Reset();
  EXPECT_EQ(root.FindRoute(ctx, mGET, "/zero").Node, nullptr);
}

TEST_F(RouteTreeTest, ContextJoinsPatternsAndReadsTheLastKey) {
  Context ctx;
  ctx.RoutePatterns = {"/api/*", "/v1/users/*", "/{id}"};
  EXPECT_EQ(ctx.RoutePattern(), "/api/v1/users/{id}");
  ctx.URLParams.Add("id", "1");
  ctx.URLParams.Add("other", "x");
  ctx.URLParams.Add("id", "2");
  EXPECT_EQ(ctx.URLParam("id"), "2");
  EXPECT_EQ(ctx.URLParam("none"), "");
  // This key has index 3 while there are three values, so the read must stop at the bound and
  // return empty.
  ctx.URLParams.Keys.push_back("lonely");  // a key without its value
  EXPECT_EQ(ctx.URLParam("lonely"), "");

  // Two lookups into one context add up; Reset empties it.
  node root;
  root.InsertRoute(mGET, "/a/{x}", Nothing);
  ctx.Reset();
  root.FindRoute(ctx, mGET, "/a/1");
  root.FindRoute(ctx, mGET, "/a/2");
  EXPECT_EQ(ToStrings(ctx.URLParams.Values), (Strings{"1", "2"}));
  // Both lookups added the key "x", and the search from the end reaches the value of the second
  // one first.
  EXPECT_EQ(ctx.URLParam("x"), "2");
  EXPECT_EQ(ctx.RoutePatterns.size(), 2u);
  ctx.Reset();
  EXPECT_TRUE(ctx.URLParams.Keys.empty() && ctx.RoutePatterns.empty() && ctx.routePattern.empty());
}

TEST_F(RouteTreeTest, DebugPrintTree) {
  node root;
  root.InsertRoute(mGET, "/a/{id}", Nothing);
  std::string buf;
  EXPECT_FALSE(debugPrintTree(0, 0, root, 0, buf));
  // Built with a count, because a "\0" in a plain literal would end the string there. The root and
  // the static node have tail 0, which is dumped as a real zero byte.
  const std::string nul(1, '\0');
  // The parameter's prefix is empty because addChild created its node behind the static "/a/"
  // without giving it text. The 8 in the map is mGET.
  EXPECT_EQ(buf,
            "[node 0 parent:0] typ:0 prefix: label:" + nul + " tail:" + nul + " numEdges:1 isLeaf:false\n" +
                "[node 1 parent:0] typ:0 prefix:/a/ label:/ tail:" + nul + " numEdges:1 isLeaf:false\n" +
                "[node 2 parent:1] typ:2 prefix: label:{ tail:/ numEdges:0 isLeaf:true handler:map[8:/a/{id}]\n");
}

TEST(RouteChainTest, FirstWrapperIsOutermost) {
  std::string trace;
  Middlewares mws;
  // `next` is captured by value because the inner function runs after the wrapper has returned;
  // `trace` outlives both and can be a reference.
  mws.push_back([&](Handler next) { return Handler([&trace, next] { trace += "a"; next(); }); });
  mws.push_back([&](Handler next) { return Handler([&trace, next] { trace += "b"; next(); }); });
  ChainHandler h = mws.HandlerFunc([&] { trace += "e"; });
  h.ServeHTTP();
  EXPECT_EQ(trace, "abe");
  trace.clear();
  // Without wrappers the handler runs alone, leaving just its own mark.
  Middlewares().Handler([&] { trace += "e"; }).ServeHTTP();
  EXPECT_EQ(trace, "e");
}

}  // namespace
}  // namespace dorrik::route
