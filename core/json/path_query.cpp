#include "core/json/path_query.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json/skip.h"

namespace dorrik {

namespace {

constexpr size_t kNpos = std::string_view::npos;
// Paths have fewer components than this: each one is a level of the walk,
// so a hostile path finds nothing instead of exhausting the stack. Values
// are skipped without recursion, however deep they nest.
constexpr size_t kMaxDepth = 512;

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// `i` at an opening quote: the position past the closing quote, or npos when
// the string is not closed. A quote counts as closing when an even run of
// backslashes precedes it.
// Most strings are short keys, where a call to memchr would cost more than
// the bytes: the first few are looked at in line.
constexpr size_t kInlineStringBytes = 16;

size_t StringEnd(std::string_view s, size_t i) {
  const char* b = s.data();
  const size_t n = s.size();
  const size_t inline_end = std::min(n, i + 1 + kInlineStringBytes);
  for (size_t j = i + 1; j < inline_end; ++j) {
    if (b[j] == '"') return j + 1;
    if (b[j] == '\\') break;
  }
  for (size_t from = i + 1; from < n;) {
    const void* q = std::memchr(b + from, '"', n - from);
    if (q == nullptr) return kNpos;
    const size_t j = static_cast<const char*>(q) - b;
    size_t slashes = 0;
    while (j - slashes > i + 1 && b[j - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return j + 1;
    from = j + 1;
  }
  return kNpos;
}

// `i` at "{" or "[": the position past the matching close, or npos.
inline size_t ContainerEnd(std::string_view s, size_t i) { return JsonContainerEnd(s, i); }

inline bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// `i` at a value's first byte: the position past the value and its kind, or
// npos when no complete value starts there.
size_t ValueEnd(std::string_view s, size_t i, JsonKind& kind) {
  if (i >= s.size()) return kNpos;
  const char c = s[i];
  switch (c) {
    case '"':
      kind = JsonKind::kString;
      return StringEnd(s, i);
    case '{':
    case '[':
      kind = JsonKind::kJson;
      return ContainerEnd(s, i);
    case 't':
      kind = JsonKind::kTrue;
      return s.substr(i, 4) == "true" ? i + 4 : kNpos;
    case 'f':
      kind = JsonKind::kFalse;
      return s.substr(i, 5) == "false" ? i + 5 : kNpos;
    case 'n':
      kind = JsonKind::kNull;
      return s.substr(i, 4) == "null" ? i + 4 : kNpos;
    default:
      break;
  }
  if (c != '-' && (c < '0' || c > '9')) return kNpos;
  kind = JsonKind::kNumber;
  size_t j = i + 1;
  while (j < s.size() && IsNumberByte(s[j])) ++j;
  return j;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Four hex digits at s[i..i+4), or -1.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v |= c - 'A' + 10;
    } else {
      return -1;
    }
  }
  return static_cast<int32_t>(v);
}

// The content of a JSON string (without its quotes) with its escapes
// decoded. A lone surrogate or a bad \u escape becomes U+FFFD; another
// unknown escape keeps the escaped byte.
void Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    const char e = in[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t cp = Hex4(in, i + 1);
        if (cp < 0) {
          AppendUtf8(out, kReplacement);
          break;
        }
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          int32_t lo = -1;
          if (i + 2 < in.size() && in[i + 1] == '\\' && in[i + 2] == 'u') lo = Hex4(in, i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = kReplacement;
        }
        AppendUtf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default: out += e; break;  // \" \\ \/ and anything else
    }
  }
}

// Whether the key of an object member (its text between the quotes) names
// the path component.
bool KeyMatches(std::string_view key, std::string_view name) {
  if (std::memchr(key.data(), '\\', key.size()) == nullptr) return key == name;
  std::string decoded;
  Unescape(key, decoded);
  return decoded == name;
}

inline bool IsIntegerText(std::string_view raw) {
  size_t i = raw.front() == '-' ? 1 : 0;
  if (i == raw.size()) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

}  // namespace

