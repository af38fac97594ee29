/*
 * Keeps the parsed tokens in the record's map, one entry per location key. Saving and looking up
 * build that key through the same function, so an entry is found only under the exact sub-location
 * text it was saved with.
 */
#include "record/metadata/token_data.h"

#include <memory>

#include "record/metadata/location_names.h"

namespace dorrik {

std::string metaDataTokenDataKey(MetaDataLocation loc, std::string_view sub_location) {
  const std::string_view name = metaDataLocationToLongStringType(loc);
  std::string key;
  // The extra 1 is the dot, so the three appends fit the reserved room.
  key.reserve(name.size() + 1 + sub_location.size());
  key.append(name).append(1, '.').append(sub_location);
  return key;
}

void metaDataSaveTokenData(NormalizedMsgInfo& rec, MetaDataLocation loc, std::string_view sub_location,
                           std::string parsed_json, std::string raw, std::string_view key_name,
                           MetaDataTokenFormatType format, std::string hash, std::string signature,
                           std::string snippet) {
  // A new entry is built instead of changing the old one, so no field or key name of an earlier
  // save carries over.
  auto entry = std::make_shared<TokenDataType>();
  entry->Present = true;
  entry->DetectedType = format;
  entry->TokenParsed = std::move(parsed_json);
  entry->TokenRaw = std::move(raw);
  entry->KeyNames.emplace_back(key_name);
  entry->Hash = std::move(hash);
  entry->Signature = std::move(signature);
  entry->JWTEncodedSnippets = std::move(snippet);
  rec.TokenData[metaDataTokenDataKey(loc, sub_location)] = std::move(entry);
}

const TokenDataType* metaDataGetSavedTokenData(const NormalizedMsgInfo& rec, MetaDataLocation loc,
                                               std::string_view sub_location) {
  // Spares building the key string when the record holds no token.
  if (rec.TokenData.empty()) return nullptr;
  const auto it = rec.TokenData.find(metaDataTokenDataKey(loc, sub_location));
  if (it == rec.TokenData.end() || !it->second || !it->second->Present) return nullptr;
  return it->second.get();
}

TokenDataType* metaDataGetSavedTokenData(NormalizedMsgInfo& rec, MetaDataLocation loc, std::string_view sub_location) {
  // The cast to const picks the other overload; without it this function would call itself without
  // end. Dropping the const again is sound because the save creates the entries as non-const
  // objects.
  return const_cast<TokenDataType*>(
      metaDataGetSavedTokenData(static_cast<const NormalizedMsgInfo&>(rec), loc, sub_location));
}

void metaDataUpdateSavedTokenKeys(TokenDataType& entry, std::string_view key_name) {
  entry.KeyNames.emplace_back(key_name);
}

}  // namespace dorrik
