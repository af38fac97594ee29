/*
 * Collects the places in a record where tokens were found and later overwrites those places with a
 * hash or a marker. metaDataUpdateRedactionList decides whether a location is listed and stores a
 * copy of it; metaDataPerformRedaction then walks the list and hands each entry to the header,
 * query or body routine for its location. All listing has to happen before that walk. The list is
 * not cleared afterwards, so it can still be asked which places were covered.
 */
#include "personaldata/metadata/redaction.h"

#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/json/path_edit.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "personaldata/metadata/metadata_names.h"
#include "pipeline/upload/encode.h"
#include "record/body/urlencoded.h"
#include "record/metadata/location_readers.h"

namespace dorrik {
namespace {

// The list with its fields named, for the trace line. Hashes are what the
// upload carries in place of the tokens; the tokens never appear here.
std::string RedactionListText(const std::map<std::string, MetaDataRedactionInfoType>& list) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, e] : list) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ":{Meta:{Redact:";
    out += e.Meta.Redact ? "true" : "false";
    out += " IsCookie:";
    out += e.Meta.IsCookie ? "true" : "false";
    out += " Loc:" + std::to_string(static_cast<int>(e.Meta.Loc));
    out += " Type:" + std::to_string(static_cast<int>(e.Meta.Type));
    out += " SubLocation:" + e.Meta.SubLocation;
    out += " JWTKey:" + e.Meta.JWTKey;
    out += "} DetectedType:{Scheme:" + std::to_string(static_cast<int>(e.DetectedType.Scheme));
    out += " Type:" + std::to_string(static_cast<int>(e.DetectedType.Type));
    out += "} Hash:" + e.Hash + "}";
  }
  out += ']';
  return out;
}

// The query text of all parameters: names in order, each name's values in
// order, "name=value" pairs joined by "&". Names and values keep "%", "&",
// "=", "+" and ";" percent-encoded, so the text splits back into the same
// pairs.
std::string RebuildQuery(const StringListMap& params) {
  // With a = {"x&y"} and b = {"1", "2"} the result is "a=x%26y&b=1&b=2". A name with an empty
  // value list adds nothing.
  std::string out;
  for (const auto& [name, values] : params)
    for (const std::string& v : values) AppendQueryPair(out, name, v);
  return out;
}

void RedactQueryLocation(NormalizedMsgInfo& rec, const MetaDataRedactionInfoType& entry) {
  if (GlobalConfigForThread().SkipQueryHashRedaction || rec.QueryParams.empty()) return;
  const auto it = rec.QueryParams.find(entry.Meta.SubLocation);
  if (it == rec.QueryParams.end()) {
    Inc(MetaDataStats.QueryRedactionFailed);
    return;
  }
  // All values of the parameter collapse into one, since a repeated name would otherwise carry its
  // other values into the rebuilt text. The marker used here names no token form, unlike
  // metaDataRedactionText.
  it->second.assign(1, entry.Hash.empty() ? std::string("[REDACTED]") : "hash:" + entry.Hash);
  // The text is built from the whole map, so the original order of the pairs is not kept:
  // "b=1&a=x%26y&b=2" with b listed becomes "a=x%26y&b=[REDACTED]".
  rec.HTTPReq.Query = RebuildQuery(rec.QueryParams);
  Inc(MetaDataStats.QueryRedactions);
}

}  // namespace

std::string metaDataRedactionKey(const MetaDataType& loc) {
  // The location number keeps a header and a query parameter of the same name apart on the list.
  return std::to_string(static_cast<int>(loc.Loc)) + "." + loc.SubLocation;
}

void metaDataUpdateRedactionList(NormalizedMsgInfo& rec, const MetaDataType* loc, MetaDataTokenSchemeType scheme,
                                 MetaDataTokenType type, std::string_view hash) {
  if (!GetGlobalConfigPerAppBool(rec.IdentifiedApp, "redaction")) {
    Inc(MetaDataStats.RedactionGloballySkipped);
    if (rec.IdentifiedApp.empty()) {
      LTrace(&rec,
             "metaDataUpdateRedactionList: IdentifiedApp is empty, redaction config lookup failed, auth header not "
             "added to redaction list");
    }
    return;
  }
  if (loc != nullptr && loc->Redact) {
    // The entry owns its copies of the location and the hash, so the caller's string view need not
    // outlive this call.
    rec.MetaDataRedactionList.insert_or_assign(
        metaDataRedactionKey(*loc), MetaDataRedactionInfoType{*loc, {scheme, type}, std::string(hash)});
    return;
  }
  // Reached both for a missing location and for one that does not ask for redaction; both are
  // counted, but only the second has a sub-location to log.
  Inc(MetaDataStats.RedactionLocationNotEnabled);
  if (loc != nullptr) {
    LTrace(&rec, "metaDataUpdateRedactionList: location.Redact=false for sublocation:", loc->SubLocation,
           ", auth header excluded from redaction list");
  }
}

std::string metaDataRedactionText(const MetaDataRedactionInfoType& entry) {
  if (!entry.Hash.empty()) return "hash:" + entry.Hash;
  return "[REDACTED][Type:" + _metaDataTokenFormatToString(entry.DetectedType) + "]";
}

