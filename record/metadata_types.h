// Metadata, token and personal-data state carried by a traffic record.
// The metadata library and the personal-data module fill them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace dorrik {

struct NormalizedMsgInfo;

// Where a configured value is looked for.
enum class MetaDataLocation : int8_t {
  Unknown = 0,
  RequestHeader = 1,
  RequestURI = 2,
  RequestQuery = 3,
  RequestPath = 4,
  RequestBody = 5,
  ResponseHeader = 6,
  ResponseBody = 7,
  UpstreamIP = 8,
  Composite = 9,
};

enum class MetaDataTokenType : uint8_t { MetaDataTokenRaw = 0, jwt = 1 };
enum class MetaDataTokenSchemeType : uint8_t { MetaDataTokenSchemeNone = 0, basic = 1, bearer = 2 };

// The detected form of a token.
struct MetaDataTokenFormatType {
  MetaDataTokenSchemeType Scheme = MetaDataTokenSchemeType::MetaDataTokenSchemeNone;
  MetaDataTokenType Type = MetaDataTokenType::MetaDataTokenRaw;
};

// One configured location.
struct MetaDataType {
  bool Redact = false;
  bool IsCookie = false;
  MetaDataLocation Loc = MetaDataLocation::Unknown;
  MetaDataTokenType Type = MetaDataTokenType::MetaDataTokenRaw;
  std::string SubLocation;
  std::string JWTKey;
  std::string RespStatusRegexStr;
  std::shared_ptr<const re2::RE2> RespStatusRegex;  // compiled when the policy is applied
  uint64_t StatusCode = 0;
  std::vector<uint64_t> RunOnStatus;
};

// One parsed token on the record.
struct TokenDataType {
  bool Present = false;
  MetaDataTokenType Type = MetaDataTokenType::MetaDataTokenRaw;
  MetaDataTokenFormatType DetectedType;
  std::string TokenParsed;  // JSON text of the claims, or the Basic user object
  std::string TokenRaw;
  std::vector<std::string> KeyNames;
  std::string Hash;
  std::string Signature;
  std::string JWTEncodedSnippets;
};

// One location whose value is redacted before upload.
struct MetaDataRedactionInfoType {
  MetaDataType Meta;
  MetaDataTokenFormatType DetectedType;
  std::string Hash;
};

// Personal-data processing state of one record.
struct PIIValidDataType {
  bool isValidQuery = false;
  bool isValidBody = false;
  bool isValidHeader = false;
};

using PIIEvalState = int8_t;

// The half of a transaction a personal-data step works on.
enum PIIHTTPMsgType : uint8_t { PIIHTTPMsgReq = 0, PIIHTTPMsgResp = 1 };

// Defined by the personal-data module (personaldata/pii/pii_types.h).
struct piiAPICacheType;
struct PIIEntityType;
struct PIIAnalyzerResult;
struct PIIConfigType;
// Name or path -> anonymization information of one location.
struct PIIAnonyInfoMap;

// A body anonymizer: (the application's static cache, the endpoint's entry
// for this half, the entry's map for the body, the record, the half, the
// application's policy object).
using FuncPIIBodyAnonymizerType = void (*)(piiAPICacheType& cache, const PIIEntityType& entry, PIIAnonyInfoMap& info,
                                           NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config);
// A body transform: (the record, the body text) -> its JSON form, or
// nothing when the text does not convert.
using FuncPIITransformBodyType = std::optional<std::string> (*)(NormalizedMsgInfo& rec, std::string_view body);

struct PIIInfo {
  // One slot per half: [0] request, [1] response, held in place (every
  // record has both).
  std::array<PIIValidDataType, 2> ValidData{};
  PIIEvalState ReqState = 0;
  PIIEvalState RespState = 0;
  std::array<FuncPIIBodyAnonymizerType, 2> PIIBodyAnonymize{};
  std::array<FuncPIITransformBodyType, 2> PIITransformBody{};
};

// The tracked session entry; defined by the session module.
struct SessionCacheType;

}  // namespace dorrik
