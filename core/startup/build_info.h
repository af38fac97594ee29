// Build details stamped in when the binary is built.
#pragma once

#include <string_view>

namespace dorrik {

struct BuildDetails {
  std::string_view date;
  std::string_view builder;
  std::string_view commit;
  std::string_view build_number;
};

const BuildDetails& GetBuildDetails();

}  // namespace dorrik
