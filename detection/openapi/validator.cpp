/*
 * Checks a request or a response against the operation its route was matched to and reports
 * mismatches as text. A request passes through RequestCheck: security, then parameters, then the
 * body, stopping at the first error unless multi_error is set. Parameters and form fields arrive
 * as text, so Convert turns them into the type their schema names before CheckSchema sees them.
 * Responses pick an entry by status code and then share CheckBody with requests. The wording of
 * the messages matters, because code here and the test helpers match on it.
 */
#include "detection/openapi/validator.h"

#include <charconv>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "core/settings/parse.h"
#include "detection/openapi/schema_validator.h"

namespace dorrik::openapi {

namespace json = boost::json;

namespace {

// Given to the JSON parser as its nesting limit; a deeper body is reported as one that failed to
// decode.
constexpr int kMaxBodyDepth = 64;
// Bounds the memory one query string or form body can take up as pairs; reading stops once this
// many are stored.
constexpr size_t kMaxFormPairs = 10000;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&" and then at the first "=", so "a=b=c" gives "a" and "b=c". A key without "=" gets
// an empty value, and empty pieces, as in "a&&b", are skipped. Decoding comes after splitting, so
// an encoded %26 stays part of its key or value.
void ParsePairs(std::string_view text, Pairs* out) {
  while (!text.empty() && out->size() < kMaxFormPairs) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out->emplace_back(PercentDecode(k, true), PercentDecode(v, true));
  }
}

// An entry without values counts as absent, so a non-null result has at least one value and
// callers may take front().
const HeaderMap::mapped_type* Header(const HeaderMap* h, const std::string& key) {
  if (!h) return nullptr;
  auto it = h->find(key);
  return it == h->end() || it->second.empty() ? nullptr : &it->second;
}

const std::string kContentType = "Content-Type";
const std::string kCookie = "Cookie";

// The media type of a Content-Type value: lower case, parameters dropped.
std::string MediaTypeOf(std::string_view ct) {
  return settings::ToLower(Trim(ct.substr(0, ct.find(';'))));
}

const MediaType* FindMedia(const std::vector<MediaType>& content, const std::string& type) {
  for (const auto& m : content)
    if (m.type == type) return &m;
  std::string wild = type.substr(0, type.find('/')) + "/*";
  for (const auto& m : content)
    if (m.type == wild) return &m;
  for (const auto& m : content)
    if (m.type == "*/*") return &m;
  return nullptr;
}

// The length test demands some text before the suffix, as in "application/problem+json". The type
// must already be in lower case, as MediaTypeOf returns it.
bool IsJson(std::string_view t) {
  return t == "application/json" || (t.size() > 5 && t.substr(t.size() - 5) == "+json");
}

// Converts a parameter or form text to the schema's type.
bool Convert(std::string_view text, const Schema* s, json::value* out, std::string* reason) {
  // A missing schema is treated like one that names no type: the text stays a string and the
  // conversion succeeds.
  uint8_t types = s ? s->types : 0;
  if (types == 0 || (types & kTypeString)) {
    // A text is the right type; only an exact-typed schema converts.
    if (types == 0 || types == kTypeString || (types & ~(kTypeString | kTypeNull)) == 0) {
      *out = json::string(text);
      return true;
    }
  }
  // Narrower types are tried before string, so with integer and string allowed "42" becomes a
  // number and "4a" stays text. The whole text must be used up, so "12x" fails, as does a leading
  // "+" or space. A number too large for 64 bits also fails and goes on to the next allowed type.
  if (types & kTypeInteger) {
    int64_t v;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty()) {
      *out = v;
      return true;
    }
  }
  if (types & kTypeNumber) {
    double d;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty()) {
      *out = d;
      return true;
    }
  }
  if (types & kTypeBoolean) {
    if (text == "true" || text == "false") {
      *out = text == "true";
      return true;
    }
  }
  if (types & kTypeString) {
    *out = json::string(text);
    return true;
  }
  // Empty text becomes null only when strings are not allowed; otherwise it has already been
  // returned as an empty string.
  if ((types & kTypeNull) && text.empty()) {
    *out = nullptr;
    return true;
  }
  if (types & (kTypeArray | kTypeObject)) {
    *out = json::string(text);  // structured values in one text are left to the schema check
    return true;
  }
  if (types & kTypeInteger) *reason = "value must be an integer";
  else if (types & kTypeNumber) *reason = "value must be a number";
  else *reason = "value must be a boolean";
  return false;
}