void metaDataRedactHeaderLocation(NormalizedMsgInfo& rec, StringListMap& headers,
                                  const MetaDataRedactionInfoType& entry) {
  const std::string_view sub = entry.Meta.SubLocation;
  const size_t dot = sub.find('.');
  // "Cookie.sid" splits into "Cookie" and "sid". Without a dot, substr(0, npos) keeps the full
  // name.
  const std::string_view name = sub.substr(0, dot);
  // The npos test matters: npos + 1 wraps to 0, and the whole sub-location would be taken for a
  // cookie name.
  const std::string_view cookie = dot == std::string_view::npos ? std::string_view() : sub.substr(dot + 1);
  const auto it = headers.find(std::string(name));
  // The emptiness check must precede front(), which is undefined on an empty vector.
  if (it == headers.end() || it->second.empty()) return;
  std::string& first = it->second.front();
  const std::string replacement = metaDataRedactionText(entry);
  // A cookie location that names no cookie has its whole header value replaced.
  if (!entry.Meta.IsCookie || cookie.empty()) {
    first = replacement;
    Inc(MetaDataStats.HeaderRedactions);
    LTrace(&rec, "metaDataRedactHeaderLocation: redacted header:", name);
    return;
  }
  // The new header is put together separately because the old value is still being read; it
  // replaces the old one after the loop.
  std::string out;
  out.reserve(first.size() + replacement.size());
  for (const CookiePair& c : metaDataReadCookies(first)) {
    if (!out.empty()) out += "; ";
    // Names match without regard to case, and the configured spelling is written: "SID=xyz"
    // becomes "sid=" and the replacement. The loop goes on after a match, so a repeated cookie is
    // replaced each time.
    if (settings::EqualsIgnoreCase(c.name, cookie)) {
      out.append(cookie);
      out += '=';
      out += replacement;
      Inc(MetaDataStats.HeaderRedactions);
    } else {
      out.append(c.name);
      // A cookie with an empty value is written as its bare name, so "b=" becomes "b".
      if (!c.value.empty()) {
        out += '=';
        out.append(c.value);
      }
    }
  }
  first = std::move(out);
  LTrace(&rec, "metaDataRedactHeaderLocation: rewrote cookie header:", name, " for cookie:", cookie);
}

void metaDataRedactBodyLocation(NormalizedMsgInfo& rec, std::string& body, const MetaDataRedactionInfoType& entry) {
  if (!ShouldSendCompleteMsg(rec)) {
    Inc(MetaDataStats.SkippedBodyHashing);
    return;
  }
  // The edit result is kept apart from the body, which is assigned only after success; a failed
  // edit therefore leaves the text intact.
  JsonEditResult r = JsonSetString(body, entry.Meta.SubLocation, metaDataRedactionText(entry));
  if (!r.ok()) {
    LError(&rec, "metaDataRedactBodyLocation: error redacting body path:", entry.Meta.SubLocation, " err:", r.error);
    Inc(MetaDataStats.BodyRedactionFailed);
    return;
  }
  body = std::move(r.text);
  Inc(MetaDataStats.BodyRedactions);
}

void metaDataPerformRedaction(NormalizedMsgInfo& rec) {
  if (rec.MetaDataRedactionList.empty()) return;
  LTrace(&rec, "metaDataPerformRedaction:", RedactionListText(rec.MetaDataRedactionList));
  // Entries come in key order, and each one edits the record as the entries before it left it. Two
  // entries for different cookies of one header thus both take effect.
  for (const auto& [key, entry] : rec.MetaDataRedactionList) {
    switch (entry.Meta.Loc) {
      case MetaDataLocation::RequestHeader:
        metaDataRedactHeaderLocation(rec, rec.HTTPReq.CannonicalHeaders, entry);
        break;
      case MetaDataLocation::RequestQuery:
        RedactQueryLocation(rec, entry);
        break;
      case MetaDataLocation::RequestPath:
        LTrace(&rec, "Query redaction not supported on path params");
        break;
      case MetaDataLocation::RequestBody:
        if (rec.HTTPReq.ContentType == ContentIdentifierType::ContentJSON) {
          metaDataRedactBodyLocation(rec, rec.HTTPReq.Body, entry);
        } else if (rec.HTTPReq.ContentType == ContentIdentifierType::ContentForm) {
          Inc(MetaDataStats.FormRedactionUnsupported);
          LTrace(&rec,
                 "metaDataPerformRedaction: form-urlencoded request body redaction unsupported, PII in body will "
                 "not be hashed by metadata redaction layer");
        }
        break;
      case MetaDataLocation::ResponseHeader:
        metaDataRedactHeaderLocation(rec, rec.HTTPResp.CannonicalHeaders, entry);
        break;
      case MetaDataLocation::ResponseBody:
        if (rec.HTTPResp.ContentType == ContentIdentifierType::ContentJSON) {
          metaDataRedactBodyLocation(rec, rec.HTTPResp.Body, entry);
        } else {
          // On the response side any kind other than JSON lands here, XML as well as a form.
          Inc(MetaDataStats.FormRedactionUnsupported);
          LTrace(&rec,
                 "metaDataPerformRedaction: non-JSON response body redaction unsupported, PII in body will not be "
                 "hashed by metadata redaction layer");
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace dorrik
