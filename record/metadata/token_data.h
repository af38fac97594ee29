// The parsed tokens a record carries, one per metadata location.
//
// A token found at a location (a JWT in a header, Basic credentials, a
// cookie) is parsed once per record and kept in `NormalizedMsgInfo::
// TokenData` under the location's key: its long name, "." and its
// sub-location ("Request.Header.Authorization"). Later readers of the same
// location (another metadata item, parameter retrieval) find it there.
// Entries live as long as the record.
#pragma once

#include <string>
#include <string_view>

#include "record/metadata_types.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The key of a location's entry.
std::string metaDataTokenDataKey(MetaDataLocation loc, std::string_view sub_location);

// Stores a new entry for the location, replacing any earlier one: present,
// with `key_name` as its only key name and the given parts.
void metaDataSaveTokenData(NormalizedMsgInfo& rec, MetaDataLocation loc, std::string_view sub_location,
                           std::string parsed_json, std::string raw, std::string_view key_name,
                           MetaDataTokenFormatType format, std::string hash, std::string signature,
                           std::string snippet);

// The location's entry, or null when it has none or it is not present.
// The entry lives as long as the record (or until a save replaces it).
TokenDataType* metaDataGetSavedTokenData(NormalizedMsgInfo& rec, MetaDataLocation loc,
                                         std::string_view sub_location);
const TokenDataType* metaDataGetSavedTokenData(const NormalizedMsgInfo& rec, MetaDataLocation loc,
                                               std::string_view sub_location);

// Notes that one more metadata item (`key_name`) used the entry.
void metaDataUpdateSavedTokenKeys(TokenDataType& entry, std::string_view key_name);

}  // namespace dorrik
