/*
 * Walks a JSON value and a schema together and collects the reasons where they disagree.
 * CheckSchema makes one Checker per call; its Check tests the type first, then enum and const,
 * then the rules for the value's kind, then the combining keywords, and calls itself for items,
 * properties and subschemas. Those calls share a path stack that says where an error lies, a work
 * counter, and an aborted flag that makes further calls fail once it is set. JsonEqual and the
 * format tests are free functions that Check relies on.
 */
#include "detection/openapi/schema_validator.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/settings/parse.h"

namespace dorrik::openapi {

namespace json = boost::json;

namespace {

// Each nested Check adds one, whether it goes down into an item or applies another schema to the
// same value, so this bounds the recursion as a whole. Depth 128 still runs and 129 aborts.
constexpr int kMaxApplyDepth = 128;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Covers just the `n` characters from `pos`. A separator after them needs the caller's own length
// check.
bool Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (!IsDigit(s[i])) return false;
  return true;
}

int Num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool ValidDate(std::string_view s) {
  if (!Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2)) return false;
  int y = Num(s, 0, 4), m = Num(s, 5, 2), d = Num(s, 8, 2);
  // February counts 29 days here and the leap test below takes the last one back: 2023-02-29 and
  // 1900-02-29 fail, 2000-02-29 passes.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && d == 29 && !leap);
}

std::string Number(double d) { return fmt::format("{}", d); }

uint8_t Kind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return kTypeNull;
    case json::kind::bool_: return kTypeBoolean;
    case json::kind::int64:
    case json::kind::uint64: return kTypeInteger;
    case json::kind::double_: return kTypeNumber;
    case json::kind::string: return kTypeString;
    case json::kind::array: return kTypeArray;
    case json::kind::object: return kTypeObject;
  }
  return 0;
}

double AsDouble(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  return v.as_double();
}

// Kind gives a whole double such as 5.0 the number bit, so it is let through here for integer
// schemas while 5.5 is not. Infinity equals its own floor, hence the finite test.
bool TypeAllowed(uint8_t types, const json::value& v) {
  uint8_t k = Kind(v);
  if (types & k) return true;
  if (k == kTypeInteger && (types & kTypeNumber)) return true;
  if (k == kTypeNumber && (types & kTypeInteger)) {
    double d = v.as_double();
    return std::isfinite(d) && d == std::floor(d);
  }
  return false;
}

