/*
 * Recognises GraphQL and SOAP calls among requests and adds the operation they name to both of the
 * record's paths. The GraphQL side picks the query text by Content-Type, takes the first selected
 * field from it with a regular expression and marks the request itself. The SOAP side works in two
 * steps: GetSOAPAction finds a name in the header or in the parsed XML map, and ApplySOAPAction
 * writes it to the record. Both sides share AppendOperationToPaths, which extends the paths on
 * every call and so must run once per request.
 */
#include "record/body/graphql_soap.h"

#include <re2/re2.h>

#include "core/json/path_query.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "record/body/body_conversion.h"
#include "record/normalize/canonical.h"

namespace dorrik {
namespace {

namespace json = boost::json;

// Namespace prefixes differ between senders, so "soapenv:Envelope" and "Envelope" both match
// "envelope". Only the key is lower-cased; the suffix has to be given in lower case.
bool EndsWithFolded(std::string_view key, std::string_view suffix) {
  return key.size() >= suffix.size() && settings::ToLower(key.substr(key.size() - suffix.size())) == suffix;
}

// A scheme begins with a letter; digits, '+', '-' and '.' count from the second byte on.
bool SchemeByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request URI of `text` read as a URL with the generic syntax: the
// opaque part of a URL such as a URN, else the path ("/" when empty), with
// "?" and the query when there is one. False with `error` when the text is
// not a URL.
bool RequestUri(std::string_view text, std::string& out, std::string& error) {
  auto fail = [&](std::string why) {
    error = "\"" + std::string(text) + "\" is not a URL: " + why;
    return false;
  };
  // Runs over the whole text before the fragment is cut off, so a control character behind '#'
  // fails too. Bytes from 0x80 up pass.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("it holds a control character");
  std::string_view rest = text.substr(0, text.find('#'));
  std::string_view scheme;
  // A colon ends the scheme only when nothing but scheme bytes came before it.
  // "urn:Shop:PlaceOrder" gives "urn" and leaves "Shop:PlaceOrder"; "a/b:c" stops at the '/' and
  // has no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return fail("it has no scheme");
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      break;
    }
    if (!SchemeByte(c, i == 0)) break;
  }
  std::string_view query;
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  std::string_view path = rest;
  // With a scheme and no leading '/', the rest is taken whole and its escapes are not checked:
  // "a:b/c:d" gives "b/c:d".
  if (!scheme.empty() && (rest.empty() || rest.front() != '/')) {
    out.assign(rest);  // opaque
  } else {
    // "//" opens a host part, which is dropped: "//example.com/GetQuote" gives "/GetQuote", and a
    // host with no '/' after it gives an empty path. Without a scheme, "///" is read as a path
    // instead.
    if (rest.substr(0, 2) == "//" && (!scheme.empty() || rest.substr(0, 3) != "///")) {
      std::string_view authority = rest.substr(2);
      size_t slash = authority.find('/');
      path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    } else if (scheme.empty()) {
      std::string_view first = rest.substr(0, rest.find('/'));
      if (first.find(':') != std::string_view::npos) return fail("its first path segment holds a colon");
    }
    // In "bad%zz" the 'z' at index 4 is no hex digit, so the text is refused; a '%' among the last
    // two bytes fails by the length test.
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '%' && (i + 2 >= path.size() || Hex(path[i + 1]) < 0 || Hex(path[i + 2]) < 0))
        return fail("malformed escape \"" + std::string(path.substr(i, 3)) + "\"");
    }
    out.assign(path.empty() ? std::string_view("/") : path);
  }
  if (has_query && !query.empty()) out.append("?").append(query);
  else if (has_query) out.push_back('?');
  return true;
}

// Words for the log line about an unexpected Body value. Signed, unsigned and floating-point
// numbers share the default.
const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::array: return "list";
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::object: return "map";
    default: return "number";
  }
}

}  // namespace

namespace {

constexpr size_t kGraphQLBodyCut = 500;     // an application/graphql body is read this far
constexpr size_t kMutationWindow = 100;     // "mutation" counts only this early in the query

// The first name selected after a '{': the operation's first field.
const re2::RE2& OperationNamePattern() {
  static const re2::RE2 re(R"((?:\s*{\s*)(\w+)(?:\s*|\s*[({]))");
  return re;
}

}  // namespace