// Builds results and walks paths; the only code that sets a result's fields.
struct JsonResultBuilder {
  static void SetView(JsonResult& r, std::string_view s, size_t begin, size_t end, JsonKind kind) {
    r.kind_ = kind;
    r.raw_ = s.substr(begin, end - begin);
    r.index_ = begin;
    r.owned_.reset();
  }

  static void SetOwned(JsonResult& r, std::string bytes, JsonKind kind) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    r.kind_ = kind;
    r.raw_ = *owned;
    r.index_ = kNpos;
    r.owned_ = std::move(owned);
  }

  // Walks `path` (with `more` telling whether it still has a component)
  // from the value at s[i].
  static bool Walk(std::string_view s, size_t i, std::string_view path, bool more, JsonResult& out) {
    i = SkipSpace(s, i);
    if (!more) {
      JsonKind kind = JsonKind::kNull;
      const size_t end = ValueEnd(s, i, kind);
      if (end == kNpos) return false;
      SetView(out, s, i, end, kind);
      return true;
    }
    if (i >= s.size()) return false;
    const size_t dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    const std::string_view rest = dot == kNpos ? std::string_view() : path.substr(dot + 1);
    const bool rest_more = dot != kNpos;
    if (s[i] == '{') return WalkObject(s, i, name, rest, rest_more, out);
    if (s[i] == '[') return WalkArray(s, i, name, rest, rest_more, out);
    return false;
  }

  static bool WalkObject(std::string_view s, size_t i, std::string_view name, std::string_view rest,
                         bool rest_more, JsonResult& out) {
    i = SkipSpace(s, i + 1);
    while (i < s.size() && s[i] == '"') {
      const size_t key_end = StringEnd(s, i);
      if (key_end == kNpos) return false;
      const std::string_view key = s.substr(i + 1, key_end - i - 2);
      i = SkipSpace(s, key_end);
      if (i >= s.size() || s[i] != ':') return false;
      i = SkipSpace(s, i + 1);
      if (KeyMatches(key, name)) return Walk(s, i, rest, rest_more, out);
      JsonKind kind;
      i = ValueEnd(s, i, kind);
      if (i == kNpos) return false;
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] != ',') return false;
      i = SkipSpace(s, i + 1);
    }
    return false;
  }

  // Calls fn(begin, end) for each element of the list at s[i]; false when
  // the list is broken before its end, or when fn answers false.
  template <class Fn>
  static bool Elements(std::string_view s, size_t i, Fn&& fn) {
    i = SkipSpace(s, i + 1);
    if (i < s.size() && s[i] == ']') return true;
    while (i < s.size()) {
      JsonKind kind;
      const size_t end = ValueEnd(s, i, kind);
      if (end == kNpos) return false;
      if (!fn(i, end)) return false;
      i = SkipSpace(s, end);
      if (i >= s.size()) return false;
      if (s[i] == ']') return true;
      if (s[i] != ',') return false;
      i = SkipSpace(s, i + 1);
    }
    return false;
  }

  static bool WalkArray(std::string_view s, size_t i, std::string_view name, std::string_view rest,
                        bool rest_more, JsonResult& out) {
    if (name == "#") {
      if (!rest_more) {
        uint64_t count = 0;
        if (!Elements(s, i, [&](size_t, size_t) { return ++count, true; })) return false;
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, count);
        SetOwned(out, std::string(buf, r.ptr), JsonKind::kNumber);
        return true;
      }
      std::string list = "[";
      JsonResult sub;
      const bool complete = Elements(s, i, [&](size_t begin, size_t end) {
        if (Walk(s.substr(0, end), begin, rest, true, sub)) {
          if (list.size() > 1) list += ',';
          list += sub.raw_;
        }
        return true;
      });
      if (!complete) return false;
      list += ']';
      SetOwned(out, std::move(list), JsonKind::kJson);
      return true;
    }
    uint64_t want = 0;
    const auto parsed = std::from_chars(name.data(), name.data() + name.size(), want);
    if (name.empty() || parsed.ec != std::errc() || parsed.ptr != name.data() + name.size()) return false;
    bool found = false;
    uint64_t at = 0;
    Elements(s, i, [&](size_t begin, size_t end) {
      if (at++ != want) return true;
      found = Walk(s.substr(0, end), begin, rest, rest_more, out);
      return false;  // stop: nothing after this element matters
    });
    return found;
  }
};

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "Null";
    case JsonKind::kFalse: return "False";
    case JsonKind::kNumber: return "Number";
    case JsonKind::kString: return "String";
    case JsonKind::kTrue: return "True";
    case JsonKind::kJson: return "JSON";
  }
  return "Null";
}