// Yields at least one item: an empty text gives one empty view, and "a,,b" gives "a", an empty
// view and "b". The views point into the caller's text, which must outlive them.
void SplitComma(std::string_view s, std::vector<std::string_view>* out) {
  for (;;) {
    size_t c = s.find(',');
    out->push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s = s.substr(c + 1);
  }
}

// Serves a single request. It keeps references to its arguments, which must outlive it, and caches
// the parsed query and cookies between parameters.
class RequestCheck {
 public:
  RequestCheck(const Document& doc, const Route& route, const RequestInput& in)
      : doc_(doc), route_(route), in_(in) {}

  std::vector<RequestError> Run() {
    std::vector<RequestError> errors;
    const Operation& op = *route_.operation;
    if (auto e = Security(op)) {
      errors.push_back({CheckKind::kSecurity, nullptr, std::move(*e)});
      if (!in_.multi_error) return errors;
    }
    // Answers whether to go on: true after a pass, and after an error only in multi-error mode.
    auto param = [&](const Parameter* p) {
      if (auto e = CheckParameter(*p)) {
        errors.push_back({CheckKind::kParameter, p, std::move(*e)});
        return in_.multi_error;
      }
      return true;
    };
    if (op.path_item) {
      for (const Parameter* p : op.path_item->parameters) {
        // An operation's parameter overrides the path item's when both name and location agree. An
        // "id" in the path and an "id" in the query are two parameters, and both are checked.
        bool redefined = false;
        for (const Parameter* q : op.parameters)
          if (q->name == p->name && q->in == p->in) redefined = true;
        if (!redefined && !param(p)) return errors;
      }
    }
    for (const Parameter* p : op.parameters)
      if (!param(p)) return errors;
    if (op.request_body && !in_.exclude_body)
      if (auto e = Body(*op.request_body)) errors.push_back({CheckKind::kBody, nullptr, std::move(*e)});
    return errors;
  }

 private:
  std::optional<std::string> Security(const Operation& op) {
    // A list on the operation replaces the document's even when it is empty, which is how an
    // operation drops the general requirement.
    const auto& reqs = op.security ? *op.security : doc_.security;
    if (reqs.empty()) return std::nullopt;
    const std::string* undefined = nullptr;
    // The entries are alternatives, and within one entry every scheme name must be defined. One
    // complete entry is enough, and an entry without names is complete at once. The loop runs to
    // its end only if each entry had an undefined name, so the pointer is set when the message
    // below is built.
    for (const auto& req : reqs) {
      const std::string* missing = nullptr;
      for (const auto& name : req)
        if (!doc_.HasSecurityScheme(name)) {
          missing = &name;
          break;
        }
      if (!missing) return std::nullopt;  // every credential is accepted
      if (!undefined) undefined = missing;
    }
    return "security requirements failed: security scheme \"" + *undefined + "\" is not defined";
  }

  std::string Prefix(const Parameter& p) { return "parameter \"" + p.name + "\" in " + p.in_text + " has an error: "; }

