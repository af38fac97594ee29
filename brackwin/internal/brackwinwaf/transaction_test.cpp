#include "brackwin/internal/brackwinwaf/transaction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "brackwin/internal/brackwinwaf/testing/rule_builder.h"
#include "brackwin/internal/brackwinwaf/waf.h"

namespace brackwin::brackwinwaf {
namespace {

using testing::RuleBuilder;
using Values = std::vector<std::string>;

// Counts the evaluations of each phase in TX:ran_<phase>.
void AddCounters(WAF& waf) {
  for (int p = 1; p <= 5; ++p)
    waf.Rules.Add(RuleBuilder()
                      .Act("id", std::to_string(900 + p))
                      .Act("phase", std::to_string(p))
                      .Act("setvar", "tx.ran_" + std::to_string(p) + "=+1")
                      .Build());
}

std::string Tx(Transaction& tx, const std::string& key) {
  auto v = tx.RuleVariables().TX()->Get(key);
  return v.empty() ? "" : v.front();
}

TEST(Transaction, ProcessURIFillsTheRequestLineVariables) {
  WAF waf;
  auto* tx = waf.NewTransaction();
  auto& v = tx->RuleVariables();
  tx->ProcessURI("/a%20b/c.php?x=1&x=2#frag", "GET", "HTTP/1.1");
  EXPECT_EQ(v.RequestLine()->Get(), "GET /a%20b/c.php?x=1&x=2#frag HTTP/1.1");
  EXPECT_EQ(v.RequestFilename()->Get(), "/a b/c.php");
  EXPECT_EQ(v.RequestBasename()->Get(), "c.php");
  EXPECT_EQ(v.QueryString()->Get(), "x=1&x=2");
  EXPECT_EQ(v.ArgsGet()->Get("x"), (Values{"1", "2"}));
  EXPECT_EQ(v.RequestURI()->Get(), "/a%20b/c.php?x=1&x=2");
  EXPECT_EQ(v.UrlencodedError()->Get(), "0");
  tx->Close();

  tx = waf.NewTransaction();
  auto& w = tx->RuleVariables();
  tx->ProcessURI("/a%zz", "GET", "HTTP/1.1");
  EXPECT_NE(w.UrlencodedError()->Get(), "0");
  EXPECT_EQ(w.RequestFilename()->Get(), "/a%zz");
  EXPECT_EQ(w.RequestURI()->Get(), "/a%zz");
  EXPECT_EQ(w.QueryString()->Get(), "");
  EXPECT_EQ(w.ArgsGet()->Len(), 0u);
  tx->Close();

  tx = waf.NewTransaction();
  tx->ProcessURI("/dir/", "GET", "HTTP/1.1");
  EXPECT_EQ(tx->RuleVariables().RequestBasename()->Get(), "/dir/");
  tx->Close();
}

TEST(Transaction, RequestURIIsWrittenInCanonicalEscaping) {
  struct Case {
    std::string uri, request_uri, filename;
  };
  const Case cases[] = {
      {"/a%2fb/(x)!*", "/a%2fb/(x)!*", "/a/b/(x)!*"},     // kept as written
      {"/a b/<x>", "/a%20b/%3Cx%3E", "/a b/<x>"},         // escaped again
      {"/caf\xc3\xa9%41 (1)", "/caf%C3%A9A%20%281%29", "/caf\xc3\xa9" "A (1)"},
      {"/p?", "/p?", "/p"},
      {"http://Host:80/x?y=1", "http://Host:80/x?y=1", "/x"},
  };
  WAF waf;
  for (const auto& c : cases) {
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(c.uri, "GET", "HTTP/1.1");
    EXPECT_EQ(tx->RuleVariables().RequestURI()->Get(), c.request_uri) << c.uri;
    EXPECT_EQ(tx->RuleVariables().RequestFilename()->Get(), c.filename) << c.uri;
    EXPECT_EQ(tx->RuleVariables().RequestURIRaw()->Get(), c.uri);
    tx->Close();
  }
}

TEST(Transaction, ArgumentLimitCountsDistinctNames) {
  WAF waf;
  waf.ArgumentLimit = 2;
  auto* tx = waf.NewTransaction();
  tx->ProcessURI("/?a=1&b=2&c=3", "GET", "HTTP/1.1");
  EXPECT_EQ(tx->RuleVariables().ArgsGet()->Len(), 2u);
  tx->Close();
}

TEST(Transaction, ContentTypeSelectsTheBodyProcessor) {
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "URLENCODED"},
      {"application/x-www-form-urlencoded; charset=UTF-8", "URLENCODED"},
      {"Multipart/Form-Data; boundary=x", "MULTIPART"},
      {"application/json", ""},
  };
  WAF waf;
  for (const auto& c : cases) {
    auto* tx = waf.NewTransaction();
    tx->AddRequestHeader("Content-Type", c.value);
    EXPECT_EQ(tx->RuleVariables().RequestBodyProcessor()->Get(), c.want) << c.value;
    tx->Close();
  }
}

