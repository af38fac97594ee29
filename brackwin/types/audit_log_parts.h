// The audit-log part letters that SecAuditLogParts and ctl:auditLogParts
// select. A parts text is written "A...Z"; only the letters between the two
// are kept.
#pragma once

#include <string_view>
#include <vector>

#include "brackwin/types/result.h"

namespace brackwin::types {

enum AuditLogPart : char {
  AuditLogPartHeader = 'A',
  AuditLogPartRequestHeaders = 'B',
  AuditLogPartRequestBody = 'C',
  AuditLogPartIntermediaryResponseHeaders = 'D',
  AuditLogPartIntermediaryResponseBody = 'E',
  AuditLogPartResponseHeaders = 'F',
  AuditLogPartResponseBody = 'G',
  AuditLogPartAuditLogTrailer = 'H',
  AuditLogPartRequestBodyAlternative = 'I',
  AuditLogPartUploadedFiles = 'J',
  AuditLogPartRulesMatched = 'K',
  AuditLogPartEndMarker = 'Z',
};

// The inner letters in their order; a repeated letter is listed each time.
using AuditLogParts = std::vector<AuditLogPart>;

// Letters allowed between "A" and "Z": B to K.
bool IsAuditLogPart(char c);

Result<AuditLogParts> ParseAuditLogParts(std::string_view text);

}  // namespace brackwin::types
