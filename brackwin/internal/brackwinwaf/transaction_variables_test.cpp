/*
 * Checks the variables one transaction holds. Values are written through the member accessors and
 * read back through combined collections, lookup by code and the visitor, which must agree on the
 * same objects. Each test builds its own record, so nothing carries over from one test to the
 * next.
 */
#include "brackwin/internal/brackwinwaf/transaction_variables.h"

#include <gtest/gtest.h>

#include <set>

namespace brackwin::brackwinwaf {
namespace {

// A multiset makes comparisons independent of result order yet keeps duplicates, so a value
// reported twice still fails.
std::multiset<std::string> Keys(const std::vector<types::MatchData>& mds) {
  std::multiset<std::string> keys;
  for (const auto& md : mds) keys.insert(md.Key_ + "=" + md.Value_);
  return keys;
}

TEST(TransactionVariables, CombinedVariablesReadTheirMembers) {
  TransactionVariables v;
  v.ArgsGet()->Add("a", "1");
  v.ArgsPost()->Add("b", "22");
  v.ArgsPath()->Add("c", "333");

  auto args = v.Args()->FindAll();
  EXPECT_EQ(Keys(args), (std::multiset<std::string>{"a=1", "b=22", "c=333"}));
  // Matches carry the variable that was asked for, not the member collection that stored the
  // value.
  for (const auto& md : args) EXPECT_EQ(md.Variable_, variables::Args);
  // The upper-case key finds the value stored under "b", because keys are looked up in lower-case
  // form.
  EXPECT_EQ(v.Args()->Get("B"), std::vector<std::string>{"22"});

  auto names = v.ArgsNames()->FindAll();
  EXPECT_EQ(Keys(names), (std::multiset<std::string>{"a=a", "b=b", "c=c"}));
  for (const auto& md : names) EXPECT_EQ(md.Variable_, variables::ArgsNames);

  // ARGS_COMBINED_SIZE covers GET and POST only: a1 + b22.
  auto size = v.ArgsCombinedSize()->FindAll();
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(size[0].Value_, "5");

  v.RequestXML()->Add("//x", "y");
  EXPECT_EQ(v.XML()->Get("//x"), std::vector<std::string>{"y"});
  // Both codes answer with one shared collection, which is why the write to RequestXML shows
  // through XML.
  EXPECT_EQ(v.Lookup(variables::Xml), v.Lookup(variables::RequestXml));
}

TEST(TransactionVariables, LookupByVariable) {
  TransactionVariables v;
  // Json answers null, while the unfilled variables below answer an empty collection.
  EXPECT_EQ(v.Lookup(variables::Json), nullptr);
  for (auto unfilled : {variables::PathInfo, variables::Unknown, variables::AuthType, variables::Ip,
                        variables::ResBodyError, variables::MultipartStrictError}) {
    auto* c = v.Lookup(unfilled);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->FindAll().empty()) << int(unfilled);
  }
  // A code past the table of names finds nothing either.
  for (int code : {variables::kRuleVariableCount, 255}) {
    auto* c = v.Lookup(static_cast<variables::RuleVariable>(code));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->FindAll().empty()) << code;
  }
  EXPECT_EQ(v.Lookup(variables::Tx), v.TX());
  EXPECT_EQ(v.Lookup(variables::RequestHeadersNames), v.RequestHeadersNames());
  // Every variable the record exposes is reachable by its code with that name.
  v.All([&](variables::RuleVariable var, collection::Collection& c) {
    EXPECT_EQ(v.Lookup(var), &c) << variables::Name(var);
    // Xml shares its collection with RequestXml, and one object reports only one name.
    if (var != variables::Xml) {
      EXPECT_EQ(c.Name(), variables::Name(var));
    }
    return true;
  });
}

TEST(TransactionVariables, AllVisitsInOrderAndStops) {
  TransactionVariables v;
  std::vector<variables::RuleVariable> seen;
  v.All([&](variables::RuleVariable var, collection::Collection&) {
    seen.push_back(var);
    return true;
  });
  ASSERT_EQ(seen.size(), 71u);
  EXPECT_EQ(seen.front(), variables::Args);
  EXPECT_EQ(seen[2], variables::ArgsGet);
  EXPECT_EQ(seen.back(), variables::Xml);
  int calls = 0;
  // The callback returns true for calls 1 and 2 and false for call 3, which must be the last.
  v.All([&](variables::RuleVariable, collection::Collection&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

TEST(TransactionVariables, ResetEmptiesEverything) {
  TransactionVariables v;
  v.ArgsGet()->Add("a", "1");
  v.RequestMethod()->Set("GET");
  v.TX()->Set("0", {"x"});
  v.ResBodyErrorMsg()->Set("bad");
  v.Reset();
  // Only ArgsGet was written, so this also shows that the combined view follows its emptied
  // member.
  EXPECT_TRUE(v.Args()->FindAll().empty());
  EXPECT_EQ(v.RequestMethod()->Get(), "");
  EXPECT_TRUE(v.TX()->FindAll().empty());
  EXPECT_EQ(v.ResBodyErrorMsg()->Get(), "");
}

}  // namespace
}  // namespace brackwin::brackwinwaf