TEST(Transaction, PhasesRunOnceAndInOrder) {
  WAF waf;
  AddCounters(waf);
  auto* tx = waf.NewTransaction();
  EXPECT_FALSE(tx->ProcessResponseBody().interruption);  // before phase 3: nothing
  EXPECT_EQ(Tx(*tx, "ran_4"), "");
  tx->ProcessRequestHeaders();
  tx->ProcessRequestHeaders();
  EXPECT_EQ(Tx(*tx, "ran_1"), "1");
  tx->ProcessRequestBody();
  tx->ProcessResponseHeaders(200, "HTTP/1.1");
  tx->ProcessResponseBody();
  tx->ProcessLogging();
  for (int p = 1; p <= 5; ++p) EXPECT_EQ(Tx(*tx, "ran_" + std::to_string(p)), "1") << p;
  EXPECT_EQ(tx->RuleVariables().ResponseStatus()->Get(), "200");
  EXPECT_NE(tx->GetStopWatch().find("; combined="), std::string::npos);
  EXPECT_EQ(tx->Close(), "");
}

TEST(Transaction, ProcessRequestBytesLimit) {
  WAF waf;
  waf.RequestBodyLimit = 10;
  AddCounters(waf);
  auto* tx = waf.NewTransaction();
  tx->AddRequestHeader("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  tx->ProcessRequestHeaders();
  auto r = tx->ProcessRequestBytes("0123456789");
  EXPECT_EQ(r.error, "Brackwin: ProcessRequestBytes: Exceeded body size: 10 Limit: 10");
  EXPECT_EQ(Tx(*tx, "ran_2"), "");
  r = tx->ProcessRequestBytes("a=1&b=234");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(Tx(*tx, "ran_2"), "1");
  EXPECT_EQ(tx->RuleVariables().ArgsPost()->Get("b"), Values{"234"});
  tx->Close();
}

TEST(Transaction, RequestBodyLimitActions) {
  for (auto action : {BodyLimitAction::Reject, BodyLimitAction::ProcessPartial}) {
    WAF waf;
    waf.RequestBodyAccess = true;
    waf.RequestBodyLimit = 8;
    waf.RequestBodyLimitAction = action;
    auto* tx = waf.NewTransaction();
    tx->AddRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    tx->ProcessRequestHeaders();
    auto w = tx->WriteRequestBody("a=1234567890");
    EXPECT_EQ(tx->RuleVariables().InboundDataError()->Get(), "1");
    if (action == BodyLimitAction::Reject) {
      ASSERT_TRUE(w.interruption);
      EXPECT_EQ(w.interruption->Status, 413);
      EXPECT_EQ(w.interruption->Action, "deny");
      EXPECT_EQ(w.count, 0u);
    } else {
      EXPECT_FALSE(w.interruption);
      EXPECT_EQ(w.count, 8u);
      EXPECT_EQ(tx->RuleVariables().ArgsPost()->Get("a"), Values{"123456"});
    }
    tx->Close();
  }
}

// A transaction's own body limit (ctl) holds both ways: above the
// instance's, the whole body is read, past the memory limit into the
// temporary file, and judged; below it, the smaller limit cuts.
TEST(Transaction, BodyLimitOfTheTransaction) {
  const std::string body = "a=" + std::string(300, 'x') + "&z=evil";
  struct Case {
    const char* name;
    const char* ctl;
    int how;  // 0 one write, 1 writes of 10 bytes, 2 from a reader
    bool interrupted;
  } cases[] = {
      {"raised, one write", "requestBodyLimit=1000", 0, false},
      {"raised, many writes", "requestBodyLimit=1000", 1, false},
      {"raised, from a reader", "requestBodyLimit=1000", 2, false},
      {"lowered, one write", "requestBodyLimit=32", 0, true},
      {"lowered, from a reader", "requestBodyLimit=32", 2, true},
  };
  for (const auto& c : cases) {
    WAF waf;
    waf.RequestBodyAccess = true;
    waf.RequestBodyLimit = 64;
    waf.RequestBodyLimitAction = BodyLimitAction::Reject;
    waf.Rules.Add(RuleBuilder().Act("id", "1").Act("phase", "1").Act("ctl", c.ctl).Build());
    waf.Rules.Add(RuleBuilder()
                      .Target("ARGS_POST:z")
                      .Op("rx", "evil")
                      .Act("id", "2")
                      .Act("phase", "2")
                      .Act("tag", "t")
                      .Act("pass")
                      .Build());
    auto* tx = waf.NewTransaction();
    tx->AddRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    tx->ProcessRequestHeaders();
    BodyResult w;
    if (c.how == 0) {
      w = tx->WriteRequestBody(body);
    } else if (c.how == 1) {
      for (size_t at = 0; at < body.size() && !w.interruption && w.error.empty(); at += 10)
        w = tx->WriteRequestBody(std::string_view(body).substr(at, 10));
    } else {
      bodyprocessors::StringReader in(body);
      w = tx->ReadRequestBodyFrom(in);
    }
    EXPECT_EQ(w.error, "") << c.name;
    EXPECT_EQ(w.interruption.has_value(), c.interrupted) << c.name;
    if (!c.interrupted) {
      EXPECT_EQ(tx->ProcessRequestBody().error, "") << c.name;
      ASSERT_EQ(tx->MatchedRules().size(), 1u) << c.name;
      EXPECT_EQ(tx->RuleVariables().ArgsPost()->Get("a"), Values{std::string(300, 'x')}) << c.name;
    }
    tx->Close();
  }

  // The response side alike.
  WAF waf;
  waf.ResponseBodyAccess = true;
  waf.ResponseBodyLimit = 64;
  auto* tx = waf.NewTransaction();
  tx->ResponseBodyLimit = 1000;
  auto w = tx->WriteResponseBody(body);
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.count, body.size());
  tx->Close();
}

