/*
 * Settles how each half's body is read in two stages: sniffing decides the type where it may, then
 * a chain of substring tests on that type sets the kind, validator and JSON rendering. For
 * requests the stages meet in the canonical Content-Type header, which sniffing writes and the
 * dispatch reads back. For responses the type travels as a returned string, because a response
 * without the header is not given one. Both sides change the record in place and bump the shared
 * TrafficStats counters.
 */
#include "record/body/content_detection.h"

#include <string>

#include <re2/re2.h>

#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/stats/stats_records.h"
#include "record/body/body_conversion.h"
#include "record/body/content_options.h"
#include "record/body/graphql_soap.h"

namespace dorrik {
namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kXmlType = "application/xml";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// False when either the pattern or the header is absent, so callers may pass null for both.
// PartialMatch is unanchored: "octet" matches "application/octet-stream", and a pattern meant as a
// prefix needs its own ^.
bool Matches(const std::shared_ptr<const re2::RE2>& re, const std::string* v) {
  return re && v && re2::RE2::PartialMatch(*v, *re);
}

enum class Sniffed { Json, Xml, Form, Unknown };

// The form check runs last because it accepts loose text: "two words" passes as a form, while
// "a=1;b=2" passes none of the three.
Sniffed Sniff(std::string_view body) {
  if (ValidateJSONData(body)) return Sniffed::Json;
  if (ValidateXMLData(body)) return Sniffed::Xml;
  if (ValidateFormData(body)) return Sniffed::Form;
  return Sniffed::Unknown;
}

std::string_view SniffedType(Sniffed s) {
  switch (s) {
    case Sniffed::Json: return kJsonType;
    case Sniffed::Xml: return kXmlType;
    case Sniffed::Form: return kFormType;
    case Sniffed::Unknown: break;
  }
  return "unknown";
}

void CountSniffed(Sniffed s, bool request) {
  switch (s) {
    case Sniffed::Json: Inc(request ? TrafficStats.DetectedJSONReqContent : TrafficStats.DetectedJSONRespContent); break;
    case Sniffed::Xml: Inc(request ? TrafficStats.DetectedXMLReqContent : TrafficStats.DetectedXMLRespContent); break;
    case Sniffed::Form: Inc(request ? TrafficStats.DetectedFormReqContent : TrafficStats.DetectedFormRespContent); break;
    case Sniffed::Unknown: Inc(request ? TrafficStats.UnIdentifiedReqContent : TrafficStats.UnIdentifiedRespContent); break;
  }
}

void SniffRequest(NormalizedMsgInfo& rec, const ContentOptions& opts) {
  auto& req = rec.HTTPReq;
  // Unlike on the response side, the switch also governs the recheck pattern. A truncated body is
  // left alone, since a cut-off JSON or XML document no longer validates as what it is.
  if (!opts.detect_unknown || req.BodyLength <= 0 || rec.ModuleSuggestions.RequestBodyPartial) return;
  const std::string* ct = FirstValue(req.CannonicalHeaders, "Content-Type");
  if (ct && !Matches(opts.recheck_req, ct)) return;
  // Also set when a header was present but distrusted, and before the outcome is known, so an
  // unidentified body carries it too.
  rec.ModuleSuggestions.MissingReqContentType = true;
  Sniffed s = Sniff(req.Body);
  CountSniffed(s, true);
  if (s == Sniffed::Unknown) {
    LTrace(&rec, "Couldnt ascertain request content type");
    // A distrusted header stays in place here, so the dispatch still picks its row by it, now over
    // an empty body.
    req.Body.clear();
    req.BodyLength = 0;
  } else {
    req.CannonicalHeaders["Content-Type"] = {std::string(SniffedType(s))};
  }
  NormalizeUpdateMetaData(rec, "detected_req_content_type", SniffedType(s));
}

void RequestByContentType(NormalizedMsgInfo& rec, const ContentOptions& opts) {
  auto& req = rec.HTTPReq;
  const std::string* found = FirstValue(req.CannonicalHeaders, "Content-Type");
  if (!found || processGraphQLRequest(rec, opts)) return;
  const std::string v = *found;
  bool converted = false;
  if (v.find("json") != std::string::npos) {
    req.ContentType = ContentIdentifierType::ContentJSON;
    req.ValidateContent = ValidateJSONData;
    // Edits Body in place and leaves TransformedBody alone: with single-quote replacement on,
    // {'a':1} becomes {"a":1}.
    prepareJSON(opts, req.Body);
  } else if (v.find(kFormType) != std::string::npos) {
    req.ContentType = ContentIdentifierType::ContentForm;
    req.ValidateContent = ValidateFormData;
    req.TransformedBody = req.Body.empty() ? std::nullopt : convertFormDataToJson(rec, req.Body);
    converted = true;
  } else if (v.find("xml") != std::string::npos) {
    auto [json, action] = GetXMLBodyToJSONTransform(rec, opts, req.Body, true);
    ApplySOAPAction(rec, action);
    req.ValidateContent = ValidateXMLData;
    req.TransformedBody = std::move(json);
    converted = true;
  } else if (v.find("multipart/form-data") != std::string::npos) {
    req.ContentType = ContentIdentifierType::ContentMultipart;
    // The whole value is passed because its parameters carry the boundary, as in
    // "multipart/form-data; boundary=B".
    req.TransformedBody = GetMultiPartFormData(rec, opts, v, req.Body);
    converted = true;
  }
  if (converted && req.TransformedBody) LTrace(&rec, "Req TransformedBody:", MaskBody(*req.TransformedBody));
}

// The response's type after the override and sniffing: ct, or the sniffed
// type; empty when there is none.
std::string SniffResponse(NormalizedMsgInfo& rec, const ContentOptions& opts) {
  auto& resp = rec.HTTPResp;
  const std::string* ct = FirstValue(resp.CannonicalHeaders, "Content-Type");
  std::string t = ct ? *ct : std::string();
  bool matched = Matches(opts.recheck_resp, ct);
  if (resp.BodyLength <= 0 || rec.ModuleSuggestions.RespBodyPartial) return t;
  // Two ways past this line: the header matched the recheck pattern, whatever the switch says, or
  // there is no header and the switch is on.
  if (!matched && !(opts.detect_unknown && !ct)) return t;
  rec.ModuleSuggestions.MissingRespContentType = true;
  Sniffed s = Sniff(resp.Body);
  CountSniffed(s, false);
  if (s == Sniffed::Unknown) {
    LTrace(&rec, "Couldnt ascertain response content type");
    resp.Body.clear();
    resp.BodyLength = 0;
  } else {
    t = std::string(SniffedType(s));
    // A response that had no Content-Type gets none.
    if (ct) resp.CannonicalHeaders["Content-Type"] = {t};
  }
  NormalizeUpdateMetaData(rec, "detected_resp_content_type", SniffedType(s));
  // After a failed sniff this is still the original type, or empty if there was none; "unknown"
  // goes to the metadata only.
  return t;
}

void ResponseByType(NormalizedMsgInfo& rec, const ContentOptions& opts, const std::string& t) {
  auto& resp = rec.HTTPResp;
  if (t.empty()) return;
  bool converted = false;
  if (t.find("json") != std::string::npos) {
    resp.ContentType = ContentIdentifierType::ContentJSON;
    resp.ValidateContent = ValidateJSONData;
    prepareJSON(opts, resp.Body);
  } else if (t.find(kFormType) != std::string::npos) {
    resp.ContentType = ContentIdentifierType::ContentForm;
    resp.ValidateContent = ValidateFormData;
    resp.TransformedBody = resp.Body.empty() ? std::nullopt : convertFormDataToJson(rec, resp.Body);
    converted = true;
  } else if (t.find("xml") != std::string::npos) {
    resp.ContentType = ContentIdentifierType::ContentXML;
    resp.ValidateContent = ValidateXMLData;
    resp.TransformedBody = GetXMLBodyToJSONTransform(rec, opts, resp.Body, false).first;
    converted = true;
  } else if (t.find("multipart/form-data") != std::string::npos) {
    resp.ContentType = ContentIdentifierType::ContentMultipart;
    // Drops a validator set earlier, which would otherwise be applied to a multipart body.
    resp.ValidateContent = nullptr;
    resp.TransformedBody = GetMultiPartFormData(rec, opts, t, resp.Body);
    converted = true;
  }
  if (converted && resp.TransformedBody) LTrace(&rec, "Resp TransformedBody:", MaskBody(*resp.TransformedBody));
}

}  // namespace

void PopulateRequestContent(NormalizedMsgInfo& rec) {
  ContentOptions opts = ContentOptionsFor(rec.IdentifiedApp);
  SniffRequest(rec, opts);
  RequestByContentType(rec, opts);
}

void PopulateResponseContent(NormalizedMsgInfo& rec) {
  ContentOptions opts = ContentOptionsFor(rec.IdentifiedApp);
  auto& canon = rec.HTTPResp.CannonicalHeaders;
  if (const std::string* over = FirstValue(canon, "X-Qz-Content-Type")) {
    // Copied because the pointer leads into the same map that is written below.
    std::string value = *over;
    NormalizeUpdateMetaData(rec, "detected_resp_content_type", value);
    // Written before sniffing, so the recheck pattern tests the overriding value and the response
    // no longer counts as lacking a header.
    canon["Content-Type"] = {value};
    Inc(TrafficStats.DetectedCtypeFromExtraHdr);
  }
  // The argument is evaluated first, so an unidentified body is already emptied when the dispatch
  // reads it.
  ResponseByType(rec, opts, SniffResponse(rec, opts));
}

}  // namespace dorrik
