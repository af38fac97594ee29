/*
 * Checks the statistics dump and its reset against the live global records: which keys appear, in
 * what order and under what names, and which figures survive a reset. Tests raise counters
 * directly, take a dump, parse it and compare. The records are shared by the whole test program,
 * so tests start from ZeroEverything, and those that count clean up with it as well. Counters at
 * zero are left out of the JSON, which is why a cleared record is expected as {}.
 */
#include "core/stats/debug_info.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/stats/config_load_flags.h"
#include "core/stats/country_stats.h"
#include "core/stats/rates.h"
#include "core/queue/queue.h"

namespace dorrik {
namespace {

namespace json = boost::json;

// The order is meaningful because a Boost.JSON object keeps its members in the order they were
// parsed.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& m : o) k.emplace_back(m.key());
  return k;
}

json::object Dump() {
  auto r = EncodeDebugData();
  EXPECT_TRUE(r.error.empty());
  EXPECT_TRUE(r.info.has_value());
  // Malformed text makes parse throw, which fails the calling test.
  return json::parse(r.text).as_object();
}

// Every record back to zero, also those that the statistics reset keeps.
void ZeroEverything() {
  // Rates and TransactionDetails are not touched by this function, so a test that changes them has
  // to put them back itself.
  ClearDebugStats();
  WAFStats.Clear();
  OpenAPIStats.Clear();
  ListnerStats.Clear();
  HeadersRedactedStats.Clear();
  CurrentConfigLoadFlags().Clear();
  GeoIPCountryStats.ResetForTest();
  // Installs both queues anew, which gives them the SeqNo of 1 that the fresh dump expects.
  InstallQueue("SAAS_CONNECTOR_QUEUE", true);
  InstallQueue("PII_CONNECTOR_QUEUE", false);
}

// Stores base, base + 1 and so on in the order ForEachField visits the fields, and returns how
// many there were. With a base of 1 no field is zero, so none is left out of the dump.
template <class R>
size_t SetAll(R& record, uint64_t base) {
  size_t i = 0;
  record.ForEachField([&](std::string_view, auto& a) { a.store(base + i++); });
  return i;
}

// Both order and spelling are compared, so a change to a key in AppendJson has to be made here
// too.
const std::vector<std::string> kDumpKeys = {
    "TrafficStats", "SaasStats", "LogStats", "QueueStats", "WAFStats", "IngressFilterStats",
    "EgressFilterStats", "PIIGlobalStats", "OpenAPIStats", "SaasQueuStats", "PIIQueueStats",
    "RequestResponseMergeStats", "RatesPerSecond", "HeadersRedacted", "ListnerStats",
    "TransactionDetails", "ActionEnforcerStats", "IPReputationStats", "GeoIPCountryStats",
    "AlertThrottlingStats", "MetaDataStats", "APIInferencerStatsType", "ExceptionStats",
    "SensorStats", "ControlParamStats", "SessionGlobalStats", "BrokenUserAuthStats",
    "ConfigLoadFlags", "DataplaneWorkerQueueStats", "DecryptionStats", "AuthLocationCacheStats",
    "HTTPListenerStats"};

TEST(DebugInfo, FreshDumpHasEveryKeyInOrderWithEmptyRecords) {
  ZeroEverything();
  auto d = Dump();
  EXPECT_EQ(Keys(d), kDumpKeys);
  for (const auto& k : kDumpKeys) {
    // These four have content even at rest, so they are checked one by one below.
    if (k == "RatesPerSecond" || k == "TransactionDetails" || k == "SaasQueuStats" || k == "PIIQueueStats") continue;
    ASSERT_TRUE(d.at(k).is_object()) << k;
    EXPECT_TRUE(d.at(k).as_object().empty()) << k << ": " << json::serialize(d.at(k));
  }
  // The rate rows always carry their names, in order, and nothing else.
  const auto& rates = d.at("RatesPerSecond").as_array();
  // Guards the indexing in the loop below.
  ASSERT_EQ(rates.size(), 5u);
  const char* names[] = {"IncomingLogsCounter", "IncomingMsgsCounter", "OutgoingLogsCounter",
                         "OutgoingMsgsCounter", "OutgoingBytesCounter"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(json::serialize(rates[i]), std::string("{\"Name\":\"") + names[i] + "\"}");
  }
  // Not an empty object even without transactions: the scan time is printed with its year 1 value
  // while the zero counters are left out.
  EXPECT_EQ(json::serialize(d.at("TransactionDetails")), R"({"ListLastScanned":"0001-01-01T00:00:00Z"})");
  // The queues in their own form: a fresh queue shows its name and SeqNo 1.
  EXPECT_EQ(json::serialize(d.at("SaasQueuStats")), R"({"Name":"SAAS_CONNECTOR_QUEUE","SeqNo":1})");
  EXPECT_EQ(json::serialize(d.at("PIIQueueStats")), R"({"Name":"PII_CONNECTOR_QUEUE","SeqNo":1})");
}

// The field lists are complete and in order: every field set to a distinct
// non-zero value shows up once, in declaration order, under its key.
TEST(DebugInfo, FieldCountsAndOrder) {
  struct Case {
    const char* key;
    // Written out by hand, so adding a field to a record fails the test until the number here is
    // raised.
    size_t fields;
    // A function and not a count, so that setting happens after ZeroEverything. The merge record
    // is looked up at that moment too; one looked up earlier would have been replaced by the
    // reset.
    std::function<size_t()> set_all;
  };
  // EgressFilterStats is absent because its dump shows two fields and not the full record.
  const std::vector<Case> cases = {
      {"TrafficStats", 183, [] { return SetAll(TrafficStats, 1); }},
      {"SaasStats", 36, [] { return SetAll(SaasStats, 1); }},
      {"LogStats", 36, [] { return SetAll(LogStats, 1); }},
      {"QueueStats", 7, [] { return SetAll(QueueStats, 1); }},
      {"WAFStats", 22, [] { return SetAll(WAFStats, 1); }},
      {"IngressFilterStats", 7, [] { return SetAll(IngressFilterStats, 1); }},
      {"PIIGlobalStats", 30, [] { return SetAll(PIIGlobalStats, 1); }},
      {"OpenAPIStats", 30, [] { return SetAll(OpenAPIStats, 1); }},
      {"RequestResponseMergeStats", 13, [] { return SetAll(RequestResponseMergeStats(), 1); }},
      {"HeadersRedacted", 2, [] { return SetAll(HeadersRedactedStats, 1); }},
      {"ListnerStats", 11, [] { return SetAll(ListnerStats, 1); }},
      {"ActionEnforcerStats", 7, [] { return SetAll(ActionEnforcerStats, 1); }},
      {"IPReputationStats", 12, [] { return SetAll(IPReputationStats, 1); }},
      {"AlertThrottlingStats", 6, [] { return SetAll(AlertThrottlingStats, 1); }},
      {"MetaDataStats", 45, [] { return SetAll(MetaDataStats, 1); }},
      {"APIInferencerStatsType", 12, [] { return SetAll(APIInferencerStats, 1); }},
      {"ExceptionStats", 6, [] { return SetAll(ExceptionStats, 1); }},
      {"SensorStats", 15, [] { return SetAll(SensorStats, 1); }},
      {"ControlParamStats", 37, [] { return SetAll(ControlParamStats, 1); }},
      {"SessionGlobalStats", 28, [] { return SetAll(SessionGlobalStats, 1); }},
      {"BrokenUserAuthStats", 20, [] { return SetAll(BrokenUserAuthStats, 1); }},
      {"ConfigLoadFlags", 2, [] { return SetAll(CurrentConfigLoadFlags(), 1); }},
      {"DecryptionStats", 8, [] { return SetAll(DecryptionStats, 1); }},
      {"AuthLocationCacheStats", 7, [] { return SetAll(AuthLocationCacheStats, 1); }},
      {"HTTPListenerStats", 5, [] { return SetAll(HTTPListenerStats, 1); }},
  };
  ZeroEverything();
  // All records are filled before the single dump, so a value written under the wrong record would
  // show as well.
  for (const auto& c : cases) EXPECT_EQ(c.set_all(), c.fields) << c.key;
  auto d = Dump();
  for (const auto& c : cases) {
    const auto& o = d.at(c.key).as_object();
    EXPECT_EQ(o.size(), c.fields) << c.key;
    // The seven fields of QueueStats, for example, must read 1 to 7 in turn. A missing, doubled or
    // swapped field breaks the run.
    uint64_t want = 1;
    for (const auto& m : o) EXPECT_EQ(m.value().to_number<uint64_t>(), want++) << c.key << "." << m.key();
  }
  ZeroEverything();
}

// Covers keys that do not simply repeat the member name. Some members gain the ending Counter and
// others do not: SaasStatsFailed does, while SaasPIICacheStatsFailed stays as it is.
TEST(DebugInfo, RenamedKeys) {
  struct Case {
    std::atomic<uint64_t>* counter;
    const char* section;
    const char* key;
  };
  ZeroEverything();
  // Built after ZeroEverything, because one entry takes an address inside the current merge
  // record. Taken before, it would point into the record that the reset replaced.
  const std::vector<Case> cases = {
      {&TrafficStats.AccessLogMessages, "TrafficStats", "AccessLogMessagesCounter"},
      {&TrafficStats.KongLogMessagesErrorJS, "TrafficStats", "KongLogMessagesErrorJSCounter"},
      {&SaasStats.SaasMessagesSent, "SaasStats", "SaasMessagesCounter"},
      {&LogStats.SaasStatsFailed, "LogStats", "SaasStatsFailedCounter"},
      {&SaasStats.SaasPIICacheStatsFailed, "SaasStats", "SaasPIICacheStatsFailed"},
      {&QueueStats.AsyncDequeueCount, "QueueStats", "AsyncDequeuCounter"},
      {&QueueStats.PIIEnqueueToSaasCount, "QueueStats", "PIIEnqueueToSaasCounter"},
      {&HeadersRedactedStats.HeaderElementsRedacted, "HeadersRedacted", "HeaderElementsRedcated"},
      {&RequestResponseMergeStats().MergHoldTimeTooLarge, "RequestResponseMergeStats", "MergeHoldTimeTooLarge"},
      {&OpenAPIStats.SchemaUnavailable, "OpenAPIStats", "SchemaUnavailable+HostUnavailable"},
      {&OpenAPIStats.UnknownError, "OpenAPIStats", "UnknownError+UnknownError"},
      {&WAFStats.HeaderByPass, "WAFStats", "HeaderBypass"},
  };
  for (const auto& c : cases) Inc(*c.counter);
  auto d = Dump();
  for (const auto& c : cases) {
    const auto& o = d.at(c.section).as_object();
    ASSERT_TRUE(o.contains(c.key)) << c.section << " " << json::serialize(o);
    // Exactly 1, so two rows that name the same counter would be caught.
    EXPECT_EQ(o.at(c.key).to_number<uint64_t>(), 1u);
  }
  ZeroEverything();
}

TEST(DebugInfo, ClearResetsOnlyTheResetRecords) {
  ZeroEverything();
  // Makes three rows, so PerWorker(2) below is the last one.
  DataplaneWorkerQueueStats.Init(3);
  SetAll(TrafficStats, 1);
  SetAll(QueueStats, 1);
  SetAll(EgressFilterStats, 1);
  SetAll(AuthLocationCacheStats, 1);
  SetAll(RequestResponseMergeStats(), 1);
  // Set by hand, since SetAll does not reach this array.
  RequestResponseMergeStats().MergeHoldTimes[5] = 9;
  Inc(DataplaneWorkerQueueStats.PerWorker(2).QueueFullCount);
  // Kept by the reset:
  Inc(WAFStats.RuleIdBlocked);
  Inc(OpenAPIStats.Received);
  Inc(ListnerStats.EnvoyDownStreamConnections);
  GeoIPCountryStats.Hit("Nowhere");
  RatesPerSecond()[0].MaxRate = 7;
  Inc(CurrentConfigLoadFlags().APIConfigFailed);
  TransactionDetails.CreatedTransactions = 4;

  auto before = Dump();
  // SetAll gave every egress field a value, yet just the first two are shown.
  EXPECT_EQ(json::serialize(before.at("EgressFilterStats")), R"({"URLSkipped":1,"BytesSkipped":2})");
  // Slot 5 alone is set, but the zero slots before it are written too, so an entry's position
  // still tells its slot.
  EXPECT_EQ(before.at("RequestResponseMergeStats").at("MergeHoldTimes").as_array().size(), 6u);
  // Idle workers keep an empty row, so the row index remains the worker number.
  EXPECT_EQ(json::serialize(before.at("DataplaneWorkerQueueStats")),
            R"({"NumWorkers":3,"PerWorker":[{},{},{"QueueFullCount":1}]})");

  ClearDebugStats();
  auto d = Dump();
  for (const char* k : {"TrafficStats", "QueueStats", "EgressFilterStats", "AuthLocationCacheStats",
                        "RequestResponseMergeStats"}) {
    EXPECT_TRUE(d.at(k).as_object().empty()) << k;
  }
  // The dump cannot show this field, so the live record is read to prove that the reset covered
  // more than the two visible ones.
  EXPECT_EQ(Get(EgressFilterStats.HeaderSkipped), 0u);  // the filter's own record, in full
  EXPECT_EQ(json::serialize(d.at("DataplaneWorkerQueueStats")), R"({"NumWorkers":3,"PerWorker":[{},{},{}]})");
  EXPECT_EQ(json::serialize(d.at("WAFStats")), R"({"RuleIdBlocked":1})");
  EXPECT_EQ(json::serialize(d.at("OpenAPIStats")), R"({"Received":1})");
  EXPECT_EQ(json::serialize(d.at("ListnerStats")), R"({"EnvoyDownStreamConnections":1})");
  EXPECT_EQ(json::serialize(d.at("GeoIPCountryStats")), R"({"Nowhere":1})");
  EXPECT_EQ(d.at("RatesPerSecond").as_array()[0].at("MaxRate").to_number<int>(), 7);
  EXPECT_EQ(json::serialize(d.at("ConfigLoadFlags")), R"({"APIConfigFailed":1})");
  EXPECT_EQ(d.at("TransactionDetails").at("Created").to_number<int>(), 4);
  // Put back by hand because ZeroEverything leaves the rates and the transaction figures alone.
  RatesPerSecond()[0].MaxRate = 0;
  TransactionDetails.CreatedTransactions = 0;
  ZeroEverything();
}

TEST(DebugInfo, EgressFilterShowsOnlyTwoKeys) {
  ZeroEverything();
  // Every field is non-zero here, so the missing keys cannot be explained by zeros being left out.
  SetAll(EgressFilterStats, 5);
  auto d = Dump();
  EXPECT_EQ(Keys(d.at("EgressFilterStats").as_object()), (std::vector<std::string>{"URLSkipped", "BytesSkipped"}));
  ZeroEverything();
}

// One Kong message counts as two logs and one message. The three increments that follow add two to
// each figure, giving 4 logs and 3 messages.
TEST(DebugInfo, IncomingRatesCountKongLogsTwice) {
  ZeroEverything();
  Inc(TrafficStats.KongLogMessages);
  EXPECT_EQ(IncomingLogsCounter(), 2u);
  EXPECT_EQ(IncomingMsgsCounter(), 1u);
  Inc(TrafficStats.AccessLogCounter);
  Inc(TrafficStats.AccessLogMessages);
  Inc(TrafficStats.DownstreamReqMessages);
  EXPECT_EQ(IncomingLogsCounter(), 4u);
  EXPECT_EQ(IncomingMsgsCounter(), 3u);
  Add(SaasStats.SaasContentLengthSent, 100);
  Inc(SaasStats.SaasNormalizedLogs);
  EXPECT_EQ(OutgoingBytesCounter(), 100u);
  EXPECT_EQ(OutgoingLogsCounter(), 1u);
  // The normalized log above raised the log figure; the message figure does not follow it.
  EXPECT_EQ(OutgoingMsgsCounter(), 0u);
  ZeroEverything();
}

// The order counts here as well, and is the order of the calls in EncodeSnifferSensorDebugData.
TEST(DebugInfo, SnifferSubsetKeys) {
  ZeroEverything();
  auto o = json::parse(EncodeSnifferSensorDebugData()).as_object();
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"TrafficStats", "SaasStats", "QueueStats", "SaasQueuStats",
                                                "RatesPerSecond", "ListnerStats", "ExceptionStats",
                                                "SensorStats"}));
}

// Increments racing with resets: no torn values, no crash, and the merge
// record swap leaves late writers on a valid record.
TEST(DebugInfo, ResetRacesWithCounting) {
  ZeroEverything();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        Inc(TrafficStats.KongLogMessages);
        // The record is fetched again on each pass, because the main thread keeps replacing it.
        Inc(RequestResponseMergeStats().Merged);
        // The reset does not clear the countries, so this entry keeps growing while the dump walks
        // the map under its shared lock.
        GeoIPCountryStats.Hit("X");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ClearDebugStats();
    auto r = EncodeDebugData();
    ASSERT_FALSE(r.text.empty());
    // The result is not used; parse throws if a race has damaged the text.
    json::parse(r.text);
  }
  // The writers run until they see this flag, so it must be set before the joins. They must have
  // ended before the final ZeroEverything, or they would count into the cleared records.
  stop = true;
  for (auto& w : writers) w.join();
  ZeroEverything();
}

}  // namespace
}  // namespace dorrik