// Body arguments are views of the body in memory. A later write, which
// may move the body or send it to a file, and the end of the transaction
// leave every argument as it was read.
TEST(Transaction, BodyArgumentsOutliveLaterWritesToTheBody) {
  struct Case {
    const char* processor;
    std::string body;
    std::string key, want;
  };
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nval\r\n--b--\r\n";
  const Case cases[] = {
      {"URLENCODED", "name=Jane&city=Spring%20field", "city", "Spring field"},
      {"URLENCODED", "name=Jane&city=Springfield", "name", "Jane"},
      {"JSON", R"({"name":"Jane","n":42,"e":"a\nb"})", "json.name", "Jane"},
      {"JSON", R"({"name":"Jane","n":42,"e":"a\nb"})", "json.n", "42"},
      {"JSON", R"({"name":"Jane","n":42,"e":"a\nb"})", "json.e", "a\nb"},
      {"MULTIPART", part, "f", "val"},
  };
  for (const auto& c : cases) {
    for (size_t more : {size_t{16}, size_t{100000}}) {  // in memory; to a file
      WAF waf;
      waf.RequestBodyAccess = true;
      waf.SetRequestBodyInMemoryLimit(1024);
      auto* tx = waf.NewTransaction();
      tx->AddRequestHeader("Content-Type", "multipart/form-data; boundary=b");
      tx->ProcessRequestHeaders();
      tx->RuleVariables().RequestBodyProcessor()->Set(c.processor);
      tx->WriteRequestBody(c.body);
      tx->ProcessRequestBody();
      auto& args = *tx->RuleVariables().ArgsPost();
      const std::string_view body = [&] {
        std::string_view v;
        EXPECT_TRUE(tx->RequestBodyReader()->View(&v));
        return v;
      }();
      std::string_view got;
      ASSERT_TRUE(args.GetFirst(c.key, &got)) << c.body;
      EXPECT_EQ(got, c.want);
      const bool decoded = c.want.find_first_of(" \n") != std::string::npos;
      EXPECT_EQ(got.data() >= body.data() && got.data() < body.data() + body.size(), !decoded) << c.key;

      tx->WriteRequestBody(std::string(more, 'x'));
      EXPECT_EQ(args.Get(c.key), Values{c.want}) << c.body << " " << more;
      EXPECT_EQ(tx->Close(), "");
    }
  }

  WAF waf;
  waf.ResponseBodyAccess = true;
  waf.ResponseBodyMimeTypes = {"application/json"};
  auto* tx = waf.NewTransaction();
  tx->ProcessRequestHeaders();
  tx->ProcessRequestBody();
  tx->AddResponseHeader("Content-Type", "application/json");
  tx->RuleVariables().ResponseBodyProcessor()->Set("JSON");
  tx->ProcessResponseHeaders(200, "HTTP/1.1");
  tx->WriteResponseBody(R"({"token":"abc"})");
  tx->ProcessResponseBody();
  tx->WriteResponseBody(std::string(4096, 'x'));
  EXPECT_EQ(tx->RuleVariables().ResponseArgs()->Get("json.token"), Values{"abc"});
  EXPECT_EQ(tx->Close(), "");
}

