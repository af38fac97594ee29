/*
 * Fetches the text at a configured location of a record and uses it to replace a response code. A
 * dispatcher picks the header, query, path or body reader by the location's kind, and an empty
 * result means that nothing was found. The override asks for the application's "response_code"
 * locations, tries them in order through that dispatcher and stops at the first usable value. It
 * then records the old code and the source in the record's metadata and changes the code itself.
 */
#include "personaldata/metadata/metadata_values.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>

#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "identity/session/metadata_locations.h"
#include "personaldata/metadata/metadata_names.h"
#include "record/metadata/location_readers.h"

namespace dorrik {
namespace {

// A decimal integer as strconv reads one: an optional sign, then digits
// only. `err` names the fault otherwise.
bool ParseIndex(std::string_view text, int64_t& out, std::string_view& err) {
  std::string_view digits = text;
  // from_chars accepts a leading "-" but not "+", so the plus is removed by hand. Emptying the
  // text for "+-1" keeps it from being read as -1.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') digits = {};  // "+-1"
  }
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    err = "value out of range";
    return false;
  }
  // The end pointer check rejects trailing characters: "12a" parses as 12 but stops before the
  // "a".
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    err = "invalid syntax";
    return false;
  }
  return true;
}

// A decimal unsigned code: digits only.
bool ParseCode(std::string_view text, uint64_t& out) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // Requiring the whole text to be used rejects values such as "404 Not Found" or "404.0".
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

std::string _getMetaDataFromLocation(const NormalizedMsgInfo& rec, const MetaDataType& loc) {
  switch (loc.Loc) {
    case MetaDataLocation::RequestHeader:
      return std::string(metaDataGetFromLocationHeader(rec, loc, rec.HTTPReq.CannonicalHeaders));
    case MetaDataLocation::ResponseHeader:
      return std::string(metaDataGetFromLocationHeader(rec, loc, rec.HTTPResp.CannonicalHeaders));
    case MetaDataLocation::RequestQuery:
      return metaDataGetFromLocationQuery(rec, loc);
    case MetaDataLocation::RequestPath:
      return metaDataGetFromLocationParam(rec, loc);
    case MetaDataLocation::RequestBody:
    case MetaDataLocation::ResponseBody:
      return metaDataGetFromLocationBody(rec, loc);
    default:
      return {};
  }
}

std::string metaDataGetFromLocationQuery(const NormalizedMsgInfo& rec, const MetaDataType& loc) {
  if (rec.QueryParams.empty()) {
    LTrace(&rec, "No query param present for id extraction");
    // Counts records with no query parameters at all; a record that merely lacks this one returns
    // below without counting.
    Inc(SessionGlobalStats.APIQueryMissing);
    return {};
  }
  const auto it = rec.QueryParams.find(loc.SubLocation);
  if (it == rec.QueryParams.end()) return {};
  LTrace(&rec, "Query Param: ", loc.SubLocation);
  return it->second.empty() ? std::string() : it->second.front();
}

std::string metaDataGetFromLocationParam(const NormalizedMsgInfo& rec, const MetaDataType& loc) {
  // This setting changes what the sub-location means, from a parameter name to a segment number,
  // so turning it on makes named locations fail to parse.
  if (GetGlobalConfigPerAppBool(rec.IdentifiedApp, "param-attribute-from-segment")) {
    LTrace(&rec, "param-attribute-from-segment enabled");
    int64_t n = 0;
    std::string_view err;
    if (!ParseIndex(loc.SubLocation, n, err)) {
      LError(&rec, "Invalid index given in sublocation:", loc.SubLocation, " err:", err);
      return {};
    }
    // Field i of the URI split at every "/"; a leading "/" makes field 0
    // the empty text before it.
    const std::string_view uri = rec.HTTPReq.Uri;
    // For "/users/7" the fields are "", "users" and "7", so n = 0 gives field 1, "users". An n
    // below -1 gives a negative field and finds nothing.
    const int64_t i = n + 1;
    if (i >= 0) {
      int64_t field = 0;
      size_t start = 0;
      for (;;) {
        const size_t slash = uri.find('/', start);
        if (field == i) return std::string(uri.substr(start, slash == std::string_view::npos ? uri.npos : slash - start));
        // No further slash means that the last field has been passed and the index is too large.
        if (slash == std::string_view::npos) break;
        start = slash + 1;
        ++field;
      }
    }
    LTrace(&rec, " Index:", i, " smaller than URI split, nothing found");
    return {};
  }
  if (rec.PathParams.empty()) return {};
  const auto it = rec.PathParams.find(loc.SubLocation);
  if (it == rec.PathParams.end()) return {};
  LTrace(&rec, "Path Param: ", loc.SubLocation);
  return it->second;
}

// Works inward one list at a time: [[3,4],5] becomes [3,4] and then 3. An empty list gives a
// missing result, which is no list and ends the loop.
JsonResult _metadataGetFirstElement(JsonResult r) {
  while (r.IsArray()) r = r.Get("0");
  return r;
}

