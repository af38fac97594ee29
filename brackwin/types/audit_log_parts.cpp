/*
 * Reads a parts text such as "ABCZ" into the list of letters between its first and last, here B
 * and C, or returns an error text.
 */
#include "brackwin/types/audit_log_parts.h"

#include <string>

#include "brackwin/internal/strings/quote.h"

namespace brackwin::types {

bool IsAuditLogPart(char c) { return c >= 'B' && c <= 'K'; }

Result<AuditLogParts> ParseAuditLogParts(std::string_view text) {
  if (text.empty() || text.front() != 'A') return {{}, "audit log parts is required to start with A"};
  if (text.back() != 'Z') return {{}, "audit log parts is required to end with Z"};
  AuditLogParts parts;
  // "A" alone ends in 'A', so here the text holds at least "AZ".
  std::string_view inner = text.substr(1, text.size() - 2);
  parts.reserve(inner.size());
  for (char c : inner) {
    // One bad letter, an inner A or Z included, drops the letters already read and fails the text.
    if (!IsAuditLogPart(c)) return {{}, "invalid audit log parts " + strings::Quote(text)};
    parts.push_back(AuditLogPart(c));
  }
  return {std::move(parts), {}};
}

}  // namespace brackwin::types