TEST(Transaction, ResponseBodyProcessableOnlyForListedTypes) {
  for (const std::string ct : {"text/html; charset=utf-8", "Text/HTML"}) {
    WAF waf;
    waf.ResponseBodyAccess = true;
    waf.ResponseBodyMimeTypes = {"text/html"};
    AddCounters(waf);
    auto* tx = waf.NewTransaction();
    tx->ProcessRequestHeaders();
    tx->ProcessRequestBody();
    tx->AddResponseHeader("Content-Type", ct);
    tx->ProcessResponseHeaders(200, "HTTP/1.1");
    tx->WriteResponseBody("<p>hi</p>");
    tx->ProcessResponseBody();
    EXPECT_EQ(Tx(*tx, "ran_4"), "1");
    bool processable = ct == "text/html; charset=utf-8";
    EXPECT_EQ(tx->RuleVariables().ResponseBody()->Get(), processable ? "<p>hi</p>" : "") << ct;
    EXPECT_EQ(tx->RuleVariables().ResponseContentLength()->Get(), processable ? "9" : "") << ct;
    tx->Close();
  }
}

TEST(Transaction, ResponseBodyOfExactlyTheLimitIsRejected) {
  for (size_t size : {size_t{4}, size_t{5}}) {
    WAF waf;
    waf.ResponseBodyAccess = true;
    waf.ResponseBodyLimit = 5;
    waf.ResponseBodyLimitAction = BodyLimitAction::Reject;
    auto* tx = waf.NewTransaction();
    auto w = tx->WriteResponseBody(std::string(size, 'x'));
    EXPECT_EQ(w.interruption.has_value(), size == 5);
    tx->Close();
  }
}

TEST(Transaction, MultipartUploadLeavesNoTemporaryFile) {
  auto dir = std::filesystem::temp_directory_path() / ("txmp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    WAF waf;
    waf.RequestBodyAccess = true;
    waf.UploadDir = dir.string();
    waf.TmpDir = dir.string();
    waf.SetRequestBodyInMemoryLimit(16);  // the body itself goes to a file too
    auto* tx = waf.NewTransaction();
    tx->AddRequestHeader("Content-Type", "multipart/form-data; boundary=b");
    tx->ProcessRequestHeaders();
    tx->WriteRequestBody(
        "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nval\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"u\"; filename=\"x.txt\"\r\n\r\n0123456789\r\n--b--\r\n");
    tx->ProcessRequestBody();
    EXPECT_EQ(tx->RuleVariables().ArgsPost()->Get("f"), Values{"val"});
    EXPECT_EQ(tx->RuleVariables().FilesCombinedSize()->Get(), "13");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);
    EXPECT_EQ(tx->Close(), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0);
  }
  std::filesystem::remove_all(dir);
}

TEST(Transaction, DisruptiveRuleInDetectionOnlyDoesNotInterrupt) {
  for (auto engine : {types::RuleEngineOn, types::RuleEngineDetectionOnly}) {
    WAF waf;
    waf.RuleEngine = engine;
    waf.Rules.Add(RuleBuilder().Act("id", "1").Act("phase", "1").Act("deny").Act("status", "403").Build());
    auto* tx = waf.NewTransaction();
    auto i = tx->ProcessRequestHeaders();
    EXPECT_EQ(i.has_value(), engine == types::RuleEngineOn);
    tx->Close();
  }
}

TEST(Transaction, PooledReuseStartsClean) {
  WAF waf;
  auto* tx = waf.NewTransactionWithID("first");
  tx->ForceResponseBodyVariable = true;
  tx->AddRequestHeader("X-A", "1");
  tx->Close();
  auto* again = waf.NewTransactionWithID("second");
  EXPECT_EQ(again, tx);
  EXPECT_FALSE(again->ForceResponseBodyVariable);
  EXPECT_EQ(again->RuleVariables().RequestHeaders()->Len(), 0u);
  EXPECT_EQ(again->RuleVariables().UniqueID()->Get(), "second");
  EXPECT_EQ(Tx(*again, "10"), "");
  EXPECT_EQ(again->RuleVariables().TX()->Len(), 11u);
  again->Close();
}

