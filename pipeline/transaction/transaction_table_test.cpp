#include "pipeline/transaction/transaction_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/stats/merge_stats.h"
#include "core/stats/transaction_figures.h"
#include "pipeline/merge/merge.h"
#include "pipeline/modules/registry_testing.h"

namespace dorrik {
namespace {

using testing::LogCapture;
using testing::MakeRecord;

constexpr int64_t kSec = 1'000'000'000;

class TransactionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSeamsForTest();
    ClearModuleSlotsForTest();
    testing::StartRegistry();
    Transactions().SetClockForTest([this] { return now_; });
    Transactions().MarkScannedNow();
    Transactions().SetEntryTimeOut(2);
  }
  void TearDown() override {
    Transactions().SetClockForTest(nullptr);
    Transactions().Reset();
    ClearModuleSlotsForTest();
    ResetSeamsForTest();
    ResetMergeHooksForTest();
    SetAPIConfigSource({});
  }
  // Creates a stored context for `id` at the current time.
  std::shared_ptr<TransactionContext> Create(const std::string& id) {
    auto rec = MakeRecord(id, PSrcInfo_PSourceType::REQUEST_LOG);
    return Transactions().getTransactionContext(*rec).first;
  }
  void Scan() {
    now_ += 2 * kSec;  // a tick
    Transactions().handleTransactionTimeouts();
  }
  bool Stored(const std::string& id) {
    NormalizedMsgInfo r;
    r.Id = id;
    return Transactions().getTrasactionNoCreate(r) != nullptr;
  }
  int64_t now_ = 1000 * kSec;
};

TEST_F(TransactionTableTest, HalvesShareOneContext) {
  Seams().getAPIPathParams = [](const NormalizedMsgInfo& rec, const std::string&) {
    return std::pair<std::string, std::map<std::string, std::string>>{
        rec.ValidHTTPReq ? "/api/{id}" : "", {{"id", "7"}}};
  };
  SetAPIConfigSource([](std::string_view app) -> std::shared_ptr<const APIConfigMap> {
    if (app != "app1") return nullptr;
    auto item = [](uint64_t id) {
      APIConfigItemType i;
      i.APIID = id;
      i.ModuleRunList = 0x6;
      i.SendCompleteMsg = true;
      return i;
    };
    return std::make_shared<const APIConfigMap>(APIConfigMap{{"GET /api/{id}", item(42)}, {"*", item(1)}});
  });
  const uint64_t created_before = TransactionDetails.CreatedTransactions.load();

  auto req = MakeRecord("tx1", PSrcInfo_PSourceType::REQUEST_LOG);
  req->ModuleRunList = 0;
  req->HTTPReq.CannonicalHeaders["Host"] = {"api.example"};
  auto [ctx1, created1] = Transactions().getTransactionContext(*req);
  EXPECT_TRUE(created1);
  EXPECT_EQ(req->APIPath, "/api/{id}");
  EXPECT_EQ(req->PathParams.at("id"), "7");
  EXPECT_EQ(req->APIString, "GET /api/{id}");
  EXPECT_EQ(req->APIID, 42u);
  EXPECT_EQ(req->ModuleRunList, 0x6u);

  // The request half is held by the merge; the response half learns the
  // application, API and request line from the context.
  ctx1->req_msg = std::move(req);
  auto resp = MakeRecord("tx1", PSrcInfo_PSourceType::RESPONSE_LOG, "", "");
  resp->HTTPReq.Uri.clear();
  resp->HTTPReq.Url.clear();
  resp->ModuleRunList = 0;
  auto [ctx2, created2] = Transactions().getTransactionContext(*resp);
  EXPECT_FALSE(created2);
  EXPECT_EQ(ctx1.get(), ctx2.get());
  EXPECT_EQ(resp->IdentifiedApp, "app1");
  EXPECT_EQ(resp->APIString, "GET /api/{id}");
  EXPECT_EQ(resp->APIID, 42u);
  EXPECT_EQ(resp->ModuleRunList, 0x6u);
  EXPECT_EQ(resp->HTTPReq.Method, "GET");
  EXPECT_EQ(resp->HTTPReq.Uri, "/api/items");
  EXPECT_EQ(resp->HTTPReq.Url, "/api/items?x=1");
  EXPECT_EQ(resp->HTTPResp.CannonicalHeaders.at("Host"), std::vector<std::string>{"api.example"});
  EXPECT_EQ(resp->HTTPResp.Headers.at("Host"), std::vector<std::string>{"api.example"});
  EXPECT_EQ(TransactionDetails.CreatedTransactions.load() - created_before, 1u);
  EXPECT_EQ(Transactions().ActiveCount(), 1u);
}

