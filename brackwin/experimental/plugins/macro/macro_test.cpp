/*
 * Checks macros in two stages: what NewMacro makes of a text, and what the result expands to
 * against a FakeTransaction. The compile tests look at tokens and exact error texts. The expansion
 * tests fill a few variables and cover each kind of collection, the fallback to the reference's
 * inner text, and values that change after compilation. The last test compares storage, not just
 * text, to show that a lone token is not copied.
 */
#include "brackwin/experimental/plugins/macro/macro.h"

#include <gtest/gtest.h>

#include "brackwin/internal/brackwinwaf/testing/fake_transaction.h"

namespace brackwin::macro {
namespace {

using brackwinwaf::testing::FakeTransaction;

std::unique_ptr<Macro> Compile(std::string_view text) {
  auto r = NewMacro(text);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void; after a failure the
  // caller may therefore get a null pointer.
  EXPECT_TRUE(r.ok()) << text << ": " << r.error;
  return std::move(r.value);
}

TEST(MacroCompile, Tokens) {
  auto m = Compile("%{tx.a}-%{TX.Anomaly_Score}");
  ASSERT_EQ(m->Tokens().size(), 3u);
  EXPECT_EQ(m->Tokens()[0].variable, variables::Tx);
  EXPECT_EQ(m->Tokens()[0].key, "a");
  EXPECT_EQ(m->Tokens()[1].text, "-");
  EXPECT_EQ(m->Tokens()[1].variable, variables::Unknown);
  EXPECT_EQ(m->Tokens()[2].text, "TX.Anomaly_Score");
  EXPECT_EQ(m->Tokens()[2].key, "anomaly_score");
  EXPECT_TRUE(m->IsExpandable());
  EXPECT_EQ(m->String(), "%{tx.a}-%{TX.Anomaly_Score}");

  struct Plain {
    const char* text;
    size_t tokens;
  };
  // A '%' not followed by '{' is plain text, so "%%x" is one literal. "a%{tx.b}.c" splits into
  // "a", the reference and ".c".
  const Plain plain[] = {
      {"100%", 1}, {"50% off", 1}, {"%%x", 1}, {"plain", 1}, {"abc%{", 1},
      {"%{REQUEST_METHOD}", 1}, {"a%{tx.b}.c", 3}, {"%{tx.x.y}", 1},
  };
  for (const auto& p : plain) {
    auto pm = Compile(p.text);
    EXPECT_EQ(pm->Tokens().size(), p.tokens) << p.text;
  }
  EXPECT_EQ(Compile("abc%{")->Tokens()[0].text, "abc");
  EXPECT_EQ(Compile("%{tx.x.y}")->Tokens()[0].key, "x.y");  // cut at the first dot only
}

TEST(MacroCompile, Errors) {
  // The scan stops at the first bad byte and quotes the text up to and including it, so "x %{tx.a
  // b}" reports "%{tx.a " with the space. "%{}" does reach its brace and then fails on the empty
  // name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty data"},
      {"%{tx.a", "malformed variable: no closing braces"},
      {"x %{tx.a b}", "malformed variable starting with \"%{tx.a \""},
      {"%{tx.a/}", "malformed variable starting with \"%{tx.a/\""},
      {"%{}", "unknown variable \"\""},
      {"%{nosuchvar.a}", "unknown variable \"nosuchvar\""},
  };
  for (auto [text, error] : cases) {
    auto r = NewMacro(text);
    EXPECT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error, error) << text;
  }
}