std::string metaDataGetFromLocationBody(const NormalizedMsgInfo& rec, const MetaDataType& loc) {
  std::string_view body;
  if (loc.Loc == MetaDataLocation::RequestBody) {
    // The view points into the record's own body, so nothing is copied until the result is built.
    body = rec.HTTPReq.TransformedBody ? std::string_view(*rec.HTTPReq.TransformedBody) : rec.HTTPReq.Body;
  } else if (loc.Loc == MetaDataLocation::ResponseBody) {
    body = rec.HTTPResp.TransformedBody ? std::string_view(*rec.HTTPResp.TransformedBody) : rec.HTTPResp.Body;
  } else {
    LError(&rec, "Invalid location loc:", static_cast<int>(loc.Loc), " Sublocation:", loc.SubLocation);
    return {};
  }
  if (loc.SubLocation.empty()) return std::string(body);
  JsonResult r = JsonGet(body, loc.SubLocation);
  if (!r.Exists()) {
    LTrace(&rec, "JSON values doesnt exist for parsing metadata: location:", static_cast<int>(loc.Loc),
           " subloc:", loc.SubLocation);
    return {};
  }
  r = _metadataGetFirstElement(std::move(r));
  // Checked again because an empty list exists at the first check but has no first element.
  if (!r.Exists()) return {};
  LTrace(&rec, " type:", JsonKindName(r.kind()));
  return r.Text();
}

void OverrideResponseCode(NormalizedMsgInfo& rec, const SessionPerAppConfigType& cfg) {
  const int64_t body_len = rec.HTTPResp.BodyLength;
  if (!rec.ValidHTTPResp || body_len == 0) {
    LTrace(&rec, "OverrideResponseCode: skip invalid resp or empty body id=", rec.Id,
           " validHTTPResp=", rec.ValidHTTPResp, " bodyLen=", body_len);
    return;
  }
  const int64_t limit = GlobalConfigForThread().ResponseCodeParsableBodyLen;
  // A body of exactly the limit is still read.
  if (body_len > limit) {
    Inc(MetaDataStats.RespCodeCheckTooLargeBody);
    LTrace(&rec, "OverrideResponseCode: skip body over parsable limit id=", rec.Id, " bodyLen=", body_len,
           " limit=", limit);
    return;
  }
  // Kept as a copy, since the range checks and the "other_status_code" entry need the old code
  // after the record's field is replaced.
  const uint64_t upstream = rec.HTTPResp.ResponseCode;
  const std::vector<MetaDataType>& locations =
      sessionGetMetaDataLocations(rec, "response_code", cfg.RespMetadataConfig, false, cfg);
  if (locations.empty()) {
    LTrace(&rec, "OverrideResponseCode: no response_code locations id=", rec.Id, " app=", rec.IdentifiedApp,
           " APIString=", rec.APIString, " upStatus=", upstream);
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  // This pointer, not `code`, tells whether a rule applied: a failed parse can leave leading
  // digits in `code`.
  const MetaDataType* decided = nullptr;
  uint64_t code = 0;
  for (const MetaDataType& loc : locations) {
    bool covered = false;
    for (uint64_t bound : loc.RunOnStatus) {
      // Each bound covers a hundred codes: 400 holds 400 to 499, so an upstream 404 is covered and
      // 500 is not. A location with no bounds is never tried.
      if (bound <= upstream && upstream < bound + 100) {
        covered = true;
        break;
      }
    }
    if (!covered) continue;
    const std::string value = _getMetaDataFromLocation(rec, loc);
    if (value.empty()) continue;
    if (loc.RespStatusRegex) {
      // The expression may match any part of the value unless it is anchored. A miss moves on to
      // the next location and isn't counted as invalid.
      if (!re2::RE2::PartialMatch(value, *loc.RespStatusRegex)) continue;
      code = loc.StatusCode;
    } else if (!ParseCode(value, code)) {
      // A value that isn't a plain number is counted, and later locations still get their chance.
      Inc(TrafficStats.ResponseCodeInvalid);
      continue;
    }
    decided = &loc;
    break;
  }
  // Count and time cover runs that reached the locations, with or without a match; the early
  // returns above add nothing.
  Inc(MetaDataStats.RespCodeExecutionCount);
  Add(MetaDataStats.RespCodeExecutionTimeMicroAcc,
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));

  if (!decided) {
    Inc(TrafficStats.ResponseCodeOverrideNotFound);
    LTrace(&rec, "OverrideResponseCode: no rule match id=", rec.Id, " app=", rec.IdentifiedApp,
           " APIString=", rec.APIString, " upStatus=", upstream, " bodyLen=", body_len,
           " locationCount=", locations.size());
    return;
  }
  // Reached even when the new code equals the upstream one, so both entries show that a location
  // decided, not that the code differs.
  NormalizeUpdateMetaData(rec, "other_status_code", std::to_string(upstream));
  NormalizeUpdateMetaData(rec, "status_code_source", metaDataLocationTypeToString(decided));
  rec.HTTPResp.ResponseCode = code;
  Inc(TrafficStats.ResponseCodeOverriden);
  LTrace(&rec, "OverrideResponseCode: overridden id=", rec.Id, " APIString=", rec.APIString, " newStatus=", code);
}

}  // namespace dorrik