TEST_F(TransactionTableTest, HalvesThatArriveTogetherStoreOneContext) {
  // Both halves of each transaction (and a third record of it) look it up
  // at once from threads of their own: each id is stored once, every record
  // gets that context, and exactly one of them made it.
  constexpr int kIds = 200;
  constexpr int kThreads = 3;
  const uint64_t created_before = TransactionDetails.CreatedTransactions.load();
  std::vector<std::vector<TransactionContext*>> got(kThreads, std::vector<TransactionContext*>(kIds));
  std::vector<std::vector<bool>> made(kThreads, std::vector<bool>(kIds));
  std::vector<std::shared_ptr<TransactionContext>> keep(kThreads * kIds);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kIds; ++i) {
        auto rec = MakeRecord("race" + std::to_string(i),
                              t == 1 ? PSrcInfo_PSourceType::RESPONSE_LOG : PSrcInfo_PSourceType::REQUEST_LOG);
        auto [ctx, created] = Transactions().getTransactionContext(*rec);
        got[t][i] = ctx.get();
        made[t][i] = created;
        keep[t * kIds + i] = std::move(ctx);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kIds; ++i) {
    int makers = 0;
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(got[t][i], got[0][i]) << i;
      makers += made[t][i];
    }
    EXPECT_EQ(makers, 1) << i;
    NormalizedMsgInfo r;
    r.Id = "race" + std::to_string(i);
    EXPECT_EQ(Transactions().getTrasactionNoCreate(r).get(), got[0][i]) << i;
  }
  EXPECT_EQ(Transactions().ActiveCount(), size_t{kIds});
  EXPECT_EQ(TransactionDetails.CreatedTransactions.load() - created_before, uint64_t{kIds});

  // The table still deletes them one by one.
  for (int i = 0; i < kIds; ++i) Transactions().deleteTransactionContext("race" + std::to_string(i), "test");
  EXPECT_EQ(Transactions().ActiveCount(), 0u);
}

TEST_F(TransactionTableTest, MergedRecordsGetUnstoredContexts) {
  const uint64_t created_before = TransactionDetails.CreatedTransactions.load();
  auto a = MakeRecord("m", PSrcInfo_PSourceType::MERGED_LOG);
  auto b = MakeRecord("m", PSrcInfo_PSourceType::MERGED_LOG);
  auto [ca, created_a] = Transactions().getTransactionContext(*a);
  auto [cb, created_b] = Transactions().getTransactionContext(*b);
  EXPECT_TRUE(created_a);
  EXPECT_TRUE(created_b);
  EXPECT_NE(ca.get(), cb.get());
  EXPECT_EQ(Transactions().ActiveCount(), 0u);
  EXPECT_EQ(TransactionDetails.CreatedTransactions.load() - created_before, 2u);
}

