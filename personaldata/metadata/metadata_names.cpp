/*
 * Turns configured locations and detected token forms into display text, and a configured type
 * word into a token kind. The functions keep no state; the scheme and type texts feed the combined
 * format text, where an empty text means that the part is absent.
 */
#include "personaldata/metadata/metadata_names.h"

#include "record/metadata/location_names.h"

namespace dorrik {

std::string metaDataLocationTypeToString(const MetaDataType* location) {
  if (!location) return "Invalid Location";
  std::string text(MetaDataLocationName(location->Loc));
  if (!location->SubLocation.empty()) {
    text += '.';
    text += location->SubLocation;
    // Nested on purpose: a claim key without a sub-location is left out, so a response header
    // location with just the key "uid" reads "Response.Header".
    if (!location->JWTKey.empty()) {
      text += '.';
      text += location->JWTKey;
    }
  }
  return text;
}

MetaDataTokenType metaDataConfigTokenTypeStringToType(std::string_view word) {
  // The search is case-sensitive and accepts "jwt" anywhere: "bearer-jwt-token" gives jwt, "JWT"
  // gives a raw value.
  return word.find("jwt") != std::string_view::npos ? MetaDataTokenType::jwt : MetaDataTokenType::MetaDataTokenRaw;
}

std::string_view metaDataTokenSchemeToString(MetaDataTokenSchemeType scheme) {
  switch (scheme) {
    case MetaDataTokenSchemeType::basic: return "basic";
    case MetaDataTokenSchemeType::bearer: return "bearer";
    default: return "";
  }
}

std::string_view metaDataTokenTypeToString(MetaDataTokenType type) {
  return type == MetaDataTokenType::jwt ? "jwt" : "";
}

std::string _metaDataTokenFormatToString(MetaDataTokenFormatType format) {
  const std::string_view scheme = metaDataTokenSchemeToString(format.Scheme);
  const std::string_view type = metaDataTokenTypeToString(format.Type);
  if (!scheme.empty() && !type.empty()) return std::string(scheme) + "." + std::string(type);
  if (!scheme.empty()) return std::string(scheme);
  if (!type.empty()) return std::string(type);
  return "custom";
}

}  // namespace dorrik