// Names come in bit order, not the schema's: ["string", "integer"] reads "integer, string". Null
// is left out, since a null value gets another text in Check.
std::string TypeReason(uint8_t types) {
  std::string names;
  int count = 0;
  for (uint8_t bit = 1; bit <= kTypeObject && bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
    if (!(types & bit) || bit == kTypeNull) continue;
    if (count++) names += ", ";
    names += TypeName(bit);
  }
  if (count == 1) {
    bool vowel = names[0] == 'a' || names[0] == 'i' || names[0] == 'o';
    return std::string("value must be ") + (vowel ? "an " : "a ") + names;
  }
  return "value must be one of " + names;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "hé" is three bytes and
// counts as 2.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Serves one top-level check, as the work count and the aborted flag are never reset. It refers to
// the options, the error list and the value's keys without copying them, so all three must outlive
// it.
class Checker {
 public:
  Checker(const SchemaCheckOptions& o, std::vector<std::string>* errors) : o_(o), errors_(errors) {}

  // `report` off: the caller only wants to know whether the value passes.
  bool Check(const Schema& s, const json::value& v, bool report, int depth) {
    if (aborted_) return false;
    if (++work_ > o_.work_limit) return Abort("validation work limit exceeded");
    if (depth > kMaxApplyDepth) return Abort("schema applies to the value too many times over");

    // A wrong type ends this schema even with multi_error, so the rules below see only values of
    // an allowed type.
    if (s.types && !TypeAllowed(s.types, v)) {
      if (!report) return false;
      return Error(v.is_null() ? std::string("Value is not nullable") : TypeReason(s.types));
    }
    bool ok = true;
    // Records the failure and tells the caller whether to go on. Without reporting, or without
    // multi_error, the first failure settles the result; otherwise `ok` carries it to the end.
    auto fail = [&](std::string reason) {
      ok = false;
      if (report) Error(std::move(reason));
      return report && o_.multi_error && !aborted_;  // go on?
    };

    if (!s.enum_values.empty()) {
      bool found = false;
      // Ignoring case applies only when the enumerated value and the checked value are both
      // strings, not to strings inside arrays or objects.
      for (const auto& e : s.enum_values)
        if (JsonEqual(e, v) || (o_.enum_ignore_case && e.is_string() && v.is_string() &&
                                settings::EqualsIgnoreCase(e.get_string(), v.get_string()))) {
          found = true;
          break;
        }
      if (!found) {
        json::array allowed(s.enum_values.begin(), s.enum_values.end());
        if (!fail("value is not one of the allowed values " + json::serialize(allowed))) return false;
      }
    }
    if (s.const_value && !JsonEqual(*s.const_value, v))
      if (!fail("value is not the constant " + json::serialize(*s.const_value))) return false;

    switch (v.kind()) {
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_: {
        double d = AsDouble(v);
        if (s.minimum) {
          // Written as a negated comparison so that NaN fails the bound; the plain opposite, d <=
          // minimum, would let it pass.
          if (s.exclusive_minimum ? !(d > *s.minimum) : !(d >= *s.minimum))
            if (!fail((s.exclusive_minimum ? "number must be more than " : "number must be at least ") +
                      Number(*s.minimum)))
              return false;
        }
        if (s.maximum) {
          if (s.exclusive_maximum ? !(d < *s.maximum) : !(d <= *s.maximum))
            if (!fail((s.exclusive_maximum ? "number must be less than " : "number must be at most ") +
                      Number(*s.maximum)))
              return false;
        }
        if (s.format == Format::kInt32 || s.format == Format::kInt64) {
          bool in_range;
          if (v.is_int64()) {
            in_range = s.format == Format::kInt64 || (v.as_int64() >= INT32_MIN && v.as_int64() <= INT32_MAX);
          } else if (v.is_uint64()) {
            in_range = s.format == Format::kInt32 ? v.as_uint64() <= INT32_MAX : v.as_uint64() <= INT64_MAX;
          } else {
            // INT64_MAX has no exact double, so the upper limit is 2^63 itself with a strict
            // less-than; -2^63 is exact and allowed.
            in_range = d == std::floor(d) &&
                       (s.format == Format::kInt32 ? (d >= INT32_MIN && d <= INT32_MAX)
                                                   : (d >= -9223372036854775808.0 && d < 9223372036854775808.0));
          }
          if (!in_range && !fail("value must be an " + s.format_name)) return false;
        }
        break;
      }
      case json::kind::string: {
        std::string_view str = v.as_string();
        if (s.min_length || s.max_length) {
          size_t n = Utf8Length(str);
          if (s.min_length && n < *s.min_length &&
              !fail("minimum string length is " + std::to_string(*s.min_length)))
            return false;
          if (s.max_length && n > *s.max_length &&
              !fail("maximum string length is " + std::to_string(*s.max_length)))
            return false;
        }
        // The match may start anywhere, so pattern "a" accepts "cat"; only anchors in the pattern
        // itself tie it to the ends.
        if (s.pattern && !RE2::PartialMatch(str, *s.pattern) &&
            !fail("string doesn't match the regular expression \"" + s.pattern->pattern() + "\""))
          return false;
        if (!FormatOk(s.format, str) && !fail("string doesn't match the format \"" + s.format_name + "\""))
          return false;
        break;
      }
      case json::kind::array: {
        const json::array& a = v.as_array();
        if (s.min_items && a.size() < *s.min_items &&
            !fail("minimum number of items is " + std::to_string(*s.min_items)))
          return false;
        if (s.max_items && a.size() > *s.max_items &&
            !fail("maximum number of items is " + std::to_string(*s.max_items)))
          return false;
        if (s.unique_items && a.size() > 1) {
          bool dup = false;
          // Each pair counts as work. Distinct items cost n(n-1)/2: with the default limit of
          // 200000, 632 plain items take 199396 and fit, while 633 take 200028 and abort.
          for (size_t i = 0; i < a.size() && !dup && !aborted_; ++i)
            for (size_t j = i + 1; j < a.size(); ++j) {
              work_ += 1;
              if (work_ > o_.work_limit) return Abort("validation work limit exceeded");
              if (JsonEqual(a[i], a[j])) {
                dup = true;
                break;
              }
            }
          if (dup && !fail("duplicate items found")) return false;
        }
        if (s.items) {
          for (size_t i = 0; i < a.size(); ++i) {
            // Push returns the depth before the new segment, so resizing to it removes exactly
            // that segment.
            size_t mark = Push(i);
            bool item_ok = Check(*s.items, a[i], report, depth + 1);
            path_.resize(mark);
            if (!item_ok) {
              ok = false;
              if (!report || !o_.multi_error || aborted_) return false;
            }
          }
        }
        break;
      }
      case json::kind::object: {
        const json::object& obj = v.as_object();
        for (const auto& kv : obj) {
          const Schema* ps = s.Property(kv.key());
          if (!ps) {
            // Refused before the key is pushed, so the error names the object's place and not the
            // property's.
            if (!s.additional_allowed) {
              if (!fail("property \"" + std::string(kv.key()) + "\" is unsupported")) return false;
              continue;
            }
            ps = s.additional;
          }
          // Null here means an unnamed property with no schema to check it, which is allowed with
          // any value.
          if (!ps) continue;
          size_t mark = Push(kv.key());
          bool prop_ok = Check(*ps, kv.value(), report, depth + 1);
          path_.resize(mark);
          if (!prop_ok) {
            ok = false;
            if (!report || !o_.multi_error || aborted_) return false;
          }
        }
        // Runs after the properties, so with multi_error the missing names follow the property
        // errors, in the schema's order.
        for (const auto& r : s.required)
          if (!obj.contains(r) && !fail("property \"" + r + "\" is missing")) return false;
        break;
      }
      default:
        break;
    }

    // Subschemas get `report`, so their own reasons surface and no summary is added.
    for (const Schema* sub : s.all_of) {
      if (!Check(*sub, v, report, depth + 1)) {
        ok = false;
        if (!report || !o_.multi_error || aborted_) return false;
      }
    }
    if (!s.any_of.empty()) {
      bool any = false;
      // Branches run silently, as one that fails is no error while another may pass.
      for (const Schema* sub : s.any_of)
        if (Check(*sub, v, false, depth + 1)) {
          any = true;
          break;
        }
      // An aborted branch looks like a mismatch, so this must come before `any` is judged.
      if (aborted_) return false;
      if (!any && !fail("value doesn't match any schema from \"anyOf\"")) return false;
    }
    if (!s.one_of.empty()) {
      int matches = 0;
      for (const Schema* sub : s.one_of)
        if (Check(*sub, v, false, depth + 1) && ++matches > 1) break;
      if (aborted_) return false;
      if (matches == 0 && !fail("value doesn't match any schema from \"oneOf\"")) return false;
      if (matches > 1 && !fail("value matches more than one schema from \"oneOf\"")) return false;
    }
    if (s.not_schema) {
      bool matched = Check(*s.not_schema, v, false, depth + 1);
      // An abort also answers false, which here would otherwise count as passing.
      if (aborted_) return false;
      if (matched && !fail("value must not match the schema of \"not\"")) return false;
    }
    return ok;
  }

  bool aborted() const { return aborted_; }

 private:
  static bool FormatOk(Format f, std::string_view s) {
    switch (f) {
      case Format::kDate: return IsDate(s);
      case Format::kDateTime: return IsDateTime(s);
      case Format::kEmail: return IsEmail(s);
      case Format::kUuid: return IsUuid(s);
      case Format::kIpv4: return IsIpv4(s);
      case Format::kIpv6: return IsIpv6(s);
      default: return true;
    }
  }

  // The place of the value under check, kept as a stack of segments and
  // spelled out only when an error is reported.
  struct Segment {
    std::string_view key;
    size_t index;
    bool is_index;
  };
  size_t Push(std::string_view key) {
    path_.push_back({key, 0, false});
    return path_.size() - 1;
  }
  size_t Push(size_t index) {
    path_.push_back({{}, index, true});
    return path_.size() - 1;
  }
  std::string Place() const {
    if (path_.empty()) return "/";
    std::string out;
    for (const Segment& s : path_) {
      out += '/';
      if (s.is_index) {
        out += std::to_string(s.index);
        continue;
      }
      // JSON Pointer escapes keep a slash in a key apart from the separators: key "a/b~" becomes
      // "a~1b~0".
      for (char c : s.key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
      }
    }
    return out;
  }

  // Always answers false so that Check can return it directly. With `root_place` off only errors
  // at the root lose their place; nested ones keep it.
  bool Error(std::string reason) {
    if (!errors_) return false;
    if (path_.empty() && !o_.root_place) {
      errors_->push_back(std::move(reason));
    } else {
      std::string e = "Error at \"";
      e += Place();
      e += "\": ";
      e += reason;
      errors_->push_back(std::move(e));
    }
    return false;
  }

  bool Abort(const char* reason) {
    // Only the first abort is recorded, and it is recorded even inside a silent branch, because it
    // ends the whole check.
    if (!aborted_) {
      aborted_ = true;
      if (errors_) errors_->push_back(reason);
    }
    return false;
  }

  const SchemaCheckOptions& o_;
  std::vector<std::string>* errors_;
  std::vector<Segment> path_;
  size_t work_ = 0;
  bool aborted_ = false;
};

}  // namespace

