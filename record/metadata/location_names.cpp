/*
 * Maps a location value to its name by table index; the long-name function only replaces the
 * display function's empty answer with "UNKNOWN".
 */
#include "record/metadata/location_names.h"

#include <array>

namespace dorrik {
namespace {

// Indexed by enumerator value, so the order matters: 9 gives "Composite".
constexpr std::array<std::string_view, 10> kNames{
    "Unknown.Location", "Request.Header", "Request.URI",     "Request.Query", "Request.Path",
    "Request.Body",     "Response.Header", "Response.Body", "Upstream.IP",   "Composite",
};

}  // namespace

std::string_view MetaDataLocationName(MetaDataLocation location) {
  // Signed, so that -1 fails the lower bound just as 10 fails the upper one.
  const auto i = static_cast<int>(location);
  return i >= 0 && i < static_cast<int>(kNames.size()) ? kNames[i] : std::string_view();
}

std::string_view metaDataLocationToLongStringType(MetaDataLocation location) {
  std::string_view name = MetaDataLocationName(location);
  return name.empty() ? std::string_view("UNKNOWN") : name;
}

}  // namespace dorrik
