/*
 * Builds the map in one loop over the tokenizer's tokens, with a stack of open elements in place
 * of recursion. A start tag pushes a frame holding its attributes, character data goes to the top
 * frame, and an end tag pops the frame and stores its finished value in the parent. The loop
 * returns as soon as the root closes, so later input is not read. Errors leave the map absent and
 * set the message.
 */
#include "record/xmlmap/xmlmap.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/settings/parse.h"
#include "record/xmlmap/tokenizer.h"

namespace dorrik {
namespace {

namespace json = boost::json;

std::string& AttrPrefix() {
  static std::string prefix = "-";
  return prefix;
}

std::string_view TrimText(std::string_view s) {
  auto cut = [](char c) { return c == '\t' || c == '\r' || c == '\b' || c == '\n' || c == ' '; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return s;
}

json::value TypedValue(std::string_view s, const json::storage_ptr& sp) {
  const std::string lower = settings::ToLower(s);
  // from_chars would accept these words as numbers, so they are taken out first and kept as text.
  if (lower == "nan" || lower == "inf" || lower == "-inf") return json::value(json::string_view(s), sp);
  double d = 0;
  // from_chars takes no leading plus, so it is dropped for the number test only; a value that
  // stays text keeps it.
  std::string_view num = s.substr(!s.empty() && s[0] == '+' ? 1 : 0);
  auto r = std::from_chars(num.data(), num.data() + num.size(), d);
  // The whole string must be used up: "12.5" becomes a number, while "12px" stays text, as does a
  // number out of range for a double.
  if (!num.empty() && r.ec == std::errc() && r.ptr == num.data() + num.size()) return json::value(d, sp);
  if (!s.empty() && s.size() <= 5 && (s[0] == 't' || s[0] == 'T' || s[0] == 'f' || s[0] == 'F')) {
    if (s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return json::value(true, sp);
    if (s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return json::value(false, sp);
  }
  return json::value(json::string_view(s), sp);
}

// One open element: n's value when it got text first, else v.
struct Frame {
  std::string_view key;
  json::object v;
  bool has_text = false;
  json::value text;
};

}  // namespace

void SetAttrPrefix(std::string prefix) { AttrPrefix() = std::move(prefix); }
const std::string& XmlAttrPrefix() { return AttrPrefix(); }

XmlMapResult NewMapXml(std::string_view doc, bool typed, json::storage_ptr sp) {
  XmlMapResult out;
  const std::string& prefix = AttrPrefix();
  auto value_of = [&](std::string_view s) { return typed ? TypedValue(s, sp) : json::value(json::string_view(s), sp); };
  XmlTokenizer tokens(doc);
  XmlToken tok;
  std::vector<Frame> stack;
  std::string key;
  for (;;) {
    if (!tokens.Next(tok)) {
      out.error = "cannot read an XML token: " + tokens.error();
      return out;
    }
    switch (tok.kind) {
      case XmlToken::End:
        out.error = "the document ends before its root element closes";
        return out;
      case XmlToken::Skipped:
        break;
      case XmlToken::CharData: {
        if (stack.empty()) break;
        std::string_view text = TrimText(tok.text);
        if (text.empty()) break;
        Frame& top = stack.back();
        // Text goes beside the attributes or children already stored, or else becomes the
        // element's whole value. Either way a later run replaces an earlier one, so
        // "before<![CDATA[x]]>" yields "x".
        if (!top.v.empty()) {
          top.v["#text"] = value_of(text);
        } else {
          top.has_text = true;
          top.text = value_of(text);
        }
        break;
      }
      case XmlToken::StartTag: {
        // Tested before the push, so 512 open elements are allowed and the 513th is refused.
        if (stack.size() >= kXmlMapMaxDepth) {
          char buf[96];
          std::snprintf(buf, sizeof buf, "elements nested deeper than %zu at #%zu", kXmlMapMaxDepth, tokens.Offset());
          out.error = buf;
          return out;
        }
        Frame& f = stack.emplace_back(Frame{tok.name, json::object(sp), false, json::value(sp)});
        for (const auto& a : tok.attributes) {
          key.assign(prefix).append(a.name);
          f.v[key] = value_of(a.value);
        }
        break;
      }
      case XmlToken::EndTag: {
        if (stack.empty()) {
          out.error = "end element </" + std::string(tok.name) + "> with no element open at #" +
                      std::to_string(tokens.Offset());
          return out;
        }
        Frame& top = stack.back();
        if (tok.name != top.key) {
          out.error = "element " + std::string(top.key) + " not properly terminated, got " + std::string(tok.name) +
                      " at #" + std::to_string(tokens.Offset());
          return out;
        }
        json::value value(sp);
        // Text that came first wins over children stored afterwards: "<e>first<c>1</c></e>" gives
        // "first", and the child is dropped.
        if (top.has_text) value = std::move(top.text);
        else if (!top.v.empty()) value = std::move(top.v);
        else value = json::string_view("");
        // The name is taken out before the pop, which destroys the frame that top refers to.
        std::string_view name = top.key;
        stack.pop_back();
        if (stack.empty()) {
          json::object root(sp);
          root.emplace(name, std::move(value));
          out.map = std::move(root);
          return out;
        }
        json::object& parent = stack.back().v;
        auto it = parent.find(name);
        if (it == parent.end()) {
          parent.emplace(name, std::move(value));
        } else {
          // A finished element is never a list itself, so a list here means the name has already
          // been repeated. For values 1, 2, 3 the key holds "1", then ["1","2"], then
          // ["1","2","3"].
          if (!it->value().is_array()) {
            json::array list(sp);
            list.push_back(std::move(it->value()));
            it->value() = std::move(list);
          }
          it->value().get_array().push_back(std::move(value));
        }
        break;
      }
    }
  }
}

}  // namespace dorrik
