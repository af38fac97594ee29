// Parsing a credential found at a metadata location: Basic credentials are
// decoded, JSON Web Tokens read without verifying their signature, and the
// result is kept on the record under its location (record/metadata/
// token_data.h), so that every later item of the same location reuses it.
//
// What a caller gets is the value that stands for the user or session: a
// claim named by the location's JWTKey, else the token itself (its
// signature for a JWT, the user name for Basic credentials), with the
// detected format, the token's hash (only with the global HashTokens, by
// the token-redaction hash) and, for user ids, a claim-aligned snippet of
// the encoded payload.
//
// Log lines name keys, claim paths, locations and outcomes; never tokens,
// credentials or claims.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "identity/metadata_services.h"  // MetaDataTokenResult, MetaDataClaimResult
#include "record/metadata_types.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The value of token text `token` found at `loc` for the metadata item
// `key_name` ("user_id", "session_key", ...), parsing and saving the token
// on first sight. The claim-aligned snippet goes to `snippet` when given.
MetaDataTokenResult metaDataParseGetAndCacheToken(NormalizedMsgInfo& rec, std::string_view token,
                                                  std::string_view key_name, const MetaDataType& loc,
                                                  std::string* snippet = nullptr);

// Decodes Basic credentials ("user:password" in standard base64) and
// saves the user object {"username": ...} with `format` and `hash`.
// Credentials without a ":" save nothing and are no error.
std::optional<std::string> metaDataParseBasicToken(NormalizedMsgInfo& rec, std::string_view credentials,
                                                   std::string_view key_name, MetaDataTokenFormatType format,
                                                   std::string hash, const MetaDataType& loc);

struct MetaDataJWTResult {
  std::string signature;
  std::string hash;
  std::optional<std::string> error;
};

// Reads a JWT without verification (three base64url segments, a JSON
// header and a JSON claims object) and saves its claims, written with
// sorted keys, with `format`.
MetaDataJWTResult metaDataParseJWTToken(NormalizedMsgInfo& rec, std::string_view token, std::string_view key_name,
                                        MetaDataTokenFormatType format, const MetaDataType& loc);

// The claim at JSON path `path` of the token saved for `loc`, with the
// entry's snippet; empty when there is no entry or no such claim.
MetaDataClaimResult metaDataGetTokenFieldValue(const NormalizedMsgInfo& rec, std::string_view path,
                                               const MetaDataType& loc);

// The part of the token's encoded payload that holds the string claim at
// `path` ("sub":"alice" with its quotes), re-encoded on 3-byte boundaries
// so that it is a substring of the payload as sent; empty on any failure
// (a claim that is no string never matches).
std::string generateJWTClaimAlignedEncodedSnippet(std::string_view token, std::string_view path);

}  // namespace dorrik
