/*
 * Runs ParamUpdatePolicy on small JSON configurations and compares the flag and the number of
 * values, which stays at the four built-in ones when the list has the wrong type.
 */
#include "record/param/exclude_values.h"

#include <gtest/gtest.h>

#include "core/config/config_test_util.h"

namespace dorrik {
namespace {

TEST(ParamExcludeTest, MistypedListsCountAsAbsent) {
  struct Case {
    const char* app;
    bool configured;
    size_t values;
  };
  // "A" and "b" are new, giving 4 + 2 = 6. "null" and "NIL" fold onto built-in keys, so the size
  // stays 4 although the list counts as configured.
  const Case cases[] = {
      {R"({"models": {"param-exclude-values": ["A", "b"]}})", true, 6},
      {R"({"models": {"param-exclude-values": "A"}})", false, 4},
      {R"({"models": []})", false, 4},
      {R"({"models": {}})", false, 4},
      {R"({"models": {"param-exclude-values": ["null", "NIL"]}})", true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    ParamExcludePolicy p = ParamUpdatePolicy(*testing::PolicyObject("shop", c.app));
    EXPECT_EQ(p.configured, c.configured);
    EXPECT_EQ(p.values.size(), c.values);
  }
}

}  // namespace
}  // namespace dorrik