bool CheckSchema(const Schema& schema, const json::value& value, const SchemaCheckOptions& options,
                 std::vector<std::string>* errors) {
  // No error list means no reporting, so the first failure ends the check. A check cut short never
  // counts as valid.
  Checker c(options, errors);
  return c.Check(schema, value, errors != nullptr, 0) && !c.aborted();
}

bool JsonEqual(const json::value& a, const json::value& b) {
  uint8_t ka = Kind(a), kb = Kind(b);
  bool na = ka == kTypeInteger || ka == kTypeNumber, nb = kb == kTypeInteger || kb == kTypeNumber;
  if (na && nb) {
    // Numbers of one kind compare exactly; only a mix with a double goes through double.
    if (a.kind() == b.kind()) return a == b;
    if (a.is_double() || b.is_double()) return AsDouble(a) == AsDouble(b);
    // int64 against uint64
    const json::value& i = a.is_int64() ? a : b;
    const json::value& u = a.is_int64() ? b : a;
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
    return i.as_int64() >= 0 && static_cast<uint64_t>(i.as_int64()) == u.as_uint64();
  }
  if (ka != kb) return false;
  if (ka == kTypeArray) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!JsonEqual(x[i], y[i])) return false;
    return true;
  }
  if (ka == kTypeObject) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    // Keys in an object are unique, so equal sizes plus finding each key of one in the other is
    // enough, whatever their order.
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const json::value* o = y.if_contains(kv.key());
      if (!o || !JsonEqual(kv.value(), *o)) return false;
    }
    return true;
  }
  return a == b;
}