TEST(Transaction, PoolUnderManyThreads) {
  WAF waf;
  AddCounters(waf);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&waf, t] {
      for (int i = 0; i < 200; ++i) {
        auto* tx = waf.NewTransaction();
        tx->ProcessURI("/p?t=" + std::to_string(t), "GET", "HTTP/1.1");
        tx->ProcessRequestHeaders();
        EXPECT_EQ(tx->RuleVariables().ArgsGet()->Get("t"), Values{std::to_string(t)});
        EXPECT_EQ(Tx(*tx, "ran_1"), "1");
        tx->Close();
      }
    });
  }
  for (auto& th : threads) th.join();
}

// A thread gets back the transaction it closed last, even when another
// thread closed one after it; a thread with none of its own takes one that
// others closed before a new one is made.
TEST(Transaction, PoolKeepsEachThreadsOwnAndReusesTheRest) {
  WAF waf;
  auto on_thread = [](auto f) { std::thread(f).join(); };
  Transaction* mine = waf.NewTransaction();
  Transaction* theirs = nullptr;
  on_thread([&] { theirs = waf.NewTransaction(); });
  ASSERT_NE(theirs, mine);
  mine->Close();
  on_thread([&] { theirs->Close(); });
  EXPECT_EQ(waf.NewTransaction(), mine);
  EXPECT_EQ(waf.NewTransaction(), theirs);
  on_thread([&] {
    // Both are open: a new one.
    Transaction* third = waf.NewTransaction();
    EXPECT_NE(third, mine);
    EXPECT_NE(third, theirs);
    third->Close();
    mine->Close();  // closed here, though taken on the main thread
  });
  std::set<Transaction*> taken{waf.NewTransaction(), waf.NewTransaction()};
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(taken.count(mine));
  EXPECT_FALSE(taken.count(theirs));
  for (Transaction* tx : taken) tx->Close();
  theirs->Close();
}

// Threads that start together each get a shelf of their own: every one
// takes back the transaction it closed while the others close theirs.
TEST(Transaction, PoolThreadsStartingTogetherKeepTheirOwn) {
  WAF waf;
  constexpr int kThreads = 8;
  std::barrier step(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> kept{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      step.arrive_and_wait();
      Transaction* first = waf.NewTransaction();
      step.arrive_and_wait();  // all open: each made its own
      first->Close();
      step.arrive_and_wait();  // all closed
      Transaction* again = waf.NewTransaction();
      if (again == first) kept.fetch_add(1);
      step.arrive_and_wait();
      again->Close();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kept.load(), kThreads);
}

TEST(WAFInstance, IdsDrawnOnManyThreadsDiffer) {
  WAF waf;
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&waf, &ids, t] {
      for (int i = 0; i < kEach; ++i) {
        Transaction* tx = waf.NewTransaction();
        ids[t].emplace_back(tx->ID());
        tx->Close();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// A record taken out of a transaction names its rule for as long as the
// record lives: after the transaction is closed and its instance is gone,
// whether the rule was there when the transaction was first made or added
// to the rules after it was pooled.
TEST(Transaction, RecordsKeepTheirRulesAfterTheInstanceIsGone) {
  auto tagged = [](int id) {
    return RuleBuilder()
        .Act("id", std::to_string(id))
        .Act("phase", "1")
        .Act("tag", "t-" + std::to_string(id))
        .Act("msg", "rule " + std::to_string(id))
        .Act("pass")
        .Build();
  };
  std::vector<types::MatchedRule> kept;
  {
    auto waf = std::make_unique<WAF>();
    ASSERT_EQ(waf->Rules.Add(tagged(11)), "");
    auto run = [&] {
      auto* tx = waf->NewTransaction();
      tx->ProcessURI("/", "GET", "HTTP/1.1");
      tx->ProcessRequestHeaders();
      for (const auto& m : tx->MatchedRules()) kept.push_back(m);
      tx->Close();
    };
    run();
    // The pooled transaction met the first rule list; the next use sees
    // a rule more.
    ASSERT_EQ(waf->Rules.Add(tagged(12)), "");
    run();
  }
  std::vector<std::pair<int, std::string>> got;
  for (const auto& m : kept) got.emplace_back(m.Rule().ID(), m.Message());
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{11, "rule 11"}, {11, "rule 11"}, {12, "rule 12"}}));
}

TEST(WAFInstance, IdsAndValidation) {
  WAF waf;
  std::string id(waf.NewTransactionWithID("  ")->ID());
  EXPECT_EQ(id.size(), 19u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);

  EXPECT_EQ(waf.Validate(), "");
  waf.RequestBodyLimit = kMaxBodyLimit + 1;
  EXPECT_EQ(waf.Validate(), "request body limit should be at most 1GB");
  waf.RequestBodyLimit = 100;
  waf.SetRequestBodyInMemoryLimit(100);
  EXPECT_EQ(waf.Validate(), "");
  waf.SetRequestBodyInMemoryLimit(101);
  EXPECT_EQ(waf.Validate(), "request body limit should be at least the memory limit");
  waf.SetRequestBodyInMemoryLimit(100);
  waf.ArgumentLimit = 0;
  EXPECT_EQ(waf.Validate(), "argument limit should be bigger than 0");
}