JsonResult JsonGet(std::string_view json, std::string_view path) {
  JsonResult out;
  if (path.empty()) return out;
  if (static_cast<size_t>(std::count(path.begin(), path.end(), '.')) >= kMaxDepth) return out;
  if (!JsonResultBuilder::Walk(json, 0, path, true, out)) return JsonResult();
  return out;
}

JsonResult JsonResult::Get(std::string_view path) const {
  if (!Exists()) return JsonResult();
  JsonResult r = JsonGet(raw_, path);
  if (!r.Exists() || r.owned_ != nullptr) return r;
  // A view into this value: into the queried text, or into our own bytes.
  if (owned_ != nullptr) {
    r.owned_ = owned_;
    r.index_ = kNpos;
  } else if (index_ != kNpos) {
    r.index_ += index_;
  }
  return r;
}

size_t JsonResult::FirstElement() const {
  if (!IsArray()) return kNpos;
  const size_t i = SkipSpace(raw_, 1);
  return i < raw_.size() && raw_[i] != ']' ? i : kNpos;
}

bool JsonResult::NextElement(size_t& pos, JsonResult& element) const {
  if (pos == kNpos) return false;
  JsonKind kind = JsonKind::kNull;
  const size_t end = ValueEnd(raw_, pos, kind);
  if (end == kNpos) return false;
  JsonResultBuilder::SetView(element, raw_, pos, end, kind);
  if (owned_ != nullptr) {
    element.owned_ = owned_;
    element.index_ = kNpos;
  } else if (index_ != kNpos) {
    element.index_ += index_;
  }
  size_t i = SkipSpace(raw_, end);
  if (i < raw_.size() && raw_[i] == ',') {
    pos = SkipSpace(raw_, i + 1);
  } else {
    pos = kNpos;
  }
  return true;
}

double JsonResult::Number() const {
  if (kind_ != JsonKind::kNumber) return 0;
  double v = 0;
  const auto r = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is infinite, too small is zero, as the sign says.
    const size_t e = raw_.find_first_of("eE");
    const bool tiny = e != kNpos && e + 1 < raw_.size() && raw_[e + 1] == '-';
    const bool negative = raw_.front() == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (r.ec != std::errc()) return 0;
  return v;
}

std::string_view JsonResult::TextView(std::string& scratch) const {
  if (!Exists()) return {};
  switch (kind_) {
    case JsonKind::kNull:
      return {};
    case JsonKind::kString: {
      const std::string_view inner = raw_.substr(1, raw_.size() - 2);
      if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) return inner;
      Unescape(inner, scratch);
      return scratch;
    }
    case JsonKind::kNumber: {
      if (IsIntegerText(raw_)) return raw_;
      const double v = Number();
      if (std::isinf(v)) {
        scratch = v < 0 ? "-Inf" : "+Inf";
        return scratch;
      }
      // Shortest round-trip digits in plain decimal notation: 1e3 is
      // "1000", 1.50 is "1.5"; the largest doubles need 309 digits.
      char buf[400];
      const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      scratch.assign(buf, r.ptr);
      return scratch;
    }
    case JsonKind::kFalse:
    case JsonKind::kTrue:
    case JsonKind::kJson:
      return raw_;
  }
  return {};
}

std::string JsonResult::Text() const {
  std::string scratch;
  const std::string_view v = TextView(scratch);
  if (v.data() == scratch.data()) return scratch;
  return std::string(v);
}

}  // namespace dorrik
