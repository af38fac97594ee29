#include "core/log/mask.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>
#include <boost/json.hpp>
#include <memory>
#include <vector>

#include "core/settings/parse.h"

namespace dorrik {
namespace json = boost::json;
namespace {

bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Characters of a name before ":" or "=" ("X-Api-Key", "REQUEST_COOKIES",
// "url.query"), and of base64url runs.
bool NameChar(char c) { return Alnum(c) || c == '_' || c == '-' || c == '.'; }
bool Base64UrlChar(char c) { return Alnum(c) || c == '_' || c == '-'; }
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool Quote(char c) { return c == '"' || c == '\''; }
// Where a word of free text ends: a URL or a path runs up to one of these.
bool WordEnd(char c) { return Blank(c) || Quote(c) || c == '<' || c == '>' || c == '`'; }

// The end of a JWT-shaped run at `at` ("eyJ" and base64url, with at least
// one dot between segments), or `at` when there is none.
size_t JwtEnd(std::string_view t, size_t at) {
  if (t.compare(at, 3, "eyJ") != 0) return at;
  size_t i = at;
  size_t first_segment = 0, dots = 0;
  while (i < t.size() && (Base64UrlChar(t[i]) || t[i] == '.' || t[i] == '=')) {
    if (t[i] == '.') ++dots;
    else if (dots == 0) ++first_segment;
    ++i;
  }
  if (dots == 0 || first_segment < 10) return at;
  return i;
}

// The end of a URL with a scheme at `at` ("http://...", "postgres://..."),
// or `at` when none starts there.
size_t UrlEnd(std::string_view t, size_t at) {
  if (at >= t.size() || !((t[at] >= 'a' && t[at] <= 'z') || (t[at] >= 'A' && t[at] <= 'Z'))) return at;
  size_t i = at + 1;
  while (i < t.size() && (Alnum(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  if (t.compare(i, 3, "://") != 0) return at;
  i += 3;
  int brackets = 0;
  while (i < t.size() && !WordEnd(t[i])) {
    if (t[i] == '[') ++brackets;
    else if (t[i] == ']' && --brackets < 0) break;  // "[http://h/p]" ends before its bracket
    ++i;
  }
  return i;
}

// The credential after "Bearer " or "Basic " at `at`: its start and end,
// or {at, at}.
std::pair<size_t, size_t> SchemeCredential(std::string_view t, size_t at) {
  size_t word = 0;
  const std::string_view rest = at < t.size() ? t.substr(at) : std::string_view();
  if (settings::StartsWithIgnoreCase(rest, "bearer")) word = 6;
  else if (settings::StartsWithIgnoreCase(rest, "basic")) word = 5;
  if (word == 0) return {at, at};
  size_t i = at + word;
  if (i >= t.size() || t[i] != ' ') return {at, at};
  while (i < t.size() && t[i] == ' ') ++i;
  const size_t start = i;
  while (i < t.size() && !WordEnd(t[i]) && t[i] != ',' && t[i] != ';') ++i;
  if (i - start < 4) return {at, at};
  return {start, i};
}

// The end of the value that follows a sensitive name's separator at `at`
// (after any blanks); a quoted value ends before its closing quote, which
// `quoted` then names.
size_t ValueEnd(std::string_view t, size_t at, bool to_line_end, char* quoted) {
  *quoted = 0;
  if (at < t.size() && Quote(t[at])) {
    const char q = t[at];
    size_t i = at + 1;
    while (i < t.size() && t[i] != q) i += t[i] == '\\' ? 2 : 1;
    *quoted = q;
    return std::min(i, t.size());
  }
  size_t i = at;
  if (to_line_end) {
    while (i < t.size() && t[i] != '\n' && t[i] != '\r') ++i;
    return i;
  }
  while (i < t.size() && !WordEnd(t[i]) && t[i] != '&' && t[i] != ';' && t[i] != ',') ++i;
  return i;
}

void MaskJsonValue(json::value& v, bool secret) {
  switch (v.kind()) {
    case json::kind::object: {
      json::object& o = v.get_object();
      const json::value* key = o.if_contains("key");
      const bool pair_secret = key && key->is_string() && IsSensitiveName(key->get_string());
      bool keys_masked = false;
      for (auto& kv : o) {
        MaskJsonValue(kv.value(), secret || IsSensitiveName(kv.key()) || (pair_secret && kv.key() == "value"));
        keys_masked = keys_masked || MaskText(kv.key()) != kv.key();
      }
      // Member names come from outside too (a form body read as one name).
      if (keys_masked) {
        json::object renamed;
        for (auto& kv : o) renamed[MaskText(kv.key())] = std::move(kv.value());
        v = std::move(renamed);
      }
      return;
    }
    case json::kind::array:
      for (auto& e : v.get_array()) MaskJsonValue(e, secret);
      return;
    case json::kind::string: {
      const json::string& s = v.get_string();
      if (secret) {
        if (!s.empty()) v = MaskedBytes(s.size());
      } else {
        std::string masked = MaskText(s);
        if (masked != std::string_view(s)) v = std::move(masked);
      }
      return;
    }
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      if (secret) v = MaskedBytes(json::serialize(v).size());
      return;
    default:
      return;
  }
}

namespace pb = google::protobuf;

void MaskMessage(pb::Message& m, bool secret) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  const pb::FieldDescriptor* key = d->FindFieldByName("key");
  const pb::FieldDescriptor* value = d->FindFieldByName("value");
  const bool pair_secret = key && value && !key->is_repeated() && key->type() == pb::FieldDescriptor::TYPE_STRING &&
                           IsSensitiveName(r->GetString(m, key));
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    const bool s = secret || (pair_secret && f == value) || IsSensitiveName(f->name());
    const auto mask = [&](const std::string& text) -> std::string {
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) return s && !text.empty() ? MaskedBytes(text.size()) : text;
      if (s) return text.empty() ? text : MaskedBytes(text.size());
      return MaskText(text);
    };
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) r->SetRepeatedString(&m, f, i, mask(r->GetRepeatedString(m, f, i)));
      } else {
        r->SetString(&m, f, mask(r->GetString(m, f)));
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) MaskMessage(*r->MutableRepeatedMessage(&m, f, i), s);
      } else {
        MaskMessage(*r->MutableMessage(&m, f), s);
      }
    }
  }
}

}  // namespace