TEST(WAFInstance, UpdateRuleFlags) {
  WAF waf;
  std::ostringstream out;
  auto* saved = std::cout.rdbuf(out.rdbuf());
  EXPECT_FALSE(waf.WafUpdateRuleFlags("hideflag", std::string("yes")));
  EXPECT_FALSE(waf.HideValues);
  EXPECT_TRUE(waf.WafUpdateRuleFlags("hideflag", true));
  EXPECT_TRUE(waf.HideValues);
  EXPECT_TRUE(waf.WafUpdateRuleFlags("recordruletimingsclear", std::any()));
  EXPECT_TRUE(waf.WafGetRulesInfo("").empty());
  EXPECT_FALSE(waf.WafUpdateRuleFlags("nosuch", true));
  EXPECT_FALSE(waf.WafUpdateRuleFlags("recordruletimings", 7));
  EXPECT_FALSE(waf.WafUpdateRuleFlags("printtransformationrule", std::any()));
  std::cout.rdbuf(saved);
  std::string printed = out.str();
  for (const char* line : {"WafUpdateRuleFlags: Invalid parameters :  hideflag  or value:  yes\n",
                           "WafUpdateRuleFlags: updating hideflag:  false true\n",
                           "WafUpdateRuleFlags: Invalid parameters :  nosuch  or value:  true\n",
                           "WafUpdateRuleFlags: Invalid parameters :  recordruletimings  or value:  7\n",
                           "WafUpdateRuleFlags: Invalid parameters :  printtransformationrule  or value:  <nil>\n"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
}

}  // namespace
}  // namespace brackwin::brackwinwaf

namespace brackwin::brackwinwaf {
namespace {

TEST(TransactionAudit, LoggingPhaseWritesTheSelectedParts) {
  auto path = std::filesystem::temp_directory_path() / ("txaudit-" + std::to_string(::getpid()) + ".log");
  {
    WAF waf;
    waf.AuditLogParts = {types::AuditLogPartRequestHeaders, types::AuditLogPartResponseHeaders,
                         types::AuditLogPartAuditLogTrailer};
    waf.ComponentNames = {"crs"};
    waf.AuditLogWriterConfig.Target = path.string();
    waf.AuditLogWriterConfig.Formatter_ = auditlog::JSONFormatter();
    ASSERT_EQ(waf.InitAuditLogWriter(), "");
    EXPECT_EQ(waf.InitAuditLogWriter(), "audit log writer already initialized");
    auto* tx = waf.NewTransactionWithID("AUDIT1");
    tx->ProcessConnection("10.1.1.1", 1234, "10.2.2.2", 443);
    tx->AddRequestHeader("Host", "example");
    tx->ProcessRequestHeaders();
    tx->ProcessRequestBody();
    tx->AddResponseHeader("X-Up", "1");
    tx->ProcessResponseHeaders(201, "HTTP/1.1");
    auditlog::Log log = tx->AuditLog();
    ASSERT_TRUE(log.Transaction_.Request_);
    EXPECT_EQ(log.Transaction_.Request_->Headers_->at("host"), std::vector<std::string>{"example"});
    ASSERT_TRUE(log.Transaction_.Response_);
    EXPECT_EQ(log.Transaction_.Response_->Status, 201);
    ASSERT_TRUE(log.Transaction_.Producer_);
    EXPECT_EQ(log.Transaction_.Producer_->RuleEngine, "On");
    EXPECT_EQ(log.Transaction_.HostPort, 443);
    tx->ProcessLogging();
    tx->Close();
  }
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("\"id\":\"AUDIT1\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"rulesets\":[\"crs\"]"), std::string::npos) << line;
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace brackwin::brackwinwaf

namespace brackwin::brackwinwaf {
namespace {

TEST(Transaction, BodyLimitMessages) {
  for (auto action : {BodyLimitAction::Reject, BodyLimitAction::ProcessPartial}) {
    auto out = std::make_shared<std::ostringstream>();
    WAF waf;
    waf.Logger = debuglog::Logger::Noop().WithOutput(out).WithLevel(debuglog::LevelDebug);
    waf.RequestBodyAccess = true;
    waf.RequestBodyLimit = 4;
    waf.RequestBodyLimitAction = action;
    auto* tx = waf.NewTransaction();
    tx->ProcessRequestHeaders();
    tx->WriteRequestBody("123456");
    tx->Close();
    const std::string reject = "Disrupting transaction with body size above the configured limit (Action Reject)";
    const std::string partial =
        "Processing request body whose size reached the configured limit (Action ProcessPartial)";
    bool is_reject = action == BodyLimitAction::Reject;
    EXPECT_EQ(out->str().find(reject) != std::string::npos, is_reject) << out->str();
    EXPECT_EQ(out->str().find(partial) != std::string::npos, !is_reject) << out->str();
  }
}

// One transaction with request headers and a form body, a response and a
// logged match, written by each of the three formats.
class AuditFormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    waf_.RequestBodyAccess = true;
    waf_.ComponentNames = {"crs"};
    waf_.ProducerConnector = "dorrik";
    waf_.AuditLogParts = {types::AuditLogPartRequestHeaders, types::AuditLogPartRequestBody,
                          types::AuditLogPartResponseHeaders, types::AuditLogPartAuditLogTrailer,
                          types::AuditLogPartRulesMatched};
    auto rule = RuleBuilder()
                    .Target("ARGS_POST:q")
                    .Op("rx", "attack")
                    .Act("id", "4242")
                    .Act("phase", "2")
                    .Act("msg", "attack in q")
                    .Act("tag", "t1")
                    .Act("log")
                    .Act("pass")
                    .Build();
    rule->Raw_ = "SecRule ARGS_POST:q \"@rx attack\" \"id:4242\"";
    waf_.Rules.Add(std::move(rule));
    tx_ = waf_.NewTransactionWithID("FIXTURE1");
    tx_->ProcessConnection("192.0.2.1", 40000, "192.0.2.2", 8080);
    tx_->ProcessURI("/form", "POST", "HTTP/1.1");
    tx_->AddRequestHeader("Host", "shop");
    tx_->AddRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    tx_->ProcessRequestHeaders();
    tx_->WriteRequestBody("q=attack");
    tx_->ProcessRequestBody();
    tx_->AddResponseHeader("Server", "up");
    tx_->ProcessResponseHeaders(200, "HTTP/1.1");
    log_ = tx_->AuditLog();
  }
  void TearDown() override { tx_->Close(); }

