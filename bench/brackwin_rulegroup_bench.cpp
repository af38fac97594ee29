// Evaluating a group of 200 typical rules (regular expressions, phrase
// lists and comparisons behind the usual transformations) over the request
// phases of a small GET and of a 4 KiB JSON POST. Items are evaluated
// rules: items_per_second is rules per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brackwin/internal/brackwinrules/rule_group.h"
#include "brackwin/internal/brackwinwaf/testing/fake_rule_transaction.h"
#include "brackwin/internal/brackwinwaf/testing/rule_builder.h"

namespace {

using namespace brackwin;
using brackwinwaf::testing::FakeRuleTransaction;
using brackwinwaf::testing::RuleBuilder;

// Generates a fixed set of rules from their index, fills a fake transaction by hand and evaluates
// both request phases on it over and over. The group is built on first use and shared by the two
// benchmarks. Variables are filled once, before the loop, and only the flow and rule state are
// reset between iterations. No body is parsed: the POST benchmark adds the arguments itself, next
// to the JSON text they correspond to.
constexpr int kRules = 200;

const char* const kPatterns[] = {
    R"((?i)\bunion\b.{1,100}?\bselect\b)",
    R"((?i)<script[^>]*>[\s\S]*?)",
    R"((?:\.\./|\.\.\\))",
    R"((?i)\b(?:sleep|benchmark)\s*\()",
    R"((?i)on(?:error|load|mouseover)\s*=)",
    R"(['"];?\s*(?:or|and)\s+['"]?\d)",
    R"((?i)(?:/etc/passwd|/proc/self/environ))",
    R"((?i)\bjavascript:)",
    R"(\$\{jndi:)",
    R"((?i)\b(?:exec|xp_cmdshell)\b)",
};

const char* const kPhrases[] = {
    "select insert update delete drop truncate",
    "passwd shadow htaccess web.config",
    "<script <iframe <object <embed",
    "cmd.exe powershell /bin/sh /bin/bash",
    "union sleep benchmark waitfor",
};

// Shorter chains are padded with an empty string, which MakeRule skips.
const char* const kChains[][3] = {
    {"urlDecodeUni", "lowercase", ""},
    {"urlDecodeUni", "htmlEntityDecode", "lowercase"},
    {"lowercase", "removeNulls", ""},
    {"urlDecodeUni", "compressWhitespace", ""},
};

std::unique_ptr<brackwinwaf::Rule> MakeRule(int i) {
  RuleBuilder b;
  // Every fourth rule goes to phase 1, which makes 50 rules there and 150 in phase 2. Ids run from
  // 900000 to 900199 and stay unique.
  b.Act("id", std::to_string(900000 + i)).Act("phase", i % 4 == 0 ? "1" : "2").Act("tag", "bench");
  // The chain follows the same i % 4 as the phase, so the phase 1 rules that transform their input
  // use the first chain.
  const auto& chain = kChains[i % 4];
  switch (i % 10) {
    case 0: case 1: case 2: case 3: case 4:  // half are regular expressions
      // Each block of ten rules takes five patterns and the next block the other five: i = 3 picks
      // pattern 3, i = 13 picks 1 * 5 + 3 = 8, and i = 23 is back at 3. Over 200 rules each
      // pattern is used ten times.
      b.Target("REQUEST_COOKIES").Target("ARGS_NAMES").Target("ARGS").Op("rx", kPatterns[(i / 10 * 5 + i % 10) % 10]);
      break;
    case 5: case 6:
      b.Target("ARGS").Target("REQUEST_HEADERS:User-Agent").Op("pm", kPhrases[i % 5]);
      break;
    case 7:
      // The ampersand asks for the number of arguments, not their values. The POST benchmark adds
      // 160 body arguments to two query ones, so the count stays below 255.
      b.Target("&ARGS").Op("gt", "255");
      break;
    case 8:
      b.Target("REQUEST_HEADERS:Content-Length").Op("gt", "1048576");
      break;
    default:
      b.Target("REQUEST_METHOD").Op("rx", "^(?:GET|HEAD|POST|OPTIONS)$").Act("setvar", "tx.allowed_method=1");
      break;
  }
  // Only the pattern and phrase rules get transformations; the numeric and method checks compare
  // the value as it is.
  if (i % 10 < 7) {
    for (const char* t : chain) {
      if (*t) b.Act("t", t);
    }
  }
  // With pass, a match adds to the score but doesn't stop the evaluation, so the rules after it
  // still run.
  return b.Act("setvar", "tx.anomaly_score=+5").Act("pass").Build();
}

const brackwinrules::RuleGroup& Group() {
  static brackwinrules::RuleGroup* group = [] {
    auto* g = new brackwinrules::RuleGroup;  // lives for the whole program
    for (int i = 0; i < kRules; ++i) g->Add(MakeRule(i));
    return g;
  }();
  return *group;
}

void FillCommon(FakeRuleTransaction& tx, std::string_view method) {
  auto& v = tx.vars;
  v.RequestMethod()->Set(method);
  v.RequestURI()->Set("/api/v1/orders?page=2&sort=asc");
  v.RequestHeaders()->Add("Host", "shop.example.com");
  v.RequestHeaders()->Add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0");
  v.RequestHeaders()->Add("Accept", "application/json");
  v.RequestCookies()->Add("session", "f3a9c2d1e8b74a6f9c0d");
  v.ArgsGet()->Add("page", "2");
  v.ArgsGet()->Add("sort", "asc");
}

void RunPhases(benchmark::State& state, FakeRuleTransaction& tx) {
  const auto& group = Group();
  for (auto _ : state) {
    // Matches are collected in the state, so without these resets an iteration would start with
    // the results of the one before.
    tx.flow.Reset();
    tx.state.Reset();
    group.Eval(types::PhaseRequestHeaders, tx);
    group.Eval(types::PhaseRequestBody, tx);
    benchmark::DoNotOptimize(tx.state.matched_rules.size());
  }
  // A rule belongs to one phase only, so the two Eval calls together cover the 200 rules once.
  state.SetItemsProcessed(state.iterations() * kRules);
}

void BM_RuleGroupSmallGet(benchmark::State& state) {
  FakeRuleTransaction tx;
  FillCommon(tx, "GET");
  RunPhases(state, tx);
}
BENCHMARK(BM_RuleGroupSmallGet);

void BM_RuleGroupJsonPost4K(benchmark::State& state) {
  FakeRuleTransaction tx;
  FillCommon(tx, "POST");
  tx.vars.RequestHeaders()->Add("Content-Type", "application/json");
  std::string body = "{\"order\":{\"items\":[";
  int n = 0;
  while (body.size() < 4000) {
    const std::string item = "{\"sku\":\"SKU-" + std::to_string(10000 + n) +
                             "\",\"name\":\"Blue cotton shirt, size M\",\"qty\":" + std::to_string(n % 5 + 1) +
                             ",\"note\":\"Please gift wrap with a card\"}";
    if (n) body += ",";
    body += item;
    // Names follow the path into the JSON: for n = 3 the quantity is "json.order.items.3.qty" with
    // the value 3 % 5 + 1 = 4.
    const std::string prefix = "json.order.items." + std::to_string(n);
    tx.vars.ArgsPost()->Add(prefix + ".sku", "SKU-" + std::to_string(10000 + n));
    tx.vars.ArgsPost()->Add(prefix + ".name", "Blue cotton shirt, size M");
    tx.vars.ArgsPost()->Add(prefix + ".qty", std::to_string(n % 5 + 1));
    tx.vars.ArgsPost()->Add(prefix + ".note", "Please gift wrap with a card");
    ++n;
  }
  body += "]}}";
  tx.vars.RequestBody()->Set(body);
  // Added only once the body is closed, so that the header gives its true length, 4061 bytes for
  // the 40 items.
  tx.vars.RequestHeaders()->Add("Content-Length", std::to_string(body.size()));
  RunPhases(state, tx);
}
BENCHMARK(BM_RuleGroupJsonPost4K);

}  // namespace
