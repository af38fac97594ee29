/*
 * Checks both name functions over one table of raw integers, cast to the enumeration so that
 * values outside it can be tried. 10 and -1 lie just past either end and must give "" and
 * "UNKNOWN".
 */
#include "record/metadata/location_names.h"

#include <gtest/gtest.h>

namespace dorrik {
namespace {

TEST(MetaDataLocationNames, DisplayAndLongNames) {
  struct Case {
    int value;
    std::string_view display, long_name;
  } cases[] = {
      {0, "Unknown.Location", "Unknown.Location"}, {1, "Request.Header", "Request.Header"},
      {4, "Request.Path", "Request.Path"},         {6, "Response.Header", "Response.Header"},
      {9, "Composite", "Composite"},               {10, "", "UNKNOWN"},
      {-1, "", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    const auto loc = static_cast<MetaDataLocation>(c.value);
    EXPECT_EQ(MetaDataLocationName(loc), c.display) << c.value;
    EXPECT_EQ(metaDataLocationToLongStringType(loc), c.long_name) << c.value;
  }
}

}  // namespace
}  // namespace dorrik