// The texts the sources put in `Id` when the sender gave none ("NOT
// PRESENT" from the Envoy check, "Not available" from the NGINX and Software
// AG routes, empty from the access logs and spans): each record gets a
// context of its own, so that a check on one API is never judged by what
// another check without an id learned.
TEST_F(TransactionTableTest, RecordsWithoutAnIdEachGetAContextOfTheirOwn) {
  Seams().getAPIPathParams = [](const NormalizedMsgInfo& rec, const std::string&) {
    return std::pair<std::string, std::map<std::string, std::string>>{rec.HTTPReq.Uri, {}};
  };
  SetAPIConfigSource([](std::string_view) -> std::shared_ptr<const APIConfigMap> {
    APIConfigItemType a, free;
    a.APIID = 1;
    a.ModuleRunList = 0x4;
    free.APIID = 2;
    free.ModuleRunList = 0x2;
    return std::make_shared<const APIConfigMap>(APIConfigMap{{"GET /shop/a", a}, {"GET /shop/free", free}});
  });
  for (const char* id : {"", "NOT PRESENT", "Not available"}) {
    for (auto src : {PSrcInfo_PSourceType::REQUEST_LOG, PSrcInfo_PSourceType::RESPONSE_LOG}) {
      SCOPED_TRACE(std::string(id) + (src == PSrcInfo_PSourceType::REQUEST_LOG ? " request" : " response"));
      const uint64_t created = TransactionDetails.CreatedTransactions.load();
      auto first = MakeRecord(id, src);
      first->HTTPReq.Uri = "/shop/a";
      first->ModuleRunList = 0;
      auto second = MakeRecord(id, src);
      second->HTTPReq.Uri = "/shop/free";
      second->ModuleRunList = 0;
      auto [c1, created1] = Transactions().getTransactionContext(*first);
      auto [c2, created2] = Transactions().getTransactionContext(*second);
      EXPECT_TRUE(created1);
      EXPECT_TRUE(created2);
      EXPECT_NE(c1.get(), c2.get());
      EXPECT_TRUE(c1->own);
      EXPECT_TRUE(c2->own);
      // Keys of their own, which no sender's id gives; the records keep
      // the text they came with.
      EXPECT_NE(c1->refid, c2->refid);
      EXPECT_EQ(c1->refid.rfind(std::string(id) + "#own-", 0), 0u) << c1->refid;
      EXPECT_EQ(first->Id, id);
      EXPECT_EQ(second->Id, id);
      EXPECT_FALSE(Stored(id));
      EXPECT_FALSE(Stored(c1->refid));
      EXPECT_EQ(Transactions().ActiveCount(), 0u);
      EXPECT_EQ(TransactionDetails.CreatedTransactions.load() - created, 2u);
      // Each is judged on its own API.
      EXPECT_EQ(first->APIString, "GET /shop/a");
      EXPECT_EQ(first->APIID, 1u);
      EXPECT_EQ(second->APIString, "GET /shop/free");
      EXPECT_EQ(second->APIID, 2u);
      EXPECT_EQ(second->ModuleRunList, 0x2u);
    }
  }
}

