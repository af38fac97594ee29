/*
 * Maps variable codes to their names and names back to codes. The name array, indexed by code, is
 * the single source: the reverse table is built from it on first use, so both directions agree as
 * long as the array follows the enum's order.
 */
#include "brackwin/types/rule_variable.h"

#include <unordered_map>

#include "brackwin/internal/strings/unicode.h"

namespace brackwin::variables {

namespace {

// Entry i must be the name of code i. An entry added in the middle shifts the names after it, and
// one left out still compiles, with an empty name in the last place. A new variable therefore
// needs its enum value, its name here and a higher kRuleVariableCount together.
constexpr std::string_view kNames[kRuleVariableCount] = {
    "UNKNOWN",
    "RESPONSE_CONTENT_TYPE",
    "UNIQUE_ID",
    "ARGS_COMBINED_SIZE",
    "FILES_COMBINED_SIZE",
    "FULL_REQUEST_LENGTH",
    "INBOUND_DATA_ERROR",
    "MATCHED_VAR",
    "MATCHED_VAR_NAME",
    "MULTIPART_DATA_AFTER",
    "OUTBOUND_DATA_ERROR",
    "QUERY_STRING",
    "REMOTE_ADDR",
    "REMOTE_HOST",
    "REMOTE_PORT",
    "REQBODY_ERROR",
    "REQBODY_ERROR_MSG",
    "REQBODY_PROCESSOR_ERROR",
    "REQBODY_PROCESSOR_ERROR_MSG",
    "REQBODY_PROCESSOR",
    "REQUEST_BASENAME",
    "REQUEST_BODY",
    "REQUEST_BODY_LENGTH",
    "REQUEST_FILENAME",
    "REQUEST_LINE",
    "REQUEST_METHOD",
    "REQUEST_PROTOCOL",
    "REQUEST_URI",
    "REQUEST_URI_RAW",
    "RESPONSE_BODY",
    "RESPONSE_CONTENT_LENGTH",
    "RESPONSE_PROTOCOL",
    "RESPONSE_STATUS",
    "SERVER_ADDR",
    "SERVER_NAME",
    "SERVER_PORT",
    "HIGHEST_SEVERITY",
    "STATUS_LINE",
    "DURATION",
    "RESPONSE_HEADERS_NAMES",
    "REQUEST_HEADERS_NAMES",
    "ARGS",
    "ARGS_GET",
    "ARGS_POST",
    "ARGS_PATH",
    "FILES_SIZES",
    "FILES_NAMES",
    "FILES_TMP_CONTENT",
    "MULTIPART_FILENAME",
    "MULTIPART_NAME",
    "MATCHED_VARS_NAMES",
    "MATCHED_VARS",
    "FILES",
    "REQUEST_COOKIES",
    "REQUEST_HEADERS",
    "RESPONSE_HEADERS",
    "RES_BODY_PROCESSOR",
    "GEO",
    "REQUEST_COOKIES_NAMES",
    "FILES_TMPNAMES",
    "ARGS_NAMES",
    "ARGS_GET_NAMES",
    "ARGS_POST_NAMES",
    "TX",
    "RULE",
    "JSON",
    "ENV",
    "URLENCODED_ERROR",
    "RESPONSE_ARGS",
    "RESPONSE_XML",
    "REQUEST_XML",
    "XML",
    "MULTIPART_PART_HEADERS",
    "AUTH_TYPE",
    "FULL_REQUEST",
    "MULTIPART_BOUNDARY_QUOTED",
    "MULTIPART_BOUNDARY_WHITESPACE",
    "MULTIPART_CRLF_LF_LINES",
    "MULTIPART_DATA_BEFORE",
    "MULTIPART_FILE_LIMIT_EXCEEDED",
    "MULTIPART_HEADER_FOLDING",
    "MULTIPART_INVALID_HEADER_FOLDING",
    "MULTIPART_INVALID_PART",
    "MULTIPART_INVALID_QUOTING",
    "MULTIPART_LF_LINE",
    "MULTIPART_MISSING_SEMICOLON",
    "MULTIPART_STRICT_ERROR",
    "MULTIPART_UNMATCHED_BOUNDARY",
    "PATH_INFO",
    "SESSIONID",
    "USERID",
    "IP",
    "RES_BODY_ERROR",
    "RES_BODY_ERROR_MSG",
    "RES_BODY_PROCESSOR_ERROR",
    "RES_BODY_PROCESSOR_ERROR_MSG",
};

// Built once; read without a lock from any thread afterwards.
const std::unordered_map<std::string_view, RuleVariable>& NameTable() {
  // Initialization of a local static runs once even when several threads arrive together. The keys
  // are views of the string literals in kNames, which live as long as the program.
  static const std::unordered_map<std::string_view, RuleVariable> table = [] {
    std::unordered_map<std::string_view, RuleVariable> m;
    m.reserve(kRuleVariableCount);
    // emplace keeps the first entry for a repeated name, so a duplicate in kNames would make the
    // later code unreachable by name.
    for (int i = 0; i < kRuleVariableCount; ++i) m.emplace(kNames[i], RuleVariable(i));
    return m;
  }();
  return table;
}

}  // namespace

std::string_view Name(RuleVariable v) {
  // The enum is stored in a uint8_t, so a cast can produce codes up to 255; there is no negative
  // case to check.
  if (v >= kRuleVariableCount) return "INVALID_VARIABLE";
  return kNames[v];
}

types::Result<RuleVariable> Parse(std::string_view name) {
  // The table's keys are in upper case, so "args_get" has to become "ARGS_GET" to find code 42.
  // The string stays alive through the find, which only views it.
  const std::string upper = strings::ToUpperForLookup(name);
  const auto& table = NameTable();
  auto it = table.find(upper);
  // Unknown is also the value for the valid name "UNKNOWN", so callers must test the error, not
  // the code, to detect a failure.
  if (it == table.end()) return {Unknown, std::string(kErrUnknownVariable)};
  return {it->second, {}};
}

}  // namespace brackwin::variables