// Each return of false comes before this function writes the type or the paths, so the caller can
// go on with the Content-Type rules.
bool processGraphQLRequest(NormalizedMsgInfo& rec, const ContentOptions& opts) {
  auto& req = rec.HTTPReq;
  if (req.Uri.find("/graphql") == std::string::npos && req.Uri.find("/gql") == std::string::npos) return false;
  auto ct_it = req.CannonicalHeaders.find("Content-Type");
  if (ct_it == req.CannonicalHeaders.end() || ct_it->second.empty()) return false;
  const std::string& ct = ct_it->second.front();

  // The query text is a view into the body, into the multipart JSON, or,
  // for a JSON string with escapes, into `scratch`.
  std::string_view query;
  std::string scratch;
  std::optional<std::string> multipart;
  if (ct.find("application/graphql") != std::string::npos) {
    query = std::string_view(req.Body).substr(0, kGraphQLBodyCut);
  } else if (ct.find("multipart/form-data") != std::string::npos) {
    multipart = GetMultiPartFormData(rec, opts, ct, req.Body);
    // No JSON form means there was no query to look for, so this is not counted as a parse
    // failure.
    if (!multipart) return false;
    JsonResult q = JsonGet(*multipart, "query");
    if (q.kind() != JsonKind::kString) {
      Inc(TrafficStats.GraphQLMultiPartParseFailed);
      LError(&rec, "Could not find valid query in multipart JSON");
      return false;
    }
    query = q.TextView(scratch);
  } else if (ct.find("application/json") != std::string::npos) {
    JsonResult q = JsonGet(req.Body, "query");
    if (!q.Exists() || q.kind() != JsonKind::kString) {
      Inc(TrafficStats.GraphQLJSONParseFailed);
      LTrace(&rec, "No valid GraphQL query found in JSON body");
      return false;
    }
    query = q.TextView(scratch);
  }
  // An empty query string and a Content-Type that matched no branch both end here, uncounted.
  if (query.empty()) return false;

  req.ContentType = ContentIdentifierType::ContentGraphQL;
  req.ValidateContent = ValidateJSONData;
  const bool mutation = query.substr(0, kMutationWindow).find("mutation") != std::string_view::npos;
  std::string name;
  // The match may start anywhere, but the name must follow a '{': "mutation AddUser {
  // addUser(name: 1) { id } }" gives "addUser", not "AddUser". "query { }" has no word there and
  // becomes "unknown".
  if (!re2::RE2::PartialMatch(query, OperationNamePattern(), &name)) name = "unknown";
  const std::string action = std::string(mutation ? "mutation" : "query") + "::" + name;
  LTrace(&rec, "Graphqlaction is:", action);
  AppendOperationToPaths(rec, action);
  LTrace(&rec, "Internal GraphQL URI:", req.Uri, "msg.HTTPReq.RawUri:", MaskUrl(req.RawUri));
  NormalizeUpdateMetaData(rec, "graphql_action", action);
  return true;
}

std::string GetSOAPActionFromHeader(NormalizedMsgInfo& rec) {
  auto it = rec.HTTPReq.CannonicalHeaders.find("Soapaction");
  if (it == rec.HTTPReq.CannonicalHeaders.end() || it->second.empty() || it->second.front().empty()) return {};
  std::string_view text = it->second.front();
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // A header of two quotes alone leaves an empty text. RequestUri turns that into "/", and the
  // lines below turn it into an empty action.
  std::string uri, error;
  if (RequestUri(text, uri, error)) {
    LTrace(&rec, "soapaction is an url: ", MaskUrl(uri));
  } else {
    LTrace(&rec, "soapaction not a url, soapaction: ", MaskUrl(text), " err:", MaskText(error));
    uri.assign(text);
  }
  auto [whole, path, query] = NormalizeAndParseURL(uri);
  std::string action = NormalizeUri(path);
  // The empty test must come first, as front() needs a character. "/stock/getquote" becomes
  // "stock/getquote"; a bare "/" becomes empty, which lets GetSOAPAction fall back to the Body.
  if (!action.empty() && action.front() == '/') action.erase(0, 1);
  return action;
}

std::string GetSOAPActionFromBodyMap(NormalizedMsgInfo& rec, const json::value& body) {
  // A Body without child elements is no map and ends here. The empty result makes ApplySOAPAction
  // leave the request plain XML.
  if (!body.is_object()) {
    LError(&rec, "Getting URI from XML SOAP Body Map, v1 is not a map, type is ", KindName(body));
    return {};
  }
  // The object keeps the document's order: the first element key is the
  // first child element.
  for (const auto& kv : body.get_object()) {
    std::string_view key = kv.key();
    if (key.empty() || key.front() == '-' || key == "#text") continue;
    return std::string(key);
  }
  return {};
}

std::string GetSOAPAction(NormalizedMsgInfo& rec, const ContentOptions& opts, const json::object& map) {
  std::string action;
  if (opts.extract_soap_action_header) action = GetSOAPActionFromHeader(rec);
  if (!action.empty()) return action;
  for (const auto& top : map) {
    if (!EndsWithFolded(top.key(), "envelope")) continue;
    // The first key with the envelope suffix decides. If its value is no map or holds no Body,
    // later top-level keys are not tried.
    if (!top.value().is_object()) return {};
    for (const auto& part : top.value().get_object())
      if (EndsWithFolded(part.key(), "body")) return GetSOAPActionFromBodyMap(rec, part.value());
    return {};
  }
  return {};
}

void AppendOperationToPaths(NormalizedMsgInfo& rec, std::string_view operation) {
  auto& req = rec.HTTPReq;
  req.Uri.append("::").append(settings::ToLower(operation));
  // "/svc/" becomes "/svc::m:GetQuote", while "/" fails the size test and becomes "/::m:A".
  if (req.RawUri.size() > 1 && req.RawUri.back() == '/') req.RawUri.pop_back();
  req.RawUri.append("::").append(operation);
}

void ApplySOAPAction(NormalizedMsgInfo& rec, const std::string& action) {
  if (action.empty()) {
    rec.HTTPReq.ContentType = ContentIdentifierType::ContentXML;
    LTrace(&rec, "SOAP action is not an url, uri:", rec.HTTPReq.Uri);
    return;
  }
  AppendOperationToPaths(rec, action);
  LTrace(&rec, "Internal XML URI:", rec.HTTPReq.Uri, "msg.HTTPReq.RawUri:", MaskUrl(rec.HTTPReq.RawUri));
  NormalizeUpdateMetaData(rec, "soap_action", action);
  rec.HTTPReq.ContentType = ContentIdentifierType::ContentSOAP;
}

}  // namespace dorrik
