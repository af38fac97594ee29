// A value parsed from rule-language text, or the reason it could not be.
#pragma once

#include <string>

namespace brackwin::types {

template <class T>
struct ParseResult {
  T value{};
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

}  // namespace brackwin::types
