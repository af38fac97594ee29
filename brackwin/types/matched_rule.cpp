/*
 * Writes a matched rule as log text, one line per match datum for the audit log and a single line
 * for the error log. Both start with the client and outcome and share the bracketed details;
 * between these the audit line puts the match clause and the error line a message. The helpers
 * append to one string that the caller owns. A record without a rule or origin reads shared empty
 * objects, so the writers need no null checks.
 */
#include "brackwin/types/matched_rule.h"

#include <charconv>
#include <string_view>

#include "brackwin/internal/strings/quote.h"

namespace brackwin::types {

namespace {

// Counted in bytes and applied before quoting, so a field with escaped characters can come out
// longer than 200.
constexpr size_t kMaxFieldLength = 200;

// Returns a view into s, so the text behind s must outlive its use; shorter text passes unchanged.
std::string_view Cut(std::string_view s) { return s.substr(0, std::min(s.size(), kMaxFieldLength)); }

void AppendQuotedInt(std::string& out, long long n) {
  // A 64-bit number needs at most 19 digits and a sign, so 24 bytes are enough and the conversion
  // result needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  strings::AppendQuoted(out, std::string_view(buf, size_t(r.ptr - buf)));
}

// "[name %q]"
void Group(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('[');
  out.append(name);
  out.push_back(' ');
  strings::AppendQuoted(out, value);
  out.push_back(']');
}

void GroupInt(std::string& out, std::string_view name, long long n) {
  out.push_back('[');
  out.append(name);
  out.push_back(' ');
  AppendQuotedInt(out, n);
  out.push_back(']');
}

// A static object, because Rule() returns a reference that must outlive the call.
const RuleMetadata& EmptyRule() {
  static const RuleMetadata empty;
  return empty;
}

const MatchedRule::Origin& EmptyOrigin() {
  static const MatchedRule::Origin empty;
  return empty;
}

void WritePrefix(std::string& out, const MatchedRule& mr, const RuleMetadata& rule) {
  out.append("[client ");
  strings::AppendQuoted(out, mr.ClientIPAddress());
  out.append("] ");
  if (mr.Disruptive_) {
    out.append("Brackwin: Access denied (phase ");
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, int(rule.Phase()));
    out.append(buf, r.ptr);
    out.append("). ");
  } else {
    out.append("Brackwin: Warning. ");
  }
}

void WriteMatchClause(std::string& out, const RuleMetadata& rule, const MatchData& md) {
  if (rule.Operator().empty()) {
    out.append("Matched.");
    return;
  }
  out.append("Matched Operator ");
  out.append(rule.Operator());
  out.append(" matched ");
  out.append(Cut(md.Value()));
  out.append(" at ");
  out.append(variables::Name(md.Variable()));
  // A datum with key "id" reads "ARGS:id"; one without a key gives the bare variable name, with no
  // colon.
  if (!md.Key().empty()) {
    out.push_back(':');
    out.append(md.Key());
  }
  out.push_back('.');
}

void WriteDetails(std::string& out, const MatchedRule& mr, const RuleMetadata& rule, const MatchData& md) {
  Group(out, "file", rule.File());
  out.push_back(' ');
  GroupInt(out, "line", rule.Line());
  out.push_back(' ');
  GroupInt(out, "id", rule.ID());
  out.push_back(' ');
  Group(out, "rev", rule.Revision());
  out.push_back(' ');
  Group(out, "msg", Cut(md.Message()));
  out.push_back(' ');
  Group(out, "data", Cut(md.Data()));
  out.push_back(' ');
  Group(out, "severity", rule.Severity().String());
  out.push_back(' ');
  Group(out, "ver", rule.Version());
  out.push_back(' ');
  GroupInt(out, "maturity", rule.Maturity());
  out.push_back(' ');
  GroupInt(out, "accuracy", rule.Accuracy());
  // Each tag brings its own leading space, so a rule without tags leaves no double space before
  // the hostname.
  for (const auto& tag : rule.Tags()) {
    out.push_back(' ');
    Group(out, "tag", tag);
  }
  out.push_back(' ');
  Group(out, "hostname", mr.ServerIPAddress());
  out.push_back(' ');
  Group(out, "uri", mr.URI());
  out.push_back(' ');
  Group(out, "unique_id", mr.TransactionID());
}

}  // namespace

const RuleMetadata& MatchedRule::Rule() const { return Rule_ ? *Rule_ : EmptyRule(); }

const MatchedRule::Origin& MatchedRule::Where() const { return Origin_ ? *Origin_ : EmptyOrigin(); }

std::string MatchedRule::AuditLog() const {
  std::string out;
  const RuleMetadata& rule = Rule();
  for (const auto& md : MatchedDatas_) {
    WritePrefix(out, *this, rule);
    WriteMatchClause(out, rule, md);
    WriteDetails(out, *this, rule, md);
    out.push_back('\n');
  }
  return out;
}

std::string MatchedRule::ErrorLog() const {
  std::string out;
  if (MatchedDatas_.empty()) return out;
  const RuleMetadata& rule = Rule();
  // The headline is the first non-empty message; when all are empty it stays the empty one of the
  // first datum.
  std::string_view msg = MatchedDatas_.front().Message();
  for (const auto& md : MatchedDatas_) {
    if (!md.Message().empty()) {
      msg = md.Message();
      break;
    }
  }
  WritePrefix(out, *this, rule);
  out.append(Cut(msg));
  out.push_back(' ');
  // The details describe the first datum even when the headline came from a later one.
  WriteDetails(out, *this, rule, MatchedDatas_.front());
  for (size_t i = 1; i < MatchedDatas_.size(); ++i) {
    const auto& md = MatchedDatas_[i];
    // Skipped data keep their index: if datum 2 has neither text, msg_match_1 is followed by
    // msg_match_3.
    if (md.Message().empty() && md.Data().empty()) continue;
    std::string index = std::to_string(i);
    Group(out, "msg_match_" + index, Cut(md.Message()));
    out.push_back(' ');
    Group(out, "data_match_" + index, Cut(md.Data()));
  }
  out.push_back('\n');
  return out;
}

}  // namespace brackwin::types