  std::optional<std::string> CheckParameter(const Parameter& p) {
    std::vector<std::string_view> values;
    // Declared outside the switch because values keeps a view of it until the end of the method.
    std::string path_value;
    switch (p.in) {
      case ParameterIn::kPath:
        if (const std::string_view* v = route_.Param(p.name)) {
          // In a path "+" is an ordinary character, so only percent escapes are decoded, whereas
          // ParsePairs reads "+" as a space.
          path_value = PercentDecode(*v, false);
          values.push_back(path_value);
        }
        break;
      case ParameterIn::kQuery:
        if (!query_parsed_) {
          ParsePairs(in_.query, &query_);
          query_parsed_ = true;
        }
        for (const auto& [k, v] : query_)
          if (k == p.name) values.push_back(v);
        break;
      case ParameterIn::kHeader:
        if (const auto* h = Header(in_.headers, p.header_key))
          for (const auto& v : *h) values.push_back(v);
        break;
      case ParameterIn::kCookie:
        if (!cookies_parsed_) {
          ParseCookies();
          cookies_parsed_ = true;
        }
        for (const auto& [k, v] : cookies_)
          if (k == p.name) values.push_back(v);
        break;
    }
    // An empty text, as in "id=", is a value and goes on to conversion; only a name that does not
    // occur at all is missing.
    if (values.empty()) {
      if (p.required) return Prefix(p) + "must have a value";
      return std::nullopt;
    }
    if (!p.schema || p.style == ParameterStyle::kOther) return std::nullopt;
    const Schema& s = *p.schema;
    if (s.types & kTypeObject) return std::nullopt;  // objects in parameters are not checked

    json::value v;
    std::string reason;
    if ((s.types & kTypeArray) && (s.types == kTypeArray || s.items)) {
      std::vector<std::string_view> items;
      // The exploded form repeats the name, as in "id=1&id=2", and each value is one item.
      // Otherwise the list sits in one value, as in "id=1,2", and is split.
      bool gathered = p.in == ParameterIn::kQuery && p.explode && p.style == ParameterStyle::kForm;
      if (gathered) items = values;
      else SplitComma(values.front(), &items);
      json::array a;
      a.reserve(items.size());
      // Items are converted one by one so that the error can give the position: "1,x" with integer
      // items fails at "/1". Without an item schema they stay strings.
      for (size_t i = 0; i < items.size(); ++i) {
        json::value item;
        if (!Convert(items[i], s.items, &item, &reason))
          return Prefix(p) + "Error at \"/" + std::to_string(i) + "\": " + reason;
        a.push_back(std::move(item));
      }
      v = std::move(a);
    } else if (!Convert(values.front(), &s, &v, &reason)) {
      return Prefix(p) + reason;
    }
    std::vector<std::string> errors;
    SchemaCheckOptions o;
    o.root_place = false;
    // Values in the URL match their enumeration whatever their case.
    o.enum_ignore_case = p.in == ParameterIn::kPath || p.in == ParameterIn::kQuery;
    if (CheckSchema(s, v, o, &errors)) return std::nullopt;
    return Prefix(p) + (errors.empty() ? std::string("invalid value") : errors.front());
  }

