#include "brackwin/internal/brackwinwaf/rule.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "brackwin/internal/transformations/transformation.h"

namespace brackwin::brackwinwaf {
namespace {

transformations::Transformation T(std::string_view name) {
  auto l = transformations::GetTransformation(name);
  EXPECT_TRUE(l.ok()) << name;
  return l.fn;
}

TEST(Rule, AddVariableKeysAndExpressions) {
  Rule r;
  EXPECT_EQ(r.AddVariable(variables::Args, "/^id$/", false), "");
  EXPECT_EQ(r.AddVariable(variables::Args, "/ID/", false), "");
  EXPECT_EQ(r.AddVariable(variables::Args, "//", false), "");
  EXPECT_EQ(r.AddVariable(variables::RequestHeaders, "User-Agent", true), "");
  ASSERT_EQ(r.Variables().size(), 4u);
  EXPECT_EQ(r.Variables()[0].KeyStr, "^id$");
  ASSERT_TRUE(r.Variables()[0].KeyRx);
  EXPECT_TRUE(RE2::PartialMatch("id", *r.Variables()[0].KeyRx));
  // Keys are compared lower-cased, so the expression ignores case: /ID/ selects "id".
  EXPECT_TRUE(RE2::PartialMatch("id", *r.Variables()[1].KeyRx));
  EXPECT_EQ(r.Variables()[1].KeyStr, "id");
  EXPECT_FALSE(r.Variables()[2].KeyRx);  // two slashes are a plain key
  EXPECT_EQ(r.Variables()[2].KeyStr, "//");
  EXPECT_EQ(r.Variables()[3].KeyStr, "user-agent");
  EXPECT_TRUE(r.Variables()[3].Count);

  EXPECT_NE(r.AddVariable(variables::Args, "/(/", false), "");
  EXPECT_EQ(r.Variables().size(), 4u);
}

TEST(Rule, NegationAppliesToEarlierTargetsOfTheSameVariable) {
  Rule r;
  r.AddVariable(variables::Args, "", false);
  r.AddVariable(variables::ArgsGet, "", false);
  r.AddVariable(variables::Args, "", false);
  EXPECT_EQ(r.AddVariableNegation(variables::Args, "Foo"), "");
  r.AddVariable(variables::Args, "", false);
  EXPECT_EQ(r.Variables()[0].Exceptions.size(), 1u);
  EXPECT_EQ(r.Variables()[0].Exceptions[0].KeyStr, "foo");
  EXPECT_TRUE(r.Variables()[1].Exceptions.empty());
  EXPECT_EQ(r.Variables()[2].Exceptions.size(), 1u);
  EXPECT_TRUE(r.Variables()[3].Exceptions.empty());

  EXPECT_EQ(r.AddVariableNegation(variables::Args, "/^x/"), "");
  ASSERT_TRUE(r.Variables()[0].Exceptions[1].KeyRx);
  EXPECT_NE(r.AddVariableNegation(variables::Args, "/[/"), "");
  EXPECT_EQ(r.AddVariableNegation(variables::Files, "x"), "");  // no such target: nothing changes
}

TEST(Rule, TransformationChainIdsAreSharedByEqualChains) {
  Rule a, b, c, d, e;
  a.AddTransformation("lowercase", T("lowercase"));
  a.AddTransformation("urlDecode", T("urlDecode"));
  b.AddTransformation("lowercase", T("lowercase"));
  b.AddTransformation("urlDecode", T("urlDecode"));
  c.AddTransformation("urlDecode", T("urlDecode"));
  c.AddTransformation("lowercase", T("lowercase"));
  EXPECT_NE(a.TransformationsID(), 0);
  EXPECT_EQ(a.TransformationsID(), b.TransformationsID());
  EXPECT_NE(a.TransformationsID(), c.TransformationsID());

  d.AddTransformation("lowercase", T("lowercase"));
  d.ClearTransformations();
  EXPECT_EQ(d.TransformationsID(), 0);
  EXPECT_TRUE(d.Transformations().empty());
  d.AddTransformation("urlDecode", T("urlDecode"));
  e.AddTransformation("urlDecode", T("urlDecode"));
  EXPECT_EQ(d.TransformationsID(), e.TransformationsID());

  EXPECT_EQ(e.AddTransformation("nope", nullptr), "invalid transformation \"nope\" not found");
  EXPECT_EQ(e.AddTransformation("", T("lowercase")), "invalid transformation \"\" not found");
  EXPECT_EQ(e.Transformations().size(), 1u);
}

TEST(Rule, SetOperatorReadsNegation) {
  Rule r;
  EXPECT_EQ(r.Operator(), nullptr);
  r.SetOperator(nullptr, "!rx", "abc");
  EXPECT_TRUE(r.Operator()->Negation);
  EXPECT_EQ(r.Operator()->Function, "!rx");
  EXPECT_EQ(r.Operator()->Data, "abc");
  r.SetOperator(nullptr, "rx", "abc");
  EXPECT_FALSE(r.Operator()->Negation);
}

}  // namespace
}  // namespace brackwin::brackwinwaf