TEST_F(TransactionTableTest, ARecordOfAnotherHostUnderTheSameIdGetsAContextOfItsOwn) {
  auto bank = MakeRecord("rid-1", PSrcInfo_PSourceType::REQUEST_LOG);
  bank->HTTPReq.CannonicalHeaders["Host"] = {"bank.example"};
  auto [stored, created] = Transactions().getTransactionContext(*bank);
  ASSERT_TRUE(created);
  EXPECT_FALSE(stored->own);
  EXPECT_EQ(stored->refid, "rid-1");

  struct Case {
    const char* name;
    std::vector<std::string> host;      // canonical "Host" of the second record
    std::vector<std::string> original;  // its "X-Qz-Original-Host"
    bool same;
  };
  const Case cases[] = {
      {"another host", {"shop.example"}, {}, false},
      {"another host with a port", {"shop.example:443"}, {}, false},
      {"the host in another case with a port", {"BANK.example:8443"}, {}, true},
      {"no host to tell", {}, {}, true},
      {"attributed, the original host agrees", {"front.example"}, {"bank.example"}, true},
      {"attributed, neither agrees", {"front.example"}, {"shop.example"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = MakeRecord("rid-1", PSrcInfo_PSourceType::RESPONSE_LOG);
    if (!c.host.empty()) rec->HTTPReq.CannonicalHeaders["Host"] = c.host;
    if (!c.original.empty()) rec->HTTPReq.CannonicalHeaders["X-Qz-Original-Host"] = c.original;
    auto [ctx, made] = Transactions().getTransactionContext(*rec);
    EXPECT_EQ(ctx.get() == stored.get(), c.same);
    EXPECT_EQ(made, !c.same);
    EXPECT_EQ(ctx->own, !c.same);
    if (!c.same) {
      EXPECT_NE(ctx->refid, "rid-1");
    }
  }
  EXPECT_EQ(Transactions().ActiveCount(), 1u);

  // The host check compares hosts only, never ports or case.
  TransactionHost a{"[2001:db8::1]:443", ""}, b{"2001:db8::1", ""}, c{"2001:db8::2", ""};
  EXPECT_TRUE(a.AgreesWith(b));
  EXPECT_FALSE(a.AgreesWith(c));
  EXPECT_TRUE(TransactionHost{}.AgreesWith(c));
}

TEST_F(TransactionTableTest, ExpiryIsMeasuredInWholeSecondsOfIdleness) {
  struct Case {
    int64_t idle_ms;
    bool deleted;
  };
  for (auto c : {Case{2900, false}, Case{3000, true}}) {
    Transactions().Reset();
    Transactions().MarkScannedNow();
    auto ctx = Create("idle");
    ctx->lastAccessed.store(now_ + 2 * kSec - c.idle_ms * 1'000'000);  // as seen by the next scan
    Scan();
    EXPECT_EQ(Stored("idle"), !c.deleted) << c.idle_ms;
  }
}

TEST_F(TransactionTableTest, ScanStopsAtTheFirstYoungOrBusyContext) {
  auto old1 = Create("old1");
  auto young = Create("young");
  auto old2 = Create("old2");
  const int64_t scan_at = now_ + 2 * kSec;
  old1->lastAccessed.store(scan_at - 10 * kSec);
  young->lastAccessed.store(scan_at - 1 * kSec);
  old2->lastAccessed.store(scan_at - 10 * kSec);
  const uint64_t timed_out_before = TransactionDetails.TimedOutTransactions.load();
  Scan();
  EXPECT_FALSE(Stored("old1"));
  EXPECT_TRUE(Stored("young"));
  EXPECT_TRUE(Stored("old2"));
  EXPECT_EQ(TransactionDetails.TimedOutTransactions.load() - timed_out_before, 1u);

  // A context whose first phase runs stops the walk and survives.
  Transactions().Reset();
  auto busy = Create("busy");
  auto behind = Create("behind");
  busy->lastAccessed.store(now_ - 10 * kSec);
  behind->lastAccessed.store(now_ - 10 * kSec);
  busy->state.store(ModuleTransactionState::TransactionInUse);
  Scan();
  EXPECT_TRUE(Stored("busy"));
  EXPECT_TRUE(Stored("behind"));
}

TEST_F(TransactionTableTest, ScanDeletesAnExpiredFrontOfManyBatchesAndStepsOverADeferredContext) {
  // More expired contexts than one hold of the table lock takes, one of
  // them busy (its mutex held by another thread) near the front.
  constexpr int kContexts = 300;
  std::vector<std::shared_ptr<TransactionContext>> ctxs;
  for (int i = 0; i < kContexts; ++i) {
    ctxs.push_back(Create("tx" + std::to_string(i)));
    ctxs.back()->lastAccessed.store(now_ - 10 * kSec);
  }
  auto young = Create("young");
  std::mutex go;
  go.lock();
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    std::lock_guard busy(ctxs[3]->mu);
    holding = true;
    std::lock_guard wait(go);
  });
  while (!holding) std::this_thread::yield();
  const uint64_t timed_out_before = TransactionDetails.TimedOutTransactions.load();
  const uint64_t deleted_before = TransactionDetails.DeletedTransactions.load();
  Scan();
  go.unlock();
  holder.join();
  EXPECT_TRUE(Stored("tx3"));
  EXPECT_TRUE(Stored("young"));
  for (int i = 0; i < kContexts; ++i) {
    if (i != 3) {
      EXPECT_FALSE(Stored("tx" + std::to_string(i))) << i;
    }
  }
  EXPECT_EQ(Transactions().ActiveCount(), 2u);
  EXPECT_EQ(TransactionDetails.TimedOutTransactions.load() - timed_out_before, uint64_t{kContexts});
  EXPECT_EQ(TransactionDetails.DeletedTransactions.load() - deleted_before, uint64_t{kContexts - 1});

  // The next scan takes it (the lookups above refreshed it).
  ctxs[3]->lastAccessed.store(now_ - 10 * kSec);
  Scan();
  EXPECT_FALSE(Stored("tx3"));
}

