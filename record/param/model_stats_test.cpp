/*
 * Follows one application's record through its life: absent, stored, counted, cleared and
 * replaced. The steps build on each other, and the JSON text is compared after each stage because
 * it shows keys and counters together.
 */
#include "record/param/model_stats.h"

#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

std::string Json(const ParamModelAppStatsType& m) {
  return JsonText([&](JsonWriter& w) { AppendParamModelAppStatsJson(w, m); });
}

TEST(ParamModelStatsTest, CountsReplacesAndClears) {
  ParamModelAppStatsType model;
  EXPECT_EQ(Json(model), "{}");
  // Never configured: an empty record.
  EXPECT_EQ(JsonText([&](JsonWriter& w) { AppendParamModelStatsJson(w, ParamModelGetStats(model, "shop")); }), "{}");
  ParamModelStatsIncEval(model, "shop", "r1");  // no record: nothing

  ParamModelStatsType fresh;
  // "r2" is added before "r1" so that the expected text proves the output is ordered by key, not
  // by insertion.
  ParamInitModelStatsEntry(fresh, "r2");
  ParamInitModelStatsEntry(fresh, "r1");
  ParamSaveModelStats(model, "shop", std::move(fresh));
  EXPECT_EQ(Json(model), R"({"App":{"shop":{"ParamStats":{"r1":{},"r2":{}}}}})");

  ParamModelStatsIncEval(model, "shop", "r1");
  ParamModelStatsIncEval(model, "shop", "r1");
  ParamModelStatsIncFailed(model, "shop", "r1");
  // This counter belongs to the whole process and may already be above zero, so the test compares
  // it with its earlier value.
  uint64_t missing = MetaDataStats.ParamStatsRelationshipDoesntExist.load();
  ParamModelStatsIncFailed(model, "shop", "r9");
  EXPECT_EQ(MetaDataStats.ParamStatsRelationshipDoesntExist.load(), missing + 1);
  EXPECT_EQ(Json(model), R"({"App":{"shop":{"ParamStats":{"r1":{"Evaluated":2,"Failed":1},"r2":{}}}}})");
  EXPECT_EQ(ParamModelGetStats(model, "shop").ParamStats.at("r1").Evaluated.load(), 2u);

  // The relationships remain as empty objects: zero counters are left out, their keys are not.
  ParamModelStatsClearAll(model, "shop");
  EXPECT_EQ(Json(model), R"({"App":{"shop":{"ParamStats":{"r1":{},"r2":{}}}}})");

  // A new policy's record starts from zero and drops the old relationships.
  ParamModelStatsIncEval(model, "shop", "r2");
  ParamModelStatsType next;
  ParamInitModelStatsEntry(next, "r2");
  ParamSaveModelStats(model, "shop", std::move(next));
  EXPECT_EQ(Json(model), R"({"App":{"shop":{"ParamStats":{"r2":{}}}}})");
}

}  // namespace
}  // namespace dorrik
