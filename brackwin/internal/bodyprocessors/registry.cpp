/*
 * Maps a processor name, in any letter case, to a newly made body processor by way of a fixed
 * table of factory functions.
 */
#include <map>

#include "brackwin/internal/bodyprocessors/bodyprocessors.h"

namespace brackwin::bodyprocessors {

std::unique_ptr<plugintypes::BodyProcessor> GetBodyProcessor(std::string_view name, std::string* error) {
  using Factory = std::unique_ptr<plugintypes::BodyProcessor> (*)();
  static const std::map<std::string, Factory, std::less<>> registry = {
      {"json", &NewJSON}, {"multipart", &NewMultipart}, {"urlencoded", &NewURLEncoded}, {"xml", &NewXML}};
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = registry.find(lower); it != registry.end()) return it->second();
  // The message quotes the name as the caller spelled it; callers passing a null `error` learn of
  // the failure from the null result.
  if (error != nullptr) *error = "invalid bodyprocessor \"" + std::string(name) + "\"";
  return nullptr;
}

}  // namespace brackwin::bodyprocessors
