#include "record/body/body_conversion.h"

#include <algorithm>
#include <map>
#include <vector>

#include <boost/json/monotonic_resource.hpp>

#include "core/config/deep_parse.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "record/body/graphql_soap.h"
#include "record/body/json_body.h"
#include "record/body/multipart.h"
#include "record/body/urlencoded.h"
#include "record/xmlmap/tokenizer.h"
#include "record/xmlmap/xmlmap.h"

namespace dorrik {

namespace json = boost::json;

bool ValidateJSONData(std::string_view body) { return IsJsonBody(body); }

bool ValidateFormData(std::string_view body) {
  bool ok = UrlEncodedWithoutError(body);
  if (ok) LTrace(nullptr, "Valid form data");
  else LTrace(nullptr, "Not a valid form data");
  return ok;
}

bool ValidateXMLData(std::string_view body) {
  XmlTokenizer tokens(body);
  XmlToken tok;
  std::vector<std::string_view> open;
  for (;;) {
    if (!tokens.Next(tok) || tok.kind == XmlToken::End) break;
    if (tok.kind == XmlToken::StartTag) {
      if (open.size() >= kXmlMapMaxDepth) break;
      open.push_back(tok.name);
    } else if (tok.kind == XmlToken::EndTag) {
      if (open.empty() || open.back() != tok.name) break;
      open.pop_back();
      if (open.empty()) return true;
    }
  }
  LTrace(nullptr, "Not a valid XML");
  return false;
}

void prepareJSON(const ContentOptions& opts, std::string& body) {
  if (opts.replace_single_quotes) std::replace(body.begin(), body.end(), '\'', '"');
}

json::value jsonbodyParse(std::string_view text) {
  Inc(TrafficStats.AttemptedDeepParseFData);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '{') {
    if (auto v = ParseBodyJson(text); v && v->is_object()) return std::move(*v);
  } else if (!text.empty() && text.front() == '[') {
    if (auto v = ParseBodyJson(text); v && v->is_array()) {
      const auto& a = v->get_array();
      if (std::all_of(a.begin(), a.end(), [](const json::value& e) { return e.is_object() || e.is_null(); }))
        return std::move(*v);
    }
  }
  Inc(TrafficStats.FailedDeepParseFData);
  return json::value(json::string_view(text));
}

namespace {

// jsonbodyParse written out, without building a value for the common case
// of a text that cannot be JSON.
void AppendDeepParsed(std::string& out, std::string_view value) {
  std::string_view t = value;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
    AppendSortedJson(out, jsonbodyParse(value));
    return;
  }
  Inc(TrafficStats.AttemptedDeepParseFData);
  Inc(TrafficStats.FailedDeepParseFData);
  AppendJsonString(out, t);
}

}  // namespace

std::optional<std::string> convertFormDataToJson(NormalizedMsgInfo& rec, std::string_view form) {
  std::string scratch;
  UrlEncodedViewPairs pairs;
  std::string error = ParseUrlEncodedViews(form, scratch, pairs);
  if (!error.empty()) {
    NormalizeUpdateMetaData(rec, "form_to_json_err", error);
    Inc(TrafficStats.FormToJSONQueryFail);
    return std::nullopt;
  }
  // Each key's first value: a stable sort keeps the values in text order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const bool deep = DeepParseEnabled();
  std::string out;
  out.reserve(form.size() + 16);
  out.push_back('{');
  bool first = true;
  std::string_view last;
  for (const auto& [key, value] : pairs) {
    if (!first && last == key) continue;
    if (!first) out.push_back(',');
    first = false;
    last = key;
    AppendJsonString(out, key);
    out.push_back(':');
    if (deep) AppendDeepParsed(out, value);
    else AppendJsonString(out, value);
  }
  out.push_back('}');
  return out;
}

std::optional<std::string> GetMultiPartFormData(NormalizedMsgInfo& rec, const ContentOptions& opts,
                                                std::string_view content_type, std::string_view body) {
  if (!opts.parse_multipart) {
    Inc(TrafficStats.MultiPartFormDataParseDisabled);
    return std::nullopt;
  }
  if (body.empty()) {
    Inc(TrafficStats.MultiPartFormMissingPayload);
    return std::nullopt;
  }
  MediaType mt;
  std::string err;
  if (!ParseMediaType(content_type, mt, err)) {
    Inc(TrafficStats.MultiPartFormInvalidMediaType);
    LErrorf(&rec, "failed to parse content-type: %v", err);
    return std::nullopt;
  }
  auto boundary = mt.params.find("boundary");
  if (boundary == mt.params.end()) {
    Inc(TrafficStats.MultiPartFormMissingBoundary);
    return std::nullopt;
  }
  std::map<std::string, std::string> fields;
  MultipartReader parts(body, boundary->second);
  MultipartPart part;
  for (;;) {
    if (!parts.Next(part, err)) {
      if (!err.empty()) Inc(TrafficStats.MultiPartNextPartIterFailed);
      break;
    }
    if (part.Header("Content-Type").find("text/plain") != std::string_view::npos) {
      Inc(TrafficStats.MultiPartPlainTextPartSkipped);
      continue;
    }
    if (!part.FileName().empty()) {
      if (!part.content_error.empty()) {
        Inc(TrafficStats.MultiPartFileContentSkipFailed);
        break;
      }
      Inc(TrafficStats.MultiPartFileSkipped);
      continue;
    }
    if (!part.content_error.empty()) {
      LErrorf(&rec, "failed to read form field: %v", part.content_error);
      Inc(TrafficStats.MultiPartFormFieldReadFailed);
      break;
    }
    auto [it, inserted] = fields.try_emplace(part.FormName(), part.Data());
    if (!inserted) {
      it->second.push_back(',');
      it->second.append(part.Data());
    }
  }
  std::string out;
  out.reserve(body.size());
  out.push_back('{');
  bool first = true;
  for (const auto& [name, text] : fields) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    AppendJsonString(out, text);
  }
  out.push_back('}');
  return out;
}

std::pair<std::optional<std::string>, std::string> GetXMLBodyToJSONTransform(NormalizedMsgInfo& rec,
                                                                             const ContentOptions& opts,
                                                                             std::string_view body, bool request) {
  if (body.empty()) return {std::nullopt, {}};
  // The map lives only for this call: one arena, freed at once.
  unsigned char buffer[8192];
  json::monotonic_resource arena(buffer, sizeof buffer);
  XmlMapResult r = NewMapXml(body, false, &arena);
  if (!r.map) {
    LError(&rec, "Cannot convert XML to map, err:", r.error);
    Inc(TrafficStats.XMLMAPTransformFailed);
    return {std::nullopt, {}};
  }
  std::string action = request ? GetSOAPAction(rec, opts, *r.map) : std::string();
  std::string out;
  out.reserve(body.size());
  AppendSortedJson(out, json::value(std::move(*r.map)));
  return {std::move(out), std::move(action)};
}

}  // namespace dorrik
