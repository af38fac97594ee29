// The registry of body processors: json, multipart, urlencoded and xml.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brackwin/experimental/plugins/plugintypes/bodyprocessor.h"

namespace brackwin::bodyprocessors {

// JSON and XML documents nested deeper than this are refused with an error.
inline constexpr int kMaxNestingDepth = 512;

// The processor registered under the name in any letter case; null and
// `invalid bodyprocessor "<name>"` for an unknown name.
std::unique_ptr<plugintypes::BodyProcessor> GetBodyProcessor(std::string_view name, std::string* error);

std::unique_ptr<plugintypes::BodyProcessor> NewJSON();
std::unique_ptr<plugintypes::BodyProcessor> NewMultipart();
std::unique_ptr<plugintypes::BodyProcessor> NewURLEncoded();
std::unique_ptr<plugintypes::BodyProcessor> NewXML();

// A media type "type/subtype; name=value; ..." with the type and the
// parameter names lower-cased; an error text when it cannot be parsed.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string Param(std::string_view name) const;
};
std::string ParseMediaType(std::string_view text, MediaType& out);

}  // namespace brackwin::bodyprocessors
