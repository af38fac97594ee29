/*
 * Tests the lookup structures of the rules filter from the bottom up: the radix tree, the IP
 * prefix tree, then the router with its dump. Each test fills its own local objects, so their
 * order does not matter. Routes get a null rule, which leaves hit counting out.
 */
#include "pipeline/rulesfilter/uri_router.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pipeline/rulesfilter/ip_prefix_tree.h"
#include "pipeline/rulesfilter/radix_tree.h"

namespace dorrik {
namespace {

using rulesfilter::IPPrefixTree;
using rulesfilter::RadixTree;

TEST(RadixTreeTest, LongestPrefixAndOrderedWalk) {
  RadixTree<int> t;
  EXPECT_TRUE(t.Insert("/api/", 1));
  EXPECT_TRUE(t.Insert("/api/orders/", 2));
  EXPECT_TRUE(t.Insert("/ap", 3));
  EXPECT_TRUE(t.Insert("/b", 4));
  EXPECT_FALSE(t.Insert("/api/", 5));  // replaces
  EXPECT_EQ(t.size(), 4u);

  struct Case { const char* text; int want; size_t len; };
  // len is the length of the stored key that matched, not of the text: "/api/orders/7" ends up at
  // "/api/orders/", 12 characters, and "/apx" at "/ap", 3. A text equal to a key counts as its own
  // prefix.
  for (const Case& c : std::initializer_list<Case>{{"/api/orders/7", 2, 12}, {"/api/users", 5, 5},
                                                   {"/apx", 3, 3}, {"/api/", 5, 5}, {"/ap", 3, 3}}) {
    size_t len = 0;
    const int* v = t.LongestPrefix(c.text, &len);
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(len, c.len) << c.text;
  }
  // Stored keys begin with "/a", but none is a prefix of it, so there is no value to give.
  EXPECT_EQ(t.LongestPrefix("/a"), nullptr);
  EXPECT_EQ(t.LongestPrefix(""), nullptr);
  EXPECT_EQ(t.LongestPrefix("x"), nullptr);

  std::vector<std::string> keys;
  t.Walk([&](const std::string& k, const int&) { keys.push_back(k); });
  EXPECT_EQ(keys, (std::vector<std::string>{"/ap", "/api/", "/api/orders/", "/b"}));
}

TEST(IPPrefixTreeTest, InsertAndContain) {
  IPPrefixTree t;
  EXPECT_EQ(t.Insert("10.0.0.0/8"), "");
  EXPECT_EQ(t.Insert("2001:db8::/32"), "");
  EXPECT_EQ(t.Insert("192.168.1.7/32"), "");
  // Insert answers an empty string on success and an error text otherwise. The length is required,
  // at most 32 for IPv4 and 128 for IPv6, so a bare address, "/33" and "::/129" are refused.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0/8", "abc/8", "10.0.0.0/x", "::/129", ""}) {
    EXPECT_NE(t.Insert(bad), "") << bad;
  }
  EXPECT_TRUE(t.Contains(std::string_view("10.1.2.3")));
  EXPECT_TRUE(t.Contains(std::string_view("2001:db8:1::5")));
  EXPECT_TRUE(t.Contains(std::string_view("192.168.1.7")));
  EXPECT_FALSE(t.Contains(std::string_view("192.168.1.8")));
  EXPECT_FALSE(t.Contains(std::string_view("11.0.0.1")));
  EXPECT_FALSE(t.Contains(std::string_view("::ffff:10.1.2.3")));  // families stay apart
  EXPECT_FALSE(t.Contains(std::string_view("")));
  EXPECT_FALSE(t.Contains(std::string_view("10.1.2.3:80")));