TEST_F(TransactionTableTest, AScanLetsGoEveryHeldHalfOfAnExpiredFrontInOrderAndTheRestAtTheirTime) {
  // In-line checks under load: thousands of contexts, each holding the
  // request half whose response never comes; some hold a response half
  // instead, some ended on a skip vote. The front is many batches long and
  // the contexts behind it are younger.
  std::vector<std::string> released;
  MergeHooks().stage2 = [&](NormalizedMsgPtr rec) { released.push_back(rec->Id); };
  MergeHooks().hold = [&](NormalizedMsgPtr rec) { released.push_back("hold:" + rec->Id); };
  constexpr int kOld = 2500;
  constexpr int kYoung = 700;
  std::vector<std::string> expect_first;
  std::vector<std::string> expect_second;
  auto& merge = RequestResponseMergeStats();
  const uint64_t req_timed_out = merge.ResponseTransactionTimedOut.load();
  const uint64_t resp_timed_out = merge.RequestTransactionTimedOut.load();
  const uint64_t deleted = TransactionDetails.DeletedTransactions.load();
  for (int i = 0; i < kOld + kYoung; ++i) {
    const std::string id = "c" + std::to_string(i);
    auto ctx = Create(id);
    const bool response = i % 7 == 3;
    auto half = MakeRecord(id, response ? PSrcInfo_PSourceType::RESPONSE_LOG : PSrcInfo_PSourceType::REQUEST_LOG);
    if (i % 11 == 5) half->AlertDebounceCollection[942100].emplace_back();
    const bool skipped = i % 13 == 0;
    if (skipped) ctx->action = ModuleAction::SkipAndBlock;
    const std::string out = (half->AlertDebounceCollection.empty() ? "" : "hold:") + id;
    (response ? ctx->resp_msg : ctx->req_msg) = std::move(half);
    // The old ones were last seen 10 s before the scan, the young ones 2.5 s.
    ctx->lastAccessed.store(now_ + 2 * kSec - (i < kOld ? 10 * kSec : 2 * kSec + kSec / 2));
    if (!skipped) (i < kOld ? expect_first : expect_second).push_back(out);
  }

  Scan();
  EXPECT_EQ(released, expect_first);
  EXPECT_EQ(Transactions().ActiveCount(), size_t{kYoung});
  EXPECT_EQ(TransactionDetails.DeletedTransactions.load() - deleted, uint64_t{kOld});

  // The young ones are 4.5 s idle at the next tick: all go then.
  released.clear();
  Scan();
  EXPECT_EQ(released, expect_second);
  EXPECT_EQ(Transactions().ActiveCount(), 0u);
  EXPECT_EQ(TransactionDetails.DeletedTransactions.load() - deleted, uint64_t{kOld + kYoung});
  // Every held half is counted as timed out, the dropped ones too.
  uint64_t responses = 0;
  for (int i = 0; i < kOld + kYoung; ++i) responses += i % 7 == 3;
  EXPECT_EQ(merge.RequestTransactionTimedOut.load() - resp_timed_out, responses);
  EXPECT_EQ(merge.ResponseTransactionTimedOut.load() - req_timed_out, kOld + kYoung - responses);
}

TEST_F(TransactionTableTest, ATickThatComesEarlySkipsTheScan) {
  auto ctx = Create("early");
  ctx->lastAccessed.store(now_ - 10 * kSec);
  now_ += kSec + kSec / 2;  // 1.5 s after the last scan
  Transactions().handleTransactionTimeouts();
  EXPECT_EQ(Transactions().ActiveCount(), 1u);  // (a lookup would refresh it)
  now_ += kSec / 2;
  Transactions().handleTransactionTimeouts();
  EXPECT_EQ(Transactions().ActiveCount(), 0u);
}

TEST_F(TransactionTableTest, WithoutAGlobalPolicyAnyContextIdleOneSecondExpires) {
  Transactions().SetEntryTimeOut(0);
  auto ctx = Create("zero");
  ctx->lastAccessed.store(now_ + 2 * kSec - kSec);
  Scan();
  EXPECT_FALSE(Stored("zero"));
}

