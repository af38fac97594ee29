/*
 * Finds header and cookie values as views into the caller's text, without copying them.
 * `metaDataGetFromLocationHeader` splits the configured sub-location, takes the header's first
 * value and, for a cookie location, hands it to `metaDataGetCookieMorsel`. That function and
 * `metaDataReadCookies` both run on `ForEachCookie`, so they agree on which pairs are malformed;
 * their callbacks differ in stopping at the first match or collecting everything. Policy words are
 * resolved separately, by prefix, against a fixed table.
 */
#include "record/metadata/location_readers.h"

#include <string>

#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "record/normalize/canonical.h"

namespace dorrik {
namespace {

// `substr` clamps the length, so an `s` shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Space, tab, CR and LF at both ends, as HTTP trims header parts.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  // The loop below would accept an empty name, as in "=x".
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsHttpTokenByte(c)) return false;
  return true;
}

// A cookie value: without its surrounding double quotes, and only of the
// bytes a cookie may carry; false for any other byte.
bool CookieValue(std::string_view raw, std::string_view& out) {
  // The size check keeps a lone quote from serving as both ends; it stays and is refused below.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  out = raw;
  return true;
}

// Whether the cookie name, lower-cased, is exactly `want`.
bool NameIs(std::string_view cookie, std::string_view want) {
  // Equal sizes turn the prefix check into a whole-name check; without that, "sid2" would match
  // "sid".
  return cookie.size() == want.size() && settings::StartsWithIgnoreCase(cookie, want);
}

}  // namespace

MetaDataLocation metaDataLocationStringToType(std::string_view word) {
  const std::string w = settings::ToLower(word);
  struct Prefix {
    std::string_view word;
    MetaDataLocation loc;
  };
  // No entry is the beginning of another, so their order does not affect the result. A longer word
  // that extends an existing one would have to stand before it.
  static constexpr Prefix kPrefixes[] = {
      {"req.header", MetaDataLocation::RequestHeader},   {"request.header", MetaDataLocation::RequestHeader},
      {"req.path", MetaDataLocation::RequestPath},       {"request.path", MetaDataLocation::RequestPath},
      {"req.uri", MetaDataLocation::RequestURI},         {"request.uri", MetaDataLocation::RequestURI},
      {"req.query", MetaDataLocation::RequestQuery},     {"request.query", MetaDataLocation::RequestQuery},
      {"req.body", MetaDataLocation::RequestBody},       {"request.body", MetaDataLocation::RequestBody},
      {"resp.header", MetaDataLocation::ResponseHeader}, {"response.header", MetaDataLocation::ResponseHeader},
      {"resp.body", MetaDataLocation::ResponseBody},     {"response.body", MetaDataLocation::ResponseBody},
      {"upstream.ip", MetaDataLocation::UpstreamIP},     {"composite", MetaDataLocation::Composite},
  };
  for (const Prefix& p : kPrefixes)
    if (StartsWith(w, p.word)) return p.loc;
  LError(nullptr, "metaDataLocationStringToType: unknown location:", w);
  return MetaDataLocation::Unknown;
}

namespace {

// Calls fn(name, value) for each well-formed cookie of a Cookie header
// value, in order, until fn answers false.
template <class Fn>
void ForEachCookie(std::string_view header_value, Fn&& fn) {
  std::string_view line = header_value;
  // An opening quote is dropped even when none closes the value; otherwise the first cookie's name
  // would start with a quote, fail the token check and be lost.
  if (!line.empty() && line.front() == '"') {
    line.remove_prefix(1);
    if (!line.empty() && line.back() == '"') line.remove_suffix(1);
    // The value itself is never logged.
    LTrace(nullptr, "cookie string is: quoted, ", line.size(), " bytes without the quotes");
  }
  line = Trim(line);
  while (!line.empty()) {
    const size_t semi = line.find(';');
    std::string_view part = Trim(line.substr(0, semi));
    // Advances before the `continue`s below, so a skipped pair cannot stall the loop.
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    if (part.empty()) continue;
    // Splits at the first "=", so "sid=a=b" has the value "a=b".
    const size_t eq = part.find('=');
    const std::string_view cookie = Trim(part.substr(0, eq));
    if (!IsToken(cookie)) continue;
    std::string_view value;
    if (!CookieValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), value)) continue;
    if (!fn(cookie, value)) return;
  }
}

}  // namespace

std::string_view metaDataGetCookieMorsel(std::string_view header_value, std::string_view name) {
  std::string_view found;
  bool hit = false;
  ForEachCookie(header_value, [&](std::string_view cookie, std::string_view value) {
    if (!NameIs(cookie, name)) return true;
    found = value;
    hit = true;
    return false;
  });
  // `hit` rather than a non-empty `found`, so that a cookie with an empty value, as in "sid=", is
  // counted too.
  if (hit) Inc(MetaDataStats.CookieMorselGets);
  return found;
}

// Duplicates are kept, and names stay as the header spells them.
std::vector<CookiePair> metaDataReadCookies(std::string_view header_value) {
  std::vector<CookiePair> out;
  ForEachCookie(header_value, [&](std::string_view cookie, std::string_view value) {
    out.push_back({cookie, value});
    return true;
  });
  return out;
}

std::string_view metaDataGetFromLocationHeader(const NormalizedMsgInfo& rec, const MetaDataType& loc,
                                               const StringListMap& headers) {
  const std::string_view sub = loc.SubLocation;
  // Splits at the first ".", so a cookie name may itself hold dots: "Cookie.a.b" asks for cookie
  // "a.b".
  const size_t dot = sub.find('.');
  const std::string header(sub.substr(0, dot));
  const std::string_view cookie = dot == std::string_view::npos ? std::string_view() : sub.substr(dot + 1);
  const auto it = headers.find(header);
  if (it == headers.end() || it->second.empty()) return {};
  const std::string_view first = it->second.front();
  if (!loc.IsCookie) {
    LTrace(&rec, "found header:", header);
    return first;
  }
  // Reached only once the header was found, so the error appears just for records that carry it.
  if (dot == std::string_view::npos) {
    LError(&rec, "Cookie header:", header, " found, but no morshel in config");
    return {};
  }
  LTrace(&rec, "Looking for morshel:", cookie, " under ", header);
  const std::string_view value = metaDataGetCookieMorsel(first, cookie);
  if (value.empty()) return {};
  LTrace(&rec, "found header:", header);
  return value;
}

}  // namespace dorrik