  WAF waf_;
  Transaction* tx_ = nullptr;
  auditlog::Log log_;
};

TEST_F(AuditFormatsTest, JSON) {
  std::string err;
  auto v = boost::json::parse(auditlog::JSONFormatter()->Format(log_, &err)).as_object();
  const auto& t = v.at("transaction").as_object();
  EXPECT_EQ(t.at("id").as_string(), "FIXTURE1");
  EXPECT_EQ(t.at("client_ip").as_string(), "192.0.2.1");
  EXPECT_EQ(t.at("client_port").as_int64(), 40000);
  EXPECT_EQ(t.at("host_port").as_int64(), 8080);
  EXPECT_EQ(t.at("request").at("headers").at("host").at(0).as_string(), "shop");
  EXPECT_EQ(t.at("request").at("body").as_string(), "q=attack");
  EXPECT_TRUE(t.at("request").at("files").as_array().empty());
  EXPECT_EQ(t.at("response").at("status").as_int64(), 200);
  EXPECT_EQ(t.at("response").at("headers").at("server").at(0).as_string(), "up");
  EXPECT_EQ(t.at("producer").at("connector").as_string(), "dorrik");
  EXPECT_EQ(t.at("producer").at("rule_engine").as_string(), "On");
  const auto& m = v.at("messages").as_array();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].at("actionset").as_string(), "crs");
  EXPECT_EQ(m[0].at("message").as_string(), "attack in q");
  EXPECT_EQ(m[0].at("data").at("id").as_int64(), 4242);
  EXPECT_EQ(m[0].at("data").at("tags").at(0).as_string(), "t1");
}

TEST_F(AuditFormatsTest, LegacyJSON) {
  std::string err;
  auto v = boost::json::parse(auditlog::LegacyJSONFormatter()->Format(log_, &err)).as_object();
  EXPECT_EQ(v.at("transaction").at("transaction_id").as_string(), "FIXTURE1");
  EXPECT_EQ(v.at("transaction").at("remote_port").as_int64(), 40000);
  EXPECT_EQ(v.at("request").at("headers").at("content-type").as_string(), "application/x-www-form-urlencoded");
  EXPECT_EQ(v.at("response").at("status").as_int64(), 200);
  const auto& audit = v.at("audit_data");
  EXPECT_EQ(audit.at("messages").at(0).as_string(), "attack in q");
  EXPECT_EQ(audit.at("producer").at(0).as_string(), "dorrik");
  EXPECT_EQ(audit.at("producer").at(1).as_string(), "crs");
  EXPECT_EQ(audit.at("engine_mode").as_string(), "On");
}