TEST_F(TransactionTableTest, DeletionOfABusyContextIsDeferred) {
  auto ctx = Create("held");
  LogCapture logs(log::Level::Info);
  {
    std::lock_guard g(ctx->mu);  // a merge or first phase in progress
    Transactions().deleteTransactionContext("held", "timer");
  }
  EXPECT_TRUE(Stored("held"));
  EXPECT_EQ(logs.Matching("MODULES_IF: timerTransaction deletion deferred: held").size(), 1u);

  Transactions().deleteTransactionContext("missing", "timer");
  EXPECT_EQ(logs.Matching("MODULES_IF: timerTransaction could not locate to delete: missing").size(), 1u);

  Transactions().deleteTransactionContext("held", "timer");
  EXPECT_FALSE(Stored("held"));
}

TEST_F(TransactionTableTest, DeletionReleasesHeldHalvesAndCleansUpRunningModules) {
  std::vector<std::string> calls;
  // Each context holds a request half; the merge releases it to stage 2.
  MergeHooks().stage2 = [&](NormalizedMsgPtr rec) {
    calls.push_back("release:" + rec->Id);
    // Releasing may run stage 2, which looks the table up again.
    NormalizedMsgInfo probe;
    probe.Id = "other";
    Transactions().getTrasactionNoCreate(probe);
  };
  ModuleSlots waf;
  waf.cleanup = [&](TransactionContext& ctx, std::any* data) {
    calls.push_back("waf:" + ctx.refid + (data ? ":data" : ":none"));
    EXPECT_EQ(ctx.state.load(), ModuleTransactionState::TransactionCleanedUp);
  };
  ClearModuleSlotsForTest();
  RegisterModuleSlots(ModulesID::WAF, waf);
  testing::StartRegistry();

  auto ctx = Create("gone");
  ctx->req_msg = MakeRecord("gone", PSrcInfo_PSourceType::REQUEST_LOG);
  ctx->moduleData["WAF"] = 1;
  ctx->lastAccessed.store(now_ - 10 * kSec);
  Scan();
  EXPECT_EQ(calls, (std::vector<std::string>{"release:gone", "waf:gone:data"}));
  EXPECT_TRUE(ctx->moduleData.empty());

  // A stopped row is not cleaned up.
  calls.clear();
  auto ctx2 = Create("gone2");
  ctx2->req_msg = MakeRecord("gone2", PSrcInfo_PSourceType::REQUEST_LOG);
  ModuleRow(ModulesID::WAF)->setState(TargetState::ModuleStateStop);
  Transactions().deleteTransactionContext("gone2", "test");
  EXPECT_EQ(calls, (std::vector<std::string>{"release:gone2"}));
}

TEST_F(TransactionTableTest, DebugDelaysApplyOnlyWhenAFoundContextLearnsItsApi) {
  Seams().getAPIPathParams = [](const NormalizedMsgInfo& rec, const std::string&) {
    return std::pair<std::string, std::map<std::string, std::string>>{rec.HTTPReq.Uri, {}};
  };
  SetAPIConfigSource([](std::string_view) {
    APIConfigItemType item;
    item.DebugReqDelayTimeMilli = 1;
    item.DebugDelayTimeMilli = 1;
    return std::make_shared<const APIConfigMap>(APIConfigMap{{"*", item}});
  });
  LogCapture logs(log::Level::Error);
  // The creating record learns the API too, but is not delayed.
  auto first = MakeRecord("d1", PSrcInfo_PSourceType::REQUEST_LOG);
  Transactions().getTransactionContext(*first);
  EXPECT_TRUE(logs.Matching("Delaying").empty());

  // A found context without an API string learns it from this record.
  auto noapi = MakeRecord("d2", PSrcInfo_PSourceType::REQUEST_LOG);
  noapi->HTTPReq.Uri.clear();
  Transactions().getTransactionContext(*noapi);
  auto second = MakeRecord("d2", PSrcInfo_PSourceType::REQUEST_LOG);
  Transactions().getTransactionContext(*second);
  EXPECT_EQ(logs.Matching("Delaying request for 1 ms").size(), 1u);
  EXPECT_EQ(logs.Matching("Debugging: delaying for 1ms").size(), 1u);
}

}  // namespace
}  // namespace dorrik
