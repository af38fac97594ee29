/*
 * Turns a record's JSON bodies into XML in place and, in SOAP mode, wraps them in an envelope
 * whose operation is named after the request path. TestModifyInput checks the switches, then
 * handles the request and the response in turn, each gated by its own canonical Content-Type. Both
 * convert through GetXMLFromJSON and store the result through SetBody, which keeps body and length
 * in step. The request's Uri stays unchanged throughout, since the path segments are views into it
 * and the response side splits it again.
 */
#include "record/normalize/test_rewrite.h"

#include <charconv>
#include <vector>

#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "record/xmlmap/xml_from_json.h"

namespace dorrik {
namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kXmlType = "application/xml";

// from_chars accepts a minus sign but no plus, so one leading '+' is dropped first. The whole text
// must be consumed and fit int64_t: "42" and "+42" pass, while "", "+", "42a" and
// "99999999999999999999" do not.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Text put between tags: escaped, so that a path or a header value cannot
// add markup.
std::string XmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// The path's segments, leading and trailing '/' removed first.
std::vector<std::string_view> Segments(std::string_view uri) {
  while (!uri.empty() && uri.front() == '/') uri.remove_prefix(1);
  while (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
  // Never returned empty: "/" or "" yields one empty segment, so callers can use back() without a
  // check. The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  for (;;) {
    const size_t slash = uri.find('/');
    out.push_back(uri.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    uri.remove_prefix(slash + 1);
  }
}

// The operation of a path: its last segment, or the one before when the
// last is a number.
std::string_view OperationName(const std::vector<std::string_view>& segs) {
  if (segs.size() >= 2 && IsDecimalInteger(segs.back())) return segs[segs.size() - 2];
  return segs.back();
}

// A substring match, so "application/json; charset=utf-8" counts as JSON too.
bool HasJsonContentType(const StringListMap& canonical) {
  const std::string* ct = FirstValue(canonical, "Content-Type");
  return ct && ct->find(kJsonType) != std::string::npos;
}

// The canonical entry is set outright, but the raw map changes only under a spelling it already
// holds, so no second header appears there.
void SetXmlContentType(StringListMap& canonical, StringListMap& raw) {
  canonical["Content-Type"] = {std::string(kXmlType)};
  for (const char* name : {"content-type", "Content-Type"}) {
    if (auto it = raw.find(name); it != raw.end()) it->second = {std::string(kXmlType)};
  }
}

void SetBody(std::string& body, int64_t& length, std::string text) {
  body = std::move(text);
  length = static_cast<int64_t>(body.size());
}

// The body made up for a bodiless call from its path and Authorization.
std::string SyntheticBody(const httpReq& req, const std::vector<std::string_view>& segs) {
  const std::string_view last = segs.back();
  std::string body;
  // "/Health/" gives <health></health>: the element is lower-cased here, while OperationName keeps
  // the path's case.
  if (!IsDecimalInteger(last)) {
    const std::string name = settings::ToLower(last);
    body = "<" + name + "></" + name + ">";
  } else if (segs.size() == 1) {
    // "/42" has no parent segment to name the element, so `id` is used; "/users/42" takes the
    // branch below and gives <users>42</users>.
    body = "<id>" + XmlText(last) + "</id>";
  } else {
    const std::string parent(segs[segs.size() - 2]);
    body = "<" + parent + ">" + XmlText(last) + "</" + parent + ">";
  }
  if (const std::string* auth = FirstValue(req.Headers, "Authorization")) {
    // Added as a sibling of the first element; the envelope's operation element later encloses
    // both.
    body += "<authorization>" + XmlText(*auth) + "</authorization>";
  }
  return body;
}

void RewriteRequest(NormalizedMsgInfo& rec, bool soap) {
  auto& req = rec.HTTPReq;
  if (!HasJsonContentType(req.CannonicalHeaders)) return;
  SetXmlContentType(req.CannonicalHeaders, req.Headers);
  const std::vector<std::string_view> segs = Segments(req.Uri);

  // Must come before the conversion below: the made-up body starts with '<' and so passes it
  // untouched. Any method but POST qualifies, and a path whose last segment is empty gets no body.
  if (soap && req.Method != "POST" && req.Body.empty() && !segs.back().empty()) {
    LTrace(&rec, "Detected GET request with no body. Creating dynamic XML body.");
    SetBody(req.Body, req.BodyLength, SyntheticBody(req, segs));
  }
  std::string header_content;
  if (const std::string* auth = FirstValue(req.Headers, "Authorization")) {
    header_content = "<auth><token>" + XmlText(*auth) + "</token></auth>";
  }

  // With SOAP the envelope wraps the converted XML; the JSON text (with
  // "&" escaped) only when it does not convert.
  std::string content = req.Body;
  // A leading '<' is taken to mean XML already. An empty body skips conversion as well, and in
  // SOAP mode ends up as an empty operation element.
  if (!req.Body.empty() && req.Body.front() != '<') {
    if (auto xml = GetXMLFromJSON(rec, req.Body)) {
      LTrace(&rec, "Test Req JSON:", req.Body, "Test Req XML:", *xml);
      content = std::move(*xml);
      if (!soap) SetBody(req.Body, req.BodyLength, content);
    } else {
      LError(&rec, "Couldn't convert req body JSON to XML");
      content.clear();
      for (char c : req.Body) {
        if (c == '&') content += "&amp;";
        else content += c;
      }
    }
  }
  if (!soap) return;
  // `content` is a string of its own, so req.Body can be replaced while its old text is being
  // wrapped.
  SetBody(req.Body, req.BodyLength,
          WrapInSOAPEnvelopeWithAction(rec, content, kSoap11EnvelopeNamespace, OperationName(segs), header_content));
  LTrace(&rec, "SOAP Req XML:", req.Body);
}

void RewriteResponse(NormalizedMsgInfo& rec, bool soap) {
  auto& resp = rec.HTTPResp;
  if (!HasJsonContentType(resp.CannonicalHeaders)) return;
  SetXmlContentType(resp.CannonicalHeaders, resp.Headers);
  auto xml = GetXMLFromJSON(rec, resp.Body);
  // Unlike a request, a response that does not convert is left unwrapped even in SOAP mode; an
  // empty body also ends here.
  if (!xml) {
    LError(&rec, "Couldnt convert resp body JSON to xml");
    return;
  }
  LTrace(&rec, "Test Resp JSON:", resp.Body, "Test Resp XML: ", *xml);
  if (!soap) {
    SetBody(resp.Body, resp.BodyLength, std::move(*xml));
    return;
  }
  const std::vector<std::string_view> segs = Segments(rec.HTTPReq.Uri);
  SetBody(resp.Body, resp.BodyLength,
          WrapInSOAPEnvelopeWithAction(rec, *xml, kSoap11EnvelopeNamespace, OperationName(segs), {}));
  LTrace(&rec, "SOAP Req XML:", resp.Body);
}

}  // namespace

void TestModifyInput(NormalizedMsgInfo& rec) {
  if (!Env.TestXml) return;
  LError(&rec, "TEST_XML enabled");
  RewriteRequest(rec, Env.TestSoap);
  RewriteResponse(rec, Env.TestSoap);
}

std::optional<std::string> GetXMLFromJSON(NormalizedMsgInfo& rec, std::string_view body) {
  if (body.empty()) {
    LError(&rec, "payload null or zero len");
    return std::nullopt;
  }
  std::string xml, error;
  if (!XmlFromJson(body, xml, error)) {
    LError(&rec, "Cannot convert JSON to XML, err:", error);
    // Counts failed conversions only; an empty body has already returned with just a log line.
    Inc(TrafficStats.JSONToXMLRestoreFailed);
    return std::nullopt;
  }
  return xml;
}

std::string WrapInSOAPEnvelopeWithAction(NormalizedMsgInfo& rec, std::string_view content, std::string_view ns,
                                         std::string_view operation, std::string_view header_content) {
  LTrace(&rec, "Wrapping XML in SOAP envelope");
  std::string out;
  // The operation appears in both the opening and closing tag, hence twice; 256 covers the roughly
  // 200 bytes of fixed text, so the appends need no regrowth. The arguments go in as given, so
  // `content` and `header_content` must already be escaped.
  out.reserve(content.size() + header_content.size() + 2 * operation.size() + ns.size() + 256);
  out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t\t<soapenv:Envelope xmlns:soapenv=\"")
      .append(ns)
      .append("\">\n\t\t\t<soapenv:Header>\n\t\t\t\t")
      .append(header_content)
      .append("\n\t\t\t</soapenv:Header>\n\t\t\t<soapenv:Body>\n\t\t\t\t<")
      .append(operation)
      .append(">\n\t\t\t\t\t")
      .append(content)
      .append("\n\t\t\t\t</")
      .append(operation)
      .append(">\n\t\t\t</soapenv:Body>\n\t\t</soapenv:Envelope>");
  return out;
}

}  // namespace dorrik