  // A length of 0 takes in the whole IPv4 family and still no IPv6 address.
  IPPrefixTree all;
  EXPECT_EQ(all.Insert("0.0.0.0/0"), "");
  EXPECT_TRUE(all.Contains(std::string_view("8.8.8.8")));
  EXPECT_FALSE(all.Contains(std::string_view("::1")));
}

TEST(URIRouterTest, LookupOrder) {
  URIRouter r;
  r.AddRoute("/x", "exact", ModuleAction::Block, nullptr);
  r.AddRoute("/x*", "prefix", ModuleAction::Ignore, nullptr);
  r.AddRoute("/api/*", "api", ModuleAction::Log, nullptr);
  r.AddRoute("/api/orders/*", "orders", ModuleAction::Log, nullptr);
  r.AddRoute("/a/*/b", "literal", ModuleAction::Log, nullptr);
  r.AddRoute("/dup", "first", ModuleAction::Log, nullptr);
  r.AddRoute("dup", "second", ModuleAction::Log, nullptr);
  r.AddRoute("", "nothing", ModuleAction::Log, nullptr);

  struct Case { const char* uri; const char* app; };
  const Case cases[] = {
      {"/x", "exact"},       {"/xy", "prefix"},          {"/x?id=1", "prefix"}, {"/api/orders/7", "orders"},
      {"/api/users", "api"}, {"/a/*/b", "literal"},      {"/a/c/b", ""},        {"/dup", "second"},
      {"/X", ""},            {"x", ""},                  {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Match(c.uri).application, c.app) << c.uri;
  EXPECT_EQ(r.Match("/x").action, ModuleAction::Block);
  EXPECT_EQ(r.Match("/nothing").action, ModuleAction::Log);

  // Added this late because it would catch "/X", "x" and "/a/c/b" above, which have to find
  // nothing.
  r.AddRoute("*", "root", ModuleAction::Ignore, nullptr);
  EXPECT_EQ(r.Match("/a/c/b").application, "root");
  EXPECT_EQ(r.Match("").application, "");  // an empty URI finds nothing, even with a root wildcard
}

TEST(URIRouterTest, DumpShowsRoutesInOrder) {
  URIRouter r;
  r.AddRoute("api/*", "api", ModuleAction::Log, nullptr);
  r.AddRoute("/abc*", "abc", ModuleAction::Block, nullptr);
  r.AddRoute("/z", "z", ModuleAction::Ignore, nullptr);
  r.AddRoute("/*", "root", ModuleAction::Log, nullptr);
  auto v = boost::json::parse(URIRouterDumpJson(r)).as_object();
  EXPECT_EQ(v["exactMatches"].as_object()["/z"].as_object()["application"], "z");
  EXPECT_EQ(v["exactMatches"].as_object()["/z"].as_object()["action"], 3);
  EXPECT_FALSE(v["exactMatches"].as_object()["/z"].as_object().contains("hits"));
  auto& prefixes = v["prefixPatterns"].as_array();
  // "/abc" comes before "/api/" though it was added later, as 'b' sorts before 'p'. The prefix
  // member shows the normalized text, the pattern member the text as passed in.
  ASSERT_EQ(prefixes.size(), 2u);
  EXPECT_EQ(prefixes[0].as_object().at("prefix"), "/abc");
  EXPECT_EQ(prefixes[1].as_object().at("prefix"), "/api/");
  EXPECT_EQ(prefixes[1].as_object().at("pattern"), "api/*");
  EXPECT_EQ(v["rootWildcard"].as_object()["application"], "root");
  EXPECT_EQ(v["stats"].as_object()["exactMatchCount"], 1);
  EXPECT_EQ(v["stats"].as_object()["prefixPatternCount"], 2);
  EXPECT_EQ(v["stats"].as_object()["hasRootWildcard"], true);

  URIRouter empty;
  auto e = boost::json::parse(URIRouterDumpJson(empty)).as_object();
  EXPECT_FALSE(e.contains("rootWildcard"));
  EXPECT_EQ(e["stats"].as_object()["hasRootWildcard"], false);
}

}  // namespace
}  // namespace dorrik