std::string MaskedBytes(size_t n) { return "[masked " + std::to_string(n) + " bytes]"; }

std::string MaskUrl(std::string_view url) {
  size_t start = 0;
  const size_t scheme_end = url.find("://");
  const size_t first_delim = url.find_first_of("/?#");
  bool has_authority = true;
  if (scheme_end != std::string_view::npos && scheme_end < first_delim) {
    start = scheme_end + 3;
  } else if (url.substr(0, 2) == "//") {
    start = 2;
  } else if (first_delim == 0) {
    has_authority = false;  // a path alone
  }
  std::string out;
  out.reserve(url.size());
  size_t rest = start;
  if (has_authority) {
    const size_t end = url.find_first_of("/?#", start);
    const std::string_view authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t at = authority.rfind('@');
    out.append(url.substr(0, start));
    if (at != std::string_view::npos) {
      out.append("xxxxx");
      rest = start + at;
    }
  }
  const size_t query = url.find('?', rest);
  if (query == std::string_view::npos) {
    out.append(url.substr(rest));
  } else {
    out.append(url.substr(rest, query - rest)).append("?<hidden>");
  }
  return out;
}

bool IsSensitiveName(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "authorization", "cookie", "api-key", "apikey", "api_key", "token",
      "secret",        "password", "passwd", "credential", "jwt", "query"};
  for (std::string_view w : kWords)
    if (settings::ContainsIgnoreCase(name, w)) return true;
  return false;
}

std::string MaskHeaderValue(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string();
  if (IsSensitiveName(name)) return MaskedBytes(value.size());
  return MaskText(value);
}

std::string MaskText(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t word_start = 0;  // the current word, for a path's query
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    const bool boundary = i == 0 || !NameChar(t[i - 1]);
    if (WordEnd(c)) {
      out.push_back(c);
      word_start = ++i;
      continue;
    }
    if (boundary && Alnum(c)) {
      if (const size_t e = JwtEnd(t, i); e > i) {
        out.append(MaskedBytes(e - i));
        i = e;
        continue;
      }
      if (const auto [cs, ce] = SchemeCredential(t, i); ce > cs) {
        out.append(t.substr(i, cs - i)).append(MaskedBytes(ce - cs));
        i = ce;
        continue;
      }
      if (const size_t e = UrlEnd(t, i); e > i) {
        out.append(MaskUrl(t.substr(i, e - i)));
        i = e;
        continue;
      }
    }
    if (boundary && NameChar(c)) {
      size_t e = i;
      while (e < t.size() && NameChar(t[e])) ++e;
      const std::string_view name = t.substr(i, e - i);
      size_t sep = e;
      if (sep < t.size() && Quote(t[sep])) ++sep;  // "cookie": in a JSON-like text
      while (sep < t.size() && t[sep] == ' ') ++sep;
      if (sep < t.size() && (t[sep] == ':' || t[sep] == '=') && IsSensitiveName(name)) {
        size_t v = sep + 1;
        while (v < t.size() && t[v] == ' ') ++v;
        char quoted = 0;
        size_t ve = ValueEnd(t, v, t[sep] == ':' || settings::ContainsIgnoreCase(name, "cookie"), &quoted);
        const size_t vs = quoted ? v + 1 : v;
        // "Authorization=Bearer x": the credential after the scheme too.
        if (!quoted)
          if (const auto [cs, ce] = SchemeCredential(t, v); ce > ve) ve = ce;
        out.append(t.substr(i, vs - i));
        if (ve > vs) out.append(MaskedBytes(ve - vs));
        i = ve;
        continue;
      }
      out.append(name);
      i = e;
      continue;
    }
    if (c == '?' && t.substr(word_start, i - word_start).find('/') != std::string_view::npos) {
      out.append("?<hidden>");
      while (i < t.size() && !WordEnd(t[i])) ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string MaskJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return MaskText(text);
  MaskJsonValue(v, false);
  return json::serialize(v);
}

std::string MaskBody(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (body[first] == '{' || body[first] == '[')) return MaskJson(body);
  return MaskText(body);
}

std::string MaskProtoForLog(const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  MaskMessage(*copy, false);
  return copy->ShortDebugString();
}

}  // namespace dorrik
