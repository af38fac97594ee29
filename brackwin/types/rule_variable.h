// The rule variables: the names a rule may target (ARGS, REQUEST_HEADERS,
// ...). Their codes are stable: they key the per-transaction transformation
// cache and are printed as numbers in the transformation trace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brackwin/types/result.h"

namespace brackwin::variables {

enum RuleVariable : uint8_t {
  Unknown = 0,  // UNKNOWN
  ResponseContentType = 1,  // RESPONSE_CONTENT_TYPE
  UniqueId = 2,  // UNIQUE_ID
  ArgsCombinedSize = 3,  // ARGS_COMBINED_SIZE
  FilesCombinedSize = 4,  // FILES_COMBINED_SIZE
  FullRequestLength = 5,  // FULL_REQUEST_LENGTH
  InboundDataError = 6,  // INBOUND_DATA_ERROR
  MatchedVar = 7,  // MATCHED_VAR
  MatchedVarName = 8,  // MATCHED_VAR_NAME
  MultipartDataAfter = 9,  // MULTIPART_DATA_AFTER
  OutboundDataError = 10,  // OUTBOUND_DATA_ERROR
  QueryString = 11,  // QUERY_STRING
  RemoteAddr = 12,  // REMOTE_ADDR
  RemoteHost = 13,  // REMOTE_HOST
  RemotePort = 14,  // REMOTE_PORT
  ReqbodyError = 15,  // REQBODY_ERROR
  ReqbodyErrorMsg = 16,  // REQBODY_ERROR_MSG
  ReqbodyProcessorError = 17,  // REQBODY_PROCESSOR_ERROR
  ReqbodyProcessorErrorMsg = 18,  // REQBODY_PROCESSOR_ERROR_MSG
  ReqbodyProcessor = 19,  // REQBODY_PROCESSOR
  RequestBasename = 20,  // REQUEST_BASENAME
  RequestBody = 21,  // REQUEST_BODY
  RequestBodyLength = 22,  // REQUEST_BODY_LENGTH
  RequestFilename = 23,  // REQUEST_FILENAME
  RequestLine = 24,  // REQUEST_LINE
  RequestMethod = 25,  // REQUEST_METHOD
  RequestProtocol = 26,  // REQUEST_PROTOCOL
  RequestUri = 27,  // REQUEST_URI
  RequestUriRaw = 28,  // REQUEST_URI_RAW
  ResponseBody = 29,  // RESPONSE_BODY
  ResponseContentLength = 30,  // RESPONSE_CONTENT_LENGTH
  ResponseProtocol = 31,  // RESPONSE_PROTOCOL
  ResponseStatus = 32,  // RESPONSE_STATUS
  ServerAddr = 33,  // SERVER_ADDR
  ServerName = 34,  // SERVER_NAME
  ServerPort = 35,  // SERVER_PORT
  HighestSeverity = 36,  // HIGHEST_SEVERITY
  StatusLine = 37,  // STATUS_LINE
  Duration = 38,  // DURATION
  ResponseHeadersNames = 39,  // RESPONSE_HEADERS_NAMES
  RequestHeadersNames = 40,  // REQUEST_HEADERS_NAMES
  Args = 41,  // ARGS
  ArgsGet = 42,  // ARGS_GET
  ArgsPost = 43,  // ARGS_POST
  ArgsPath = 44,  // ARGS_PATH
  FilesSizes = 45,  // FILES_SIZES
  FilesNames = 46,  // FILES_NAMES
  FilesTmpContent = 47,  // FILES_TMP_CONTENT
  MultipartFilename = 48,  // MULTIPART_FILENAME
  MultipartName = 49,  // MULTIPART_NAME
  MatchedVarsNames = 50,  // MATCHED_VARS_NAMES
  MatchedVars = 51,  // MATCHED_VARS
  Files = 52,  // FILES
  RequestCookies = 53,  // REQUEST_COOKIES
  RequestHeaders = 54,  // REQUEST_HEADERS
  ResponseHeaders = 55,  // RESPONSE_HEADERS
  ResBodyProcessor = 56,  // RES_BODY_PROCESSOR
  Geo = 57,  // GEO
  RequestCookiesNames = 58,  // REQUEST_COOKIES_NAMES
  FilesTmpnames = 59,  // FILES_TMPNAMES
  ArgsNames = 60,  // ARGS_NAMES
  ArgsGetNames = 61,  // ARGS_GET_NAMES
  ArgsPostNames = 62,  // ARGS_POST_NAMES
  Tx = 63,  // TX
  Rule = 64,  // RULE
  Json = 65,  // JSON
  Env = 66,  // ENV
  UrlencodedError = 67,  // URLENCODED_ERROR
  ResponseArgs = 68,  // RESPONSE_ARGS
  ResponseXml = 69,  // RESPONSE_XML
  RequestXml = 70,  // REQUEST_XML
  Xml = 71,  // XML
  MultipartPartHeaders = 72,  // MULTIPART_PART_HEADERS
  AuthType = 73,  // AUTH_TYPE
  FullRequest = 74,  // FULL_REQUEST
  MultipartBoundaryQuoted = 75,  // MULTIPART_BOUNDARY_QUOTED
  MultipartBoundaryWhitespace = 76,  // MULTIPART_BOUNDARY_WHITESPACE
  MultipartCrlfLfLines = 77,  // MULTIPART_CRLF_LF_LINES
  MultipartDataBefore = 78,  // MULTIPART_DATA_BEFORE
  MultipartFileLimitExceeded = 79,  // MULTIPART_FILE_LIMIT_EXCEEDED
  MultipartHeaderFolding = 80,  // MULTIPART_HEADER_FOLDING
  MultipartInvalidHeaderFolding = 81,  // MULTIPART_INVALID_HEADER_FOLDING
  MultipartInvalidPart = 82,  // MULTIPART_INVALID_PART
  MultipartInvalidQuoting = 83,  // MULTIPART_INVALID_QUOTING
  MultipartLfLine = 84,  // MULTIPART_LF_LINE
  MultipartMissingSemicolon = 85,  // MULTIPART_MISSING_SEMICOLON
  MultipartStrictError = 86,  // MULTIPART_STRICT_ERROR
  MultipartUnmatchedBoundary = 87,  // MULTIPART_UNMATCHED_BOUNDARY
  PathInfo = 88,  // PATH_INFO
  Sessionid = 89,  // SESSIONID
  Userid = 90,  // USERID
  Ip = 91,  // IP
  ResBodyError = 92,  // RES_BODY_ERROR
  ResBodyErrorMsg = 93,  // RES_BODY_ERROR_MSG
  ResBodyProcessorError = 94,  // RES_BODY_PROCESSOR_ERROR
  ResBodyProcessorErrorMsg = 95,  // RES_BODY_PROCESSOR_ERROR_MSG
};

// Number of defined codes; every code below it has a name.
inline constexpr int kRuleVariableCount = 96;

// The text of the error Parse gives for a name that is not in the table.
inline constexpr std::string_view kErrUnknownVariable = "unknown variable";

// The variable's name; "INVALID_VARIABLE" for a code outside the table.
std::string_view Name(RuleVariable v);

// Looks a variable up by name, in any letter case. "UNKNOWN" is a real
// entry and gives code 0 with no error; any name outside the table gives
// code 0 and kErrUnknownVariable.
types::Result<RuleVariable> Parse(std::string_view name);

}  // namespace brackwin::variables