TEST(MacroExpand, ResolvesByCollectionKind) {
  FakeTransaction tx;
  // Two values under one key: expansion takes the first and leaves out "ignored".
  tx.vars.TX()->Set("a", {"1", "ignored"});
  tx.vars.TX()->Set("b", {"2"});
  tx.vars.TX()->Set("none", {});
  tx.vars.RequestMethod()->Set("POST");
  tx.vars.ArgsGet()->Add("Id", "42");
  tx.vars.RequestHeaders()->Add("Host", "example.com");

  // The rows take different branches of ExpandToken. Fallbacks keep the case of the rule text, as
  // in "TX.Anomaly_Score", because only the key is lower-cased. The bracketed row sends an empty
  // value through the assembling path as well.
  const std::pair<const char*, const char*> cases[] = {
      {"%{tx.a}-%{tx.b}", "1-2"},
      {"%{TX.A}", "1"},
      {"%{tx.score}", "tx.score"},                   // unset: its own inner text
      {"%{tx.none}", "tx.none"},                     // a key without values too
      {"%{TX.Anomaly_Score}", "TX.Anomaly_Score"},
      {"%{REQUEST_METHOD}", "POST"},
      {"%{MATCHED_VAR}", ""},                        // single value, even when empty
      {"[%{MATCHED_VAR}]", "[]"},
      {"%{ARGS.id}", "42"},                          // keyed, through the combined ARGS
      {"%{ARGS.nope}", "ARGS.nope"},
      {"%{REQUEST_HEADERS_NAMES}", "Host"},         // neither keyed nor single: first value
      {"%{ARGS_NAMES.x}", "Id"},
      {"%{FULL_REQUEST}", "FULL_REQUEST"},           // not filled: nothing found
      {"%{json.a}", "json.a"},                       // no collection at all
      {"100%", "100%"},
  };
  for (auto [text, want] : cases) {
    auto m = Compile(text);
    EXPECT_EQ(m->Expand(tx), want) << text;
  }
}

TEST(MacroExpand, KeysAreFoundWhateverTheirCaseAndFollowTheCollection) {
  // The key is put in lookup form once, when the macro is compiled; the
  // value is read when it is expanded.
  FakeTransaction tx;
  // Compiled before anything is set, and then reused for every step on `tx`, so a value remembered
  // from an earlier expansion would show.
  auto m = Compile("%{TX.Inbound_Anomaly_Score_Threshold}");
  EXPECT_EQ(m->Tokens()[0].lookup_key, "inbound_anomaly_score_threshold");
  EXPECT_EQ(m->Expand(tx), "TX.Inbound_Anomaly_Score_Threshold");
  tx.vars.TX()->Set("INBOUND_anomaly_score_threshold", {"5"});
  EXPECT_EQ(m->Expand(tx), "5");
  // Expansion takes the first value, so "7" shows that this Set replaced "5" under the same key
  // despite the different case.
  tx.vars.TX()->Set("inbound_anomaly_score_threshold", {"7"});
  EXPECT_EQ(m->Expand(tx), "7");
  tx.vars.TX()->Remove("Inbound_Anomaly_Score_Threshold");
  EXPECT_EQ(m->Expand(tx), "TX.Inbound_Anomaly_Score_Threshold");
  // A key held back from the table, as the first write to an empty map
  // is, reads like a stored one.
  FakeTransaction fresh;
  fresh.vars.TX()->AddJoined("held", {}, "Held", {}, "42");
  EXPECT_EQ(Compile("%{tx.HELD}")->Expand(fresh), "42");
}

TEST(MacroExpand, SingleTokenViewsTheValueWithoutCopying) {
  FakeTransaction tx;
  tx.vars.TX()->Set("score", {"a value long enough to live on the heap, not in the string"});
  auto m = Compile("%{tx.score}");
  std::string buffer;
  std::string_view v = m->Expand(tx, buffer);
  EXPECT_EQ(v, "a value long enough to live on the heap, not in the string");
  // An untouched buffer shows that the value was neither assembled nor moved there.
  EXPECT_TRUE(buffer.empty());
  auto text = Compile("just text");
  // Equal addresses prove that the view refers to the token's own text, so it must not outlive the
  // macro.
  EXPECT_EQ(text->Expand(tx, buffer).data(), text->Tokens()[0].text.data());
}

}  // namespace
}  // namespace brackwin::macro
