// The HTML5 named character references (generated; see gen_html_entities.py).
#pragma once

#include <cstddef>
#include <string_view>

namespace brackwin::transformations::html {

struct Entity {
  std::string_view name;   // with its ';', or without it for a legacy form
  std::string_view value;  // UTF-8
};

// Sorted by name (byte order). Defined constexpr, so the table is plain
// read-only data with no start-up initializer; built the other way, the
// compiler spends most of a minute optimizing a constructor for it.
extern const Entity kEntities[];
extern const size_t kEntityCount;
// Length of the longest name accepted without a semicolon.
extern const size_t kLongestLegacyName;

}  // namespace brackwin::transformations::html
