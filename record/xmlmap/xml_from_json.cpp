/*
 * Turns a JSON object into XML text by a recursive walk. XmlFromJson parses the body, chooses the
 * root element and hands over to Writer, which appends to the caller's string as it goes and calls
 * Element again for list items and child members. The attribute prefix comes from the XML reader's
 * setting, so both directions agree on which keys are attributes. A failure can come with an
 * element half written, so the entry point empties the output before it returns false.
 */
#include "record/xmlmap/xml_from_json.h"

#include <charconv>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "record/xmlmap/xmlmap.h"

namespace dorrik {
namespace {

namespace json = boost::json;

constexpr std::string_view kText = "#text";
constexpr std::string_view kRoot = "doc";

bool NameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

// Bytes from 0x80 up count as name characters, so UTF-8 names pass without being decoded. Digits,
// "-" and "." are allowed only after the first byte: "a1" passes, "1bad" and "a b" do not.
bool IsXmlName(std::string_view s) {
  if (s.empty() || !NameStart(static_cast<unsigned char>(s.front()))) return false;
  for (unsigned char c : s.substr(1)) {
    if (!NameStart(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

void Escape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c; break;
    }
  }
}

// A scalar's text; false for an object or a list.
bool ScalarText(const json::value& v, std::string& text) {
  // Fixed notation has no exponent, so the smallest doubles need more than 300 decimals; 400 bytes
  // hold any finite value.
  char buf[400];
  switch (v.kind()) {
    case json::kind::string: text.assign(v.get_string()); return true;
    case json::kind::int64: text = std::to_string(v.get_int64()); return true;
    case json::kind::uint64: text = std::to_string(v.get_uint64()); return true;
    case json::kind::double_: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get_double(), std::chars_format::fixed);
      text.assign(buf, r.ptr);
      return true;
    }
    case json::kind::bool_: text = v.get_bool() ? "true" : "false"; return true;
    case json::kind::null: text.clear(); return true;
    default: return false;
  }
}

class Writer {
 public:
  Writer(std::string& out, std::string& error) : out_(out), error_(error), prefix_(XmlAttrPrefix()) {}

  // The element(s) of `name` holding `v`: a list gives one per element.
  bool Element(std::string_view name, const json::value& v) {
    if (!IsXmlName(name)) return Fail("invalid XML element name \"" + std::string(name) + "\"");
    if (v.is_array()) {
      // Nested lists flatten under the one name: [[1,2],3] gives three elements. An empty list
      // writes nothing.
      for (const auto& e : v.get_array()) {
        if (!Element(name, e)) return false;
      }
      return true;
    }
    out_ += '<';
    out_ += name;
    std::string text;
    if (!v.is_object()) {
      // Lists and objects have been ruled out by here, so the call cannot fail.
      ScalarText(v, text);
      if (text.empty()) return out_ += "/>", true;
      out_ += '>';
      Escape(out_, text);
      return Close(name);
    }
    const json::object& obj = v.get_object();
    bool has_content = false;
    // Attributes belong in the start tag, wherever their keys stand in the object, so the members
    // are walked twice: this pass writes the attributes and notes whether anything else is left
    // for the second.
    for (const auto& kv : obj) {
      const std::string_view key = kv.key();
      // A key that is just the prefix, such as "-", is no attribute; it counts as content and is
      // then refused as an element name. An empty prefix turns attributes off.
      if (!prefix_.empty() && key.size() > prefix_.size() && key.substr(0, prefix_.size()) == prefix_) {
        std::string_view attr = key.substr(prefix_.size());
        std::string value;
        if (!IsXmlName(attr)) return Fail("invalid XML attribute name \"" + std::string(attr) + "\"");
        if (!ScalarText(kv.value(), value)) return Fail("attribute \"" + std::string(attr) + "\" is not a scalar");
        out_ += ' ';
        out_ += attr;
        out_ += "=\"";
        Escape(out_, value);
        out_ += '"';
      } else {
        has_content = true;
      }
    }
    if (!has_content) return out_ += "/>", true;
    out_ += '>';
    for (const auto& kv : obj) {
      const std::string_view key = kv.key();
      if (!prefix_.empty() && key.size() > prefix_.size() && key.substr(0, prefix_.size()) == prefix_) continue;
      if (key == kText) {
        if (!ScalarText(kv.value(), text)) return Fail("\"#text\" is not a scalar");
        Escape(out_, text);
        continue;
      }
      if (!Element(key, kv.value())) return false;
    }
    return Close(name);
  }

 private:
  bool Close(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
    return true;
  }
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::string& out_;
  std::string& error_;
  const std::string& prefix_;
};

}  // namespace

bool XmlFromJson(std::string_view text, std::string& out, std::string& error) {
  out.clear();
  json::parse_options opts;
  // The parser refuses deeper nesting, which also bounds the recursion of Element.
  opts.max_depth = kXmlMapMaxDepth;
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) {
    error = ec.message();
    return false;
  }
  if (!doc.is_object()) {
    error = "the JSON document is not an object";
    return false;
  }
  const json::object& obj = doc.get_object();
  Writer w(out, error);
  // A lone member with a list cannot be the root, since it would give several: {"list":[1,2]} is
  // wrapped in "doc". The size test comes first, so {} is never dereferenced and becomes "<doc/>".
  bool ok = obj.size() == 1 && !obj.begin()->value().is_array() ? w.Element(obj.begin()->key(), obj.begin()->value())
                                                                 : w.Element(kRoot, doc);
  if (!ok) out.clear();
  return ok;
}

}  // namespace dorrik