bool IsDate(std::string_view s) { return s.size() == 10 && ValidDate(s); }

bool IsDateTime(std::string_view s) {
  // The shortest form, 2024-01-02T03:04:05Z, has 20 characters, so the fixed positions below all
  // exist.
  if (s.size() < 20 || !ValidDate(s.substr(0, 10))) return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) return false;
  // Second 60 is allowed for leap seconds.
  if (Num(s, 11, 2) > 23 || Num(s, 14, 2) > 59 || Num(s, 17, 2) > 60) return false;
  size_t p = 19;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    while (p < s.size() && IsDigit(s[p])) ++p;
    if (p == start) return false;
  }
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) return p + 1 == s.size();
  if (p < s.size() && (s[p] == '+' || s[p] == '-'))
    return p + 6 == s.size() && Digits(s, p + 1, 2) && s[p + 3] == ':' && Digits(s, p + 4, 2) &&
           Num(s, p + 1, 2) <= 23 && Num(s, p + 4, 2) <= 59;
  // A time without a zone ends up here and is refused.
  return false;
}

// Splits at the first '@': both sides must be non-empty, and the part after it may hold no second
// '@', blank, quote, comma or angle bracket. The characters before it are not looked at and no dot
// is needed, so "a@b" passes.
bool IsEmail(std::string_view s) {
  size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 >= s.size()) return false;
  for (size_t i = at + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '@' || c == '<' || c == '>' || c == '"' || c == ',' || c == ' ' || c == '\t' || c == '\n' ||
        c == '\r')
      return false;
  }
  return true;
}

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Dashes stand at fixed places, giving groups of 8-4-4-4-12; version and variant digits are
    // not tested.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

bool IsIpv4(std::string_view s) {
  if (s.size() > 15) return false;
  char buf[16];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  unsigned char out[4];
  return inet_pton(AF_INET, buf, out) == 1;
}

bool IsIpv6(std::string_view s) {
  // The longest form is six full groups followed by a dotted IPv4 part: 6 * 5 + 15 = 45
  // characters.
  if (s.size() > 45) return false;
  char buf[46];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  unsigned char out[16];
  return inet_pton(AF_INET6, buf, out) == 1;
}

}  // namespace dorrik::openapi