TEST_F(AuditFormatsTest, Native) {
  std::string err;
  std::string out = auditlog::NativeFormatter()->Format(log_, &err);
  ASSERT_GT(out.size(), 12u);
  std::string boundary = out.substr(2, 10);
  const std::string head = log_.Transaction_.Timestamp;
  const std::string tx = "[" + head + "] FIXTURE1 192.0.2.1 40000 192.0.2.2 8080\n";
  std::string want;
  auto section = [&](char part, const std::string& body) { want += "--" + boundary + "-" + part + "--\n" + tx + body + "\n"; };
  // The request line fields of the record are never filled.
  section('B', "  \ncontent-type: application/x-www-form-urlencoded\nhost: shop\n");
  section('C', "q=attack");
  section('F', "server: up\n");
  section('H', "Stopwatch: \nResponse-Body-Transformed: \nProducer: \nServer: ");
  section('K', "SecRule ARGS_POST:q \"@rx attack\" \"id:4242\"\n");
  // Header lines come in no fixed order: B is checked by its size and its
  // lines, everything after it exactly.
  EXPECT_EQ(out.size(), want.size()) << out;
  EXPECT_EQ(out.rfind("--" + boundary + "-B--\n" + tx + "  \n", 0), 0u) << out;
  EXPECT_NE(out.find("\nhost: shop\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ncontent-type: application/x-www-form-urlencoded\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("-C--")), want.substr(want.find("-C--"))) << out;
}

}  // namespace
}  // namespace brackwin::brackwinwaf

namespace brackwin::brackwinwaf {
namespace {

// The writer is set up by the first transaction that logs, whichever task
// it runs on; every record lands whole, one line each.
TEST(TransactionAudit, ConcurrentLoggingInitialisesTheWriterOnce) {
  auto path = std::filesystem::temp_directory_path() / ("txaudit-mt-" + std::to_string(::getpid()) + ".log");
  constexpr int kThreads = 6, kEach = 50;
  {
    WAF waf;
    waf.AuditLogParts = {types::AuditLogPartRequestHeaders};
    waf.AuditLogWriterConfig.Target = path.string();
    waf.AuditLogWriterConfig.Formatter_ = auditlog::JSONFormatter();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&waf] {
        for (int i = 0; i < kEach; ++i) {
          auto* tx = waf.NewTransaction();
          tx->AddRequestHeader("Host", std::string(200, 'h'));
          tx->ProcessRequestHeaders();
          tx->ProcessLogging();
          tx->Close();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(waf.InitAuditLogWriter(), "audit log writer already initialized");
  }
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
  }
  EXPECT_EQ(lines, kThreads * kEach);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace brackwin::brackwinwaf

namespace brackwin::brackwinwaf {
namespace {

TEST(WAFInstance, TransactionDebugLevelAppliesToNewTransactionsOnly) {
  auto out = std::make_shared<std::ostringstream>();
  WAF waf;
  waf.Logger = debuglog::Logger::Noop().WithOutput(out);  // level 0: silent
  auto* before = waf.NewTransactionWithID("BEFORE");
  SetTransactionDebugLevel(9);
  auto* after = waf.NewTransactionWithID("AFTER");
  SetTransactionDebugLevel(0);
  before->Close();
  after->Close();
  const std::string text = out->str();
  EXPECT_NE(text.find("Transaction finished"), std::string::npos) << text;
  EXPECT_NE(text.find("AFTER"), std::string::npos) << text;
  EXPECT_EQ(text.find("BEFORE"), std::string::npos) << text;
}

TEST(WAFInstance, DebugLogPathAndLevel) {
  auto dir = std::filesystem::temp_directory_path() / ("wafdebug-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    WAF waf;
    EXPECT_EQ(waf.SetDebugLogLevel(10), "invalid log level");
    ASSERT_EQ(waf.SetDebugLogLevel(4), "");
    const auto path = dir / "debug.log";
    ASSERT_EQ(waf.SetDebugLogPath(path.string()), "");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(waf.SetDebugLogPath((dir / "missing" / "debug.log").string()), "");
    waf.NewTransactionWithID("LOGGED")->Close();  // still written to the first file
    waf.Logger = debuglog::Logger::Noop();        // flushes and closes the file
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("LOGGED"), std::string::npos) << ss.str();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brackwin::brackwinwaf
