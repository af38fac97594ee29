/*
 * Turns an application's JSON policy into the metadata location tables and the lists of headers to
 * include. Each location is parsed once and then stored under every usable API string of its list,
 * on the request or the response side according to its place. API strings with a wildcard also go
 * into a route tree. Bad input costs only the smallest part it belongs to: an item, a location or
 * a single API string is logged or passed over, and the rest goes on.
 */
#include "personaldata/metadata/metadata_config.h"

#include <re2/re2.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "core/config/regex.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "core/stats/config_load_flags.h"
#include "identity/policy/policy_values.h"
#include "personaldata/metadata/json_numbers.h"
#include "personaldata/metadata/metadata_names.h"
#include "record/metadata/location_readers.h"
#include "record/param/param_path.h"
#include "record/route/tree.h"

namespace dorrik::metadata {
namespace json = boost::json;
namespace {

// Has static lifetime so that AsObject can return a reference to it. An array element that is not
// an object then looks like one without members and is skipped by the ordinary checks for missing
// members.
const json::object kNoObject;

const json::object& AsObject(const json::value& v) {
  const json::object* o = v.if_object();
  return o ? *o : kNoObject;
}

bool IsRequestSide(MetaDataLocation loc) {
  return loc == MetaDataLocation::RequestHeader || loc == MetaDataLocation::RequestQuery ||
         loc == MetaDataLocation::RequestPath || loc == MetaDataLocation::RequestBody;
}

bool IsResponseSide(MetaDataLocation loc) {
  return loc == MetaDataLocation::ResponseHeader || loc == MetaDataLocation::ResponseBody;
}

std::vector<uint64_t> RunOnStatus(const json::array& list) {
  std::vector<uint64_t> out;
  for (const json::value& v : list) {
    const json::string* s = v.if_string();
    if (!s) continue;
    const std::string word = settings::ToLower(*s);
    // Takes "1xx" to "5xx" in either letter case and stores the first code of the class: "4XX"
    // gives 400. Other words, such as "404" or "6xx", are passed over without a log line.
    if (word.size() == 3 && word[0] >= '1' && word[0] <= '5' && word[1] == 'x' && word[2] == 'x')
      out.push_back(static_cast<uint64_t>(word[0] - '0') * 100);
  }
  return out;
}

// Splits at every single blank, as written ("GET  /x" has an empty field).
std::vector<std::string_view> SplitAtBlanks(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t blank = s.find(' ', start);
    fields.push_back(s.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    // The last field is pushed before this test, so the result has at least one element, even for
    // empty text.
    if (blank == std::string_view::npos) return fields;
    start = blank + 1;
  }
}

// One location of item `name`; nothing when it is skipped.
std::optional<MetaDataType> ParseLocation(const json::object& o, const std::string& name) {
  MetaDataType m;
  auto loc = TextMember(o, "loc");
  if (!loc) {
    LError(nullptr, "loc not present");
    return std::nullopt;
  }
  m.Loc = metaDataLocationStringToType(*loc);
  const int loc_number = static_cast<int>(m.Loc);

  auto sub = TextMember(o, "sub-location");
  if (!sub) {
    LError(nullptr, "sub-location not present");
    return std::nullopt;
  }
  // The format depends on the location type, so m.Loc must be set by now.
  m.SubLocation = ParamFormatKeyString(m.Loc, *sub);
  // A substring test in lower case on the formatted name, so "Set-Cookie" is marked as well as
  // "Cookie".
  m.IsCookie = settings::ToLower(m.SubLocation).find("cookie") != std::string::npos;

  if (auto type = TextMember(o, "type")) m.Type = metaDataConfigTokenTypeStringToType(*type);

  if (auto key = TextMember(o, "jwt-sub-key")) {
    m.JWTKey = std::string(*key);
  } else {
    // Only logged: a missing key, expression or status code leaves the field at its default and
    // keeps the location. What drops a location is a missing loc or sub-location, or an expression
    // that does not compile.
    LError(nullptr, "jwt-sub-key not present for name:", name, " loc:", loc_number);
  }

  const json::value* redact = o.if_contains("header-on-redaction");
  // Redaction is on unless the policy holds an explicit false; a missing member or one of another
  // type, such as the text "false", leaves it on.
  m.Redact = redact && redact->is_bool() ? redact->get_bool() : true;

  if (auto regex = TextMember(o, "regex-string")) {
    std::string err;
    std::shared_ptr<const re2::RE2> re = CompileQuietRegex(*regex, &err);
    if (!re) {
      LError(nullptr, "Failed to compile regex-string for name:", name, " loc:", loc_number, " error:", err);
      Inc(CurrentConfigLoadFlags().RespCodeRegexFailed);
      return std::nullopt;
    }
    m.RespStatusRegexStr = std::string(*regex);
    m.RespStatusRegex = std::move(re);
  } else {
    LError(nullptr, "regex-string not present for name:", name, " loc:", loc_number);
  }

  // Fractions are cut and negative numbers become 0, so 200.7 is kept as 200.
  if (auto code = IntegerPartMember(o, "status-code")) {
    m.StatusCode = *code;
  } else {
    LError(nullptr, "status-code not present for name:", name, " loc:", loc_number);
  }

  if (const json::array* run_on = ArrayMember(o, "run-on-status")) m.RunOnStatus = RunOnStatus(*run_on);
  return m;
}

// Checks a wildcard API string and inserts its pattern into the tree.
// False when the API string is to be skipped.
bool InsertWildcard(std::string_view api, route::node& tree) {
  LError(nullptr, "api:", api, " has wildcard");
  std::vector<std::string_view> fields = SplitAtBlanks(api);
  if (fields.size() < 2) {
    LError(nullptr, "smartDetectionUpdateMetaDataConfig: Invalid wildcard based API string", api, "in config");
    return false;
  }
  if (auto err = route::ValidateUriPattern(fields[1])) {
    LError(nullptr, "smartDetectionUpdateMetaDataConfig: Invalid wildcard based API string", api, " error:", *err);
    Inc(CurrentConfigLoadFlags().APIConfigFailed);
    return false;
  }
  // An unknown method adds nothing to the tree but still returns true, so the caller stores the
  // location under the API text all the same.
  if (auto bits = route::routeMethodBits.Lookup(fields[0])) {
    LError(nullptr, "smartDetectionUpdateMetaDataConfig: Inserted api:", api, " into wildcard");
    tree.InsertRoute(*bits, fields[1], [] {});
  } else {
    LError(nullptr, "smartDetectionUpdateMetaDataConfig: Unknown method in wildcard based API string", api);
  }
  return true;
}

void Store(MetaDataConfigResult& r, const std::string& api, const std::string& name, const MetaDataType& m) {
  // operator[] creates the API and name levels on first use. Locations of one item keep the order
  // of the policy, also when several items share a name.
  if (IsRequestSide(m.Loc)) r.ReqMetadataConfig[api][name].push_back(m);
  else if (IsResponseSide(m.Loc)) r.RespMetadataConfig[api][name].push_back(m);
  // The URI, the upstream address and composite locations are kept nowhere.
}

// "map[a:[] b:[]]", as the lists are logged.
std::string ListMapText(const HeaderListMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, list] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ' ';
      out += list[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

HeaderListMap IncludeHeaders(const json::object& sd, std::string_view key, std::string_view missing,
                             std::string_view logged_as) {
  HeaderListMap table;
  if (const json::array* list = ArrayMember(sd, key)) {
    // Only a "*" in first place means all headers; further down the list it is taken as a header
    // name. All headers, an empty list and a missing list give the same empty table, and only the
    // missing list is logged as such.
    const bool all = !list->empty() && list->front().is_string() && list->front().get_string() == "*";
    if (!all) {
      for (const json::value& v : *list) {
        // The subscript alone creates the key, with an empty list as its value. Names differing
        // only in case fall together: "X-Id" and "x-id" make one entry.
        if (const json::string* s = v.if_string()) table[settings::ToLower(*s)];
      }
    }
  } else {
    LError(nullptr, missing);
  }
  LError(nullptr, logged_as, ListMapText(table));
  return table;
}

}  // namespace

MetaDataConfigResult smartDetectionUpdateMetaDataConfig(const SystemPolicyObject& app) {
  MetaDataConfigResult r;
  auto tree = std::make_shared<route::node>();
  const json::array* items = ArrayMember(app.AppConfig, "metadata");
  if (!items) LError(nullptr, "smartdetection: metadata not present");
  // The conditional yields a temporary array, a copy of *items when there is one. The loop keeps
  // it alive to its end, so the references taken from item below stay valid; without items the
  // body does not run.
  for (const json::value& item : items ? *items : json::array()) {
    const json::object& o = AsObject(item);
    auto name_text = TextMember(o, "name");
    if (!name_text) {
      LError(nullptr, "No name provided");
      continue;
    }
    const std::string name(*name_text);
    const json::array* locations = ArrayMember(o, "locations");
    if (!locations) {
      LError(nullptr, "No locations provided for :", name);
      continue;
    }
    for (const json::value& l : *locations) {
      const json::object& lo = AsObject(l);
      std::optional<MetaDataType> m = ParseLocation(lo, name);
      // Skips this location only; the item's other locations are still read.
      if (!m) continue;
      const json::array* apis = ArrayMember(lo, "api-list");
      if (!apis) {
        LError(nullptr, "api-list not present");
        continue;
      }
      for (const json::value& a : *apis) {
        const json::string* api = a.if_string();
        if (!api) continue;
        const std::string_view text(*api);
        if (text.size() > 1 && text.find('*') != std::string_view::npos && !InsertWildcard(text, *tree)) continue;
        Store(r, std::string(text), name, *m);
      }
    }
  }
  // Set even when no wildcard was inserted, so the result holds an empty tree and not a null
  // pointer.
  r.WildCardTreeConfig = std::move(tree);
  return r;
}

IncludeHeadersResult smartDetectionUpdateHeadersToPopulate(const SystemPolicyObject& app) {
  IncludeHeadersResult r;
  const json::object* sd = ObjectMember(app.AppConfig, "smartdetection");
  if (!sd) {
    LError(nullptr, "smartdetection: no policy present");
    // Both tables are still empty here, which is also what "*" gives.
    return r;
  }
  r.RequestIncludeHeaders = IncludeHeaders(*sd, "request_include_headers",
                                           "smartdetection: request_include_headers config not present",
                                           "RequestIncludeHeaders:");
  r.ResponseIncludeHeaders = IncludeHeaders(*sd, "response_include_headers",
                                            "smartdetection: response_include_headers config not present",
                                            "ResponseIncludeHeaders:");
  return r;
}

}  // namespace dorrik::metadata
