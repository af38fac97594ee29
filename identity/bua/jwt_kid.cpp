#include "identity/bua/jwt_kid.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <re2/re2.h>

#include "core/config/regex.h"
#include "core/json/base64.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "identity/bua/bua_alert.h"
#include "identity/bua/bua_policy.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// An encoded "/" or "\", the same encoded twice, an encoded "..", the same
// encoded twice, the overlong UTF-8 forms of "." "/" and "\", a NUL, an
// encoded NUL and a twice-encoded NUL.
const RE2& EncodedSequencePattern() {
  static const RE2 re(
      R"((?i)%2[fF]|%5[cC]|%252[fF]|%255[cC]|%2[eE]%2[eE]|%252[eE]%252[eE]|%c0%a[ef]|%c1%9[cC]|%e0%80%a[ef]|\x00|%00|%2500)",
      QuietRegexOptions());
  return re;
}

const RE2& SchemePattern() {
  static const RE2 re(R"((?i)^(?:file|ftp|ldap|data|jar|dict|gopher)://)", QuietRegexOptions());
  return re;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component percent-decoding; false on a "%" without two hex digits.
bool QueryUnescapeStrict(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool IsHttpAddress(std::string_view s) {
  auto lower_prefix = [&](std::string_view p) {
    return s.size() >= p.size() && settings::EqualsIgnoreCase(s.substr(0, p.size()), p);
  };
  return lower_prefix("http://") || lower_prefix("https://");
}

bool HasPercentOrNul(std::string_view s) {
  for (char c : s)
    if (c == '%' || c == '\0') return true;
  return false;
}

}  // namespace

bool containsPathTraversal(std::string_view s) {
  // 1.
  if (s.find('\\') != std::string_view::npos) return true;
  // 2.
  const size_t slash = s.find('/');
  if (slash != std::string_view::npos && !IsHttpAddress(s)) {
    if (slash == 0 || s.find("..") != std::string_view::npos || s.find("./") != std::string_view::npos ||
        s.find('/', slash + 1) != std::string_view::npos)
      return true;
  }
  // 3., 4. Every branch of the encoded-sequence pattern begins with "%" or
  // is a NUL, and the scheme pattern needs "://": texts without them (most
  // kids) cannot match and skip the matcher.
  const re2::StringPiece text(s.data(), s.size());
  if (HasPercentOrNul(s) && RE2::PartialMatch(text, EncodedSequencePattern()))
    return true;
  return s.find("://") != std::string_view::npos && RE2::PartialMatch(text, SchemePattern());
}

bool checkJWTKidTraversal(std::string_view kid) {
  if (kid.empty()) return false;
  if (containsPathTraversal(kid)) return true;
  // Most kids hold nothing to decode: no second look.
  bool encoded = false;
  for (char c : kid) encoded |= c == '%' || c == '+';
  if (!encoded) return false;
  std::string decoded;
  if (!QueryUnescapeStrict(kid, decoded)) return false;
  return decoded != kid && containsPathTraversal(decoded);
}

std::string extractJWTKid(std::string_view token) {
  // Three parts at most, as a split at the first two points makes them: a
  // third part may hold points of its own.
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return {};
  if (token.find('.', first + 1) == std::string_view::npos) return {};
  // One decode buffer per thread, kept between records; one that a huge
  // header grew is given back.
  thread_local std::string header;
  if (header.capacity() > 64 * 1024) std::string().swap(header);
  if (!DecodeBase64RawURL(token.substr(0, first), header, nullptr)) return {};
  // Headers are small: parse into a stack buffer, spilling to the heap
  // only for a large one.
  unsigned char buffer[1024];
  boost::json::monotonic_resource mr(buffer, sizeof buffer);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(header, ec, &mr);
  if (ec) return {};
  const boost::json::object* o = v.if_object();
  if (!o) return {};
  const boost::json::value* kid = o->if_contains("kid");
  if (!kid || !kid->is_string()) return {};
  return std::string(kid->get_string());
}

void raiseJWTKidTraversalAlert(NormalizedMsgInfo& rec, std::string_view kid, std::string_view location,
                               uint64_t rule_id, ModuleAction action, std::string_view severity) {
  std::string details;
  details.reserve(160 + location.size() + kid.size());
  details.append("API was called with a JWT at <")
      .append(location)
      .append("> containing a path traversal sequence in the kid header <")
      .append(kid)
      .append(">, indicating a potential key file manipulation attack");
  const AlertInfoType& a = AppendBrokenUserAuthAlert(
      rec,
      {.name = "JWT kid path traversal",
       .details = details,
       .summary = "API was called with a JWT containing a path traversal sequence in the kid header",
       .severity = severity},
      rule_id, action);
  if (log::Enabled(log::Level::Trace)) LTrace(&rec, "raiseJWTKidTraversalAlert: alert ", AlertInfoText(a));
  Inc(BrokenUserAuthStats.AlertsRaised);
}

void BrokenUserAuthCheckJWTKidTraversal(NormalizedMsgInfo& rec, const BrokenUserAuthConfigType& cfg) {
  // 1.
  if (cfg.JWTKidTraversalCheckDisabled) {
    LTrace(&rec, "BrokenUserAuthCheckJWTKidTraversal: disabled by policy");
    return;
  }
  // 2.
  const uint64_t rule = cfg.JWTKidPathTraversalPolicyRuleID;
  if (RuleWhitelisted(cfg.WhiteList, rec.APIString, rule)) {
    LTrace(&rec, "BrokenUserAuthCheckJWTKidTraversal: rule ", rule, " whitelisted (API ", rec.APIString, ")");
    Inc(BrokenUserAuthStats.WhiteListedRule);
    return;
  }
  // 3., 4.
  const std::string* found_at = nullptr;
  std::string kid;
  for (const auto& [name, token] : rec.TokenData) {
    if (!token || token->DetectedType.Type != MetaDataTokenType::jwt) continue;
    kid = extractJWTKid(token->TokenRaw);
    if (kid.empty()) continue;
    if (cfg.JWTKidSkipRegex && RE2::PartialMatch(kid, *cfg.JWTKidSkipRegex)) {
      LTrace(&rec, "BrokenUserAuthCheckJWTKidTraversal: kid matches skip regex, skipping kid=", kid);
      continue;
    }
    if (checkJWTKidTraversal(kid)) {
      found_at = &name;
      break;
    }
  }
  if (!found_at) return;
  // 5.
  Inc(BrokenUserAuthStats.JWTKidPathTraversalDetected);
  NormalizeUpdateMetaData(rec, "jwt_kid_path_traversal", "true");
  LInfo(&rec, "BrokenUserAuthCheckJWTKidTraversal: JWT kid path traversal detected, token=", *found_at, " kid=", kid);
  raiseJWTKidTraversalAlert(rec, kid, *found_at, rule, cfg.Action, cfg.Severity);
}

}  // namespace dorrik