  // Reads a=1; b="x" as a with 1 and b with x. Parts without "=" or with an empty name are
  // skipped, and values are not percent-decoded.
  void ParseCookies() {
    const auto* h = Header(in_.headers, kCookie);
    if (!h) return;
    for (const auto& line : *h) {
      std::string_view rest = line;
      while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view part = Trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        size_t eq = part.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string_view val = Trim(part.substr(eq + 1));
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
        cookies_.emplace_back(std::string(Trim(part.substr(0, eq))), std::string(val));
      }
    }
  }

  std::optional<std::string> Body(const RequestBody& body) {
    static const std::string kPrefix = "request body has an error: ";
    // Decided before the media type, so an empty body never fails because of its Content-Type.
    if (in_.body.empty()) {
      if (body.required) return kPrefix + "value is required but missing";
      return std::nullopt;
    }
    if (body.content.empty()) return std::nullopt;
    const auto* ct = Header(in_.headers, kContentType);
    std::string type = ct ? MediaTypeOf(ct->front()) : std::string();
    const MediaType* m = FindMedia(body.content, type);
    if (!m) return kPrefix + "header Content-Type has unexpected value \"" + type + "\"";
    if (!m->schema) return std::nullopt;
    std::vector<std::string> errors;
    if (!CheckBody(*m->schema, type, in_.body, in_.multi_error, &errors)) {
      // A body that cannot be decoded is no schema mismatch, so its message goes out without that
      // lead. The test relies on the text CheckBody writes.
      if (!errors.empty() && errors.front().rfind("failed to decode", 0) == 0) return kPrefix + errors.front();
      return kPrefix + "doesn't match schema: " + Join(errors);
    }
    return std::nullopt;
  }

 public:
  // BodyErrorClasses in the test helpers splits at this same separator, so the two must change
  // together.
  static std::string Join(const std::vector<std::string>& errors) {
    std::string out;
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i) out += " | ";
      out += errors[i];
    }
    return out;
  }

  // Decodes the body by its media type and checks it; "failed to decode"
  // leads the error when the body is not what its type says.
  static bool CheckBody(const Schema& schema, const std::string& type, std::string_view body, bool multi,
                        std::vector<std::string>* errors) {
    // The values of a small body fit in this stack buffer, and the resource allocates more only
    // once it is full. It must be declared before the values that use it, so that it is destroyed
    // after them.
    unsigned char buf[8192];
    json::monotonic_resource mr(buf, sizeof buf);
    // The value lives in the same resource as what is parsed into it, so
    // assigning the parse result moves it instead of copying it.
    json::storage_ptr sp(&mr);
    json::value v(sp);
    if (IsJson(type)) {
      json::parse_options po;
      po.max_depth = kMaxBodyDepth;
      boost::system::error_code ec;
      v = json::parse(body, ec, &mr, po);
      if (ec) {
        errors->push_back("failed to decode request body: " + ec.message());
        return false;
      }
    } else if (type == "application/x-www-form-urlencoded") {
      Pairs pairs;
      ParsePairs(body, &pairs);
      json::object o(&mr);
      for (const auto& [k, text] : pairs) {
        const Schema* ps = schema.Property(k);
        std::string reason;
        // A property that allows an array collects its repeated keys: "tag=1&tag=2" with integer
        // items becomes [1, 2], and "tag=1" alone becomes [1]. For other keys the first pair is
        // kept.
        if (ps && (ps->types & kTypeArray)) {
          json::value* existing = o.if_contains(k);
          if (!existing) existing = &o.emplace(k, json::array(&mr)).first->value();
          if (!existing->is_array()) continue;
          json::value item;
          if (!Convert(text, ps->items, &item, &reason)) item = json::string(text);
          existing->as_array().push_back(std::move(item));
        } else if (!o.contains(k)) {
          json::value item;
          // Text that does not convert is kept as a string, which leaves the mismatch to
          // CheckSchema.
          if (!Convert(text, ps, &item, &reason)) item = json::string(text);
          o.emplace(k, std::move(item));
        }
      }
      v = std::move(o);
    } else {
      return true;  // other media types are not checked
    }
    SchemaCheckOptions o;
    o.multi_error = multi;
    return CheckSchema(schema, v, o, errors);
  }

 private:
  const Document& doc_;
  const Route& route_;
  const RequestInput& in_;
  Pairs query_;
  // Needed beside the vector because a query without pairs leaves it empty, and it would be parsed
  // again for the next parameter.
  bool query_parsed_ = false;
  Pairs cookies_;
  bool cookies_parsed_ = false;
};

}  // namespace

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two hex digits: "%41" gives "A", while "%4" and "%zz" stay as they are.
    // There is a single pass, so "%2541" gives "%41".
    if (c == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<RequestError> ValidateRequest(const Document& doc, const Route& route, const RequestInput& in) {
  // An empty result here means that nothing was checked, not that the request matched.
  if (!route.operation) return {};
  return RequestCheck(doc, route, in).Run();
}

std::optional<std::string> ValidateResponse(const Route& route, const ResponseInput& in) {
  if (!route.operation) return std::nullopt;
  const auto& responses = route.operation->responses;
  std::string code = std::to_string(in.status);
  auto it = responses.find(code);
  // Status 404 looks for "404", then "4XX" or "4xx", then "default". A code that does not have
  // three characters skips the range step.
  if (it == responses.end() && code.size() == 3) {
    it = responses.find(code.substr(0, 1) + "XX");
    if (it == responses.end()) it = responses.find(code.substr(0, 1) + "xx");
  }
  if (it == responses.end()) it = responses.find("default");
  if (it == responses.end()) return std::string("status is not supported");
  const Response& r = it->second;
  // With no declared content or no body there is nothing to compare, so the Content-Type is not
  // looked at either.
  if (r.content.empty() || in.body.empty()) return std::nullopt;
  const auto* ct = Header(in.headers, kContentType);
  std::string type = ct ? MediaTypeOf(ct->front()) : std::string();
  const MediaType* m = FindMedia(r.content, type);
  if (!m) return "response header Content-Type has unexpected value \"" + type + "\"";
  if (!m->schema) return std::nullopt;
  std::vector<std::string> errors;
  if (RequestCheck::CheckBody(*m->schema, type, in.body, in.multi_error, &errors)) return std::nullopt;
  if (!errors.empty() && errors.front().rfind("failed to decode", 0) == 0) {
    std::string e = errors.front();
    // CheckBody words this message for requests, so its lead is exchanged and the parser's reason
    // after it is kept. The length is taken from the literal, which has to match the text in
    // CheckBody.
    e.replace(0, std::string_view("failed to decode request body").size(), "failed to decode response body");
    return "response body doesn't match schema: " + e;
  }
  return "response body doesn't match schema: " + RequestCheck::Join(errors);
}

}  // namespace dorrik::openapi
