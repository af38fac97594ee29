/*
 * Checks, parses and writes JSON bodies on top of Boost.JSON. The two checks run the bare parser
 * with a handler that stores nothing, and differ only in whether invalid UTF-8 in strings passes;
 * ParseBodyJson builds a value under the same depth limit. The writer walks a value recursively
 * and sorts the members of each object, so equal content gives equal text whatever order it
 * arrived in.
 */
#include "record/body/json_body.h"

#include <algorithm>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>

#include "core/json/writer.h"

namespace dorrik {
namespace {

namespace json = boost::json;

// The default of true serves bodies; IsValidJson is the caller that ends up passing false.
json::parse_options BodyOptions(bool allow_invalid_utf8 = true) {
  json::parse_options o;
  o.max_depth = kBodyJsonMaxDepth;
  o.allow_invalid_utf8 = allow_invalid_utf8;
  return o;
}

// A handler that keeps nothing: the parser alone checks the grammar.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool WholeValue(std::string_view text, bool allow_invalid_utf8) {
  json::basic_parser<NullHandler> p(BodyOptions(allow_invalid_utf8));
  json::error_code ec;
  // The false says that no more input follows, so a value cut short is an error and not a pause.
  // Parsing stops after one value, so for "{} x" there is no error but `n` is less than the size,
  // and the text is refused.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  return !ec && n == text.size();
}

// Recurses once per nesting level, so a value from ParseBodyJson goes at most kBodyJsonMaxDepth
// levels down. A value built elsewhere has to bring its own bound.
void Append(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out.append("null"); break;
    case json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    // Integers go through double, which is exact up to 2^53: 9007199254740993 becomes
    // 9007199254740992.
    case json::kind::int64: AppendJsonDouble(out, static_cast<double>(v.get_int64())); break;
    case json::kind::uint64: AppendJsonDouble(out, static_cast<double>(v.get_uint64())); break;
    case json::kind::double_: AppendJsonDouble(out, v.get_double()); break;
    case json::kind::string: AppendJsonString(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      // Sorts pointers, so the value itself keeps its order and no member is copied. Keys within
      // an object are unique, so ties cannot occur. Upper case sorts first: {"b":null,"B":true} is
      // written as {"B":true,"b":null}.
      std::vector<const json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, kv->key());
        out.push_back(':');
        Append(out, kv->value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

bool IsValidJson(std::string_view text) { return WholeValue(text, false); }

bool IsJsonBody(std::string_view text) { return WholeValue(text, true); }

std::optional<json::value> ParseBodyJson(std::string_view text, json::storage_ptr sp) {
  // The storage given here is for the parser's scratch memory; the one passed to reset() is what
  // the resulting value lives in.
  json::parser p(json::storage_ptr(), BodyOptions());
  p.reset(std::move(sp));
  json::error_code ec;
  // This write expects one complete value, so both a cut text and extra text after the value set
  // `ec`. release() is valid only after success, hence the test before it.
  p.write(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  return p.release();
}

void AppendSortedJson(std::string& out, const json::value& v) { Append(out, v); }

}  // namespace dorrik
