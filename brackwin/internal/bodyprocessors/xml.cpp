// XML bodies are flattened into ARGS_POST under "xml." and the path of
// element names; prefixes are kept only where a declaration names them.
//
// The tokenizer is forgiving in the way browsers' form posts need: HTML
// entity names are known, the HTML void elements close themselves,
// attributes may lack a value or quotes, and an end tag that does not
// match closes the open element. A body that ends inside an element, holds
// characters XML forbids or is not UTF-8 is still an error.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <vector>

#include "brackwin/internal/bodyprocessors/bodyprocessors.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/internal/strings/utf8.h"
#include "brackwin/internal/transformations/html_entities.h"

namespace brackwin::bodyprocessors {
namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up count as parts of multibyte letters and pass undecoded, so a name is cut by
// bytes and not by code points.
bool NameByte(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '.' || c == '-';
}

bool NameStart(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

// Expects the name without its prefix and ignores case, so "BR" matches "br". The table has to
// stay lower case, since only the argument is folded.
bool VoidElement(std::string_view local) {
  static constexpr std::string_view kVoid[] = {"basefont", "br",  "area",  "link",    "img",  "param", "hr",
                                               "input",    "col", "frame", "isindex", "base", "meta"};
  for (auto v : kVoid) {
    if (v.size() != local.size()) continue;
    bool same = true;
    for (size_t i = 0; i < v.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(local[i])) == v[i];
    if (same) return true;
  }
  return false;
}

// Applies to literal characters and numeric references alike: a raw NUL ends the parse with an
// error, while "&#0;" merely stays as written.
bool XMLChar(uint32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The code point at `s[i]` and its length; 0 for invalid UTF-8.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes 0xC0, 0xC1 and 0xF5 upwards, and stray continuation bytes, get length 0. For E2 82
  // AC the length is 3, and the bits build up as 0x2, 0x82, 0x20AC.
  size_t len = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects code points written longer than needed, such as E0 80 80 for 0, as well as surrogates
  // and values past 0x10FFFF.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

// The value of a named reference ("amp", "nbsp"), or null.
const std::string_view* NamedEntity(std::string_view name) {
  static const std::string_view kXML[][2] = {{"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}};
  for (const auto& e : kXML)
    if (e[0] == name) return &e[1];
  std::string key(name);
  key += ';';
  const auto* begin = transformations::html::kEntities;
  const auto* end = begin + transformations::html::kEntityCount;
  // The binary search needs the table sorted by name in byte order. Its names end in ';', which is
  // why one was added to the key.
  const auto* it = std::lower_bound(begin, end, key, [](const auto& e, const std::string& k) { return e.name < k; });
  if (it != end && it->name == key) return &it->value;
  return nullptr;
}

struct Attr {
  std::string name;  // as written, prefix included
  std::string value;
};

// Receives the parse in document order. A Start that returns true is matched by one End unless the
// parse fails first; a Start that returns false stops the parse and gets no End. The views passed
// in point to the tokenizer's temporaries, so a handler must copy what it keeps.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Start(std::string_view name, const std::vector<Attr>& attrs) = 0;
  virtual void End() = 0;
  virtual void Text(std::string_view text) = 0;
};

// Makes one pass over the input, with pos_ as the shared cursor that each helper moves past what
// it has consumed. The input and the handler are only referred to and must outlive it. Once error_
// is set, Run stops at its next check.
class Tokenizer {
 public:
  Tokenizer(std::string_view in, Handler& h) : in_(in), h_(h) {}

  // Empty on success.
  std::string Run() {
    while (error_.empty() && pos_ < in_.size()) {
      if (in_[pos_] == '<') {
        ++pos_;
        Markup();
      } else {
        std::string text;
        if (!Chars('<', text)) break;
        h_.Text(text);
      }
    }
    // Chars succeeds at the end of input too, so an element left open shows only here, as a name
    // still on the stack. An empty body passes.
    if (error_.empty() && !stack_.empty()) Fail("unexpected EOF");
    return error_;
  }

 private:
  // The first error wins, so a helper's precise message survives the general one its caller adds.
  // It returns false so that bool methods can return it directly.
  bool Fail(std::string what) {
    if (error_.empty()) error_ = "xml: " + what;
    return false;
  }
  bool AtEnd() const { return pos_ >= in_.size(); }
  void SkipSpace() {
    while (!AtEnd() && Space(in_[pos_])) ++pos_;
  }

  // Returns false in two ways: with no name byte at the cursor the error is left to the caller,
  // while a bad first byte sets it here. The whole run is read before that check, so "1a" is
  // reported in full.
  bool Name(std::string& out) {
    size_t start = pos_;
    while (!AtEnd() && NameByte(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (pos_ == start) return false;
    out.assign(in_.substr(start, pos_ - start));
    if (!NameStart(static_cast<unsigned char>(out[0]))) return Fail("invalid XML name: " + out);
    return true;
  }

  // Text up to `stop` (not consumed) or the end, with references resolved
  // and CR LF read as LF. An unknown or malformed reference stays as
  // written.
  bool Chars(char stop, std::string& out) {
    while (!AtEnd() && in_[pos_] != stop) {
      char c = in_[pos_];
      if (c == '&') {
        Reference(out);
        continue;
      }
      // Reached only inside a quoted attribute value, because in element text '<' is the stop
      // character and ends the loop.
      if (c == '<') return Fail("unescaped < inside quoted string");
      if (c == '>' && stop == '<' && pos_ >= 2 && in_[pos_ - 1] == ']' && in_[pos_ - 2] == ']')
        return Fail("unescaped ]]> not in CDATA section");
      if (!Char(out)) return false;
    }
    return true;
  }

  // Copies one character, checking it.
  bool Char(std::string& out) {
    uint32_t cp = 0;
    size_t len = DecodeUTF8(in_, pos_, cp);
    if (len == 0) return Fail("invalid UTF-8");
    if (!XMLChar(cp)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "illegal character code U+%04X", cp);
      return Fail(buf);
    }
    // A lone CR becomes LF as well, so "a\r\nb" and "a\rb" both give "a\nb".
    if (cp == '\r') {
      out += '\n';
      pos_ += 1;
      if (!AtEnd() && in_[pos_] == '\n') ++pos_;
      return true;
    }
    out.append(in_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  void Reference(std::string& out) {
    size_t semi = in_.find(';', pos_ + 1);
    // A ';' more than 40 bytes past the '&' does not count as its end, which leaves the '&' as
    // plain text.
    std::string_view ref =
        semi == std::string_view::npos || semi - pos_ > 40 ? std::string_view() : in_.substr(pos_ + 1, semi - pos_ - 1);
    if (!ref.empty() && ref[0] == '#') {
      uint32_t cp = 0;
      bool hex = ref.size() > 1 && (ref[1] == 'x');
      std::string_view digits = ref.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char d : digits) {
        int v = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
        // Testing before the multiplication keeps cp within 32 bits: at most 0x10FFFF * 16 + 15.
        // For "&#x41;" cp goes 4, then 4 * 16 + 1 = 65, which is 'A'. A last digit that goes past
        // the range is caught by XMLChar below.
        if (v < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (ok && XMLChar(cp)) {
        strings::AppendRune(out, cp);
        pos_ = semi + 1;
        return;
      }
    } else if (!ref.empty()) {
      if (const std::string_view* v = NamedEntity(ref)) {
        out.append(*v);
        pos_ = semi + 1;
        return;
      }
    }
    // Only the '&' is consumed. Chars then copies the rest as ordinary text, so "&foo;" comes out
    // unchanged if the name is unknown.
    out += '&';
    ++pos_;
  }

  void Markup() {
    if (AtEnd()) return void(Fail("unexpected EOF"));
    char c = in_[pos_];
    if (c == '/') {
      ++pos_;
      std::string name;
      if (!Name(name)) return void(Fail("expected element name after </"));
      SkipSpace();
      if (AtEnd() || in_[pos_] != '>') return void(Fail("invalid characters between </" + name + " and >"));
      ++pos_;
      Close(name);
      return;
    }
    if (c == '?') {
      size_t end = in_.find("?>", pos_ + 1);
      if (end == std::string_view::npos) return void(Fail("unexpected EOF"));
      std::string_view pi = in_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 2;
      CheckDeclaration(pi);
      return;
    }
    if (c == '!') {
      if (in_.substr(pos_, 3) == "!--") {
        size_t end = in_.find("-->", pos_ + 3);
        if (end == std::string_view::npos) return void(Fail("unexpected EOF"));
        pos_ = end + 3;
        return;
      }
      if (in_.substr(pos_, 8) == "![CDATA[") {
        size_t end = in_.find("]]>", pos_ + 8);
        if (end == std::string_view::npos) return void(Fail("unexpected EOF in CDATA section"));
        std::string text;
        std::string_view body = in_.substr(pos_ + 8, end - pos_ - 8);
        // The inner tokenizer lends only its Char, for the same character checks and line ends
        // without resolving references. Bounded to the section, it cannot take bytes of "]]>" into
        // a cut-off sequence. Its error already starts with "xml: ", the 5 characters removed
        // before Fail adds them again.
        Tokenizer inner(body, h_);
        while (inner.pos_ < body.size())
          if (!inner.Char(text)) return void(Fail(inner.error_.substr(5)));
        pos_ = end + 3;
        h_.Text(text);
        return;
      }
      // A directive (DOCTYPE and the like): skipped up to its closing '>',
      // past quoted texts and bracketed declarations.
      int depth = 0;
      // In <!DOCTYPE a [<!ENTITY b "x>y">]> the inner '<' raises depth to 1, the quoted '>' is
      // passed over, the next '>' brings depth back to 0 and the last one ends the directive.
      // Nothing declared there is recorded.
      char quote = 0;
      for (++pos_; !AtEnd(); ++pos_) {
        char d = in_[pos_];
        if (quote) {
          if (d == quote) quote = 0;
        } else if (d == '"' || d == '\'') {
          quote = d;
        } else if (d == '<') {
          ++depth;
        } else if (d == '>') {
          if (depth == 0) {
            ++pos_;
            return;
          }
          --depth;
        }
      }
      return void(Fail("unexpected EOF"));
    }
    std::string name;
    if (!Name(name)) return void(Fail("expected element name after <"));
    std::vector<Attr> attrs;
    bool empty = false;
    for (;;) {
      SkipSpace();
      if (AtEnd()) return void(Fail("unexpected EOF"));
      if (in_[pos_] == '/') {
        ++pos_;
        if (AtEnd() || in_[pos_] != '>') return void(Fail("expected /> in element"));
        ++pos_;
        empty = true;
        break;
      }
      if (in_[pos_] == '>') {
        ++pos_;
        break;
      }
      Attr a;
      if (!Name(a.name)) return void(Fail("expected attribute name in element"));
      SkipSpace();
      if (AtEnd()) return void(Fail("unexpected EOF"));
      if (in_[pos_] != '=') {
        a.value = a.name;  // a bare attribute stands for itself
      } else {
        ++pos_;
        SkipSpace();
        if (AtEnd()) return void(Fail("unexpected EOF"));
        char q = in_[pos_];
        if (q == '"' || q == '\'') {
          ++pos_;
          if (!Chars(q, a.value)) return;
          if (AtEnd()) return void(Fail("unexpected EOF"));
          ++pos_;
        } else {
          size_t start = pos_;
          // An unquoted value ends at the first other byte and is taken without resolving
          // references. With a=1.5 the value is "1", and ".5" is then read as the next attribute
          // name and refused.
          while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(in_[pos_])) || in_[pos_] == '_' ||
                              in_[pos_] == ':' || in_[pos_] == '-'))
            ++pos_;
          if (pos_ == start) return void(Fail("unquoted or missing attribute value in element"));
          a.value.assign(in_.substr(start, pos_ - start));
        }
      }
      attrs.push_back(std::move(a));
    }
    // The handler holds the reason for its refusal. This call only makes error_ non-empty, which
    // ends Run.
    if (!h_.Start(name, attrs)) return void(Fail(""));
    stack_.push_back(name);
    // Ends the element at once, so what follows <br> belongs to the enclosing element and no end
    // tag is awaited.
    if (empty || VoidElement(Local(name))) {
      stack_.pop_back();
      h_.End();
    }
  }

  static std::string_view Local(std::string_view qname) {
    size_t colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
  }
  static std::string_view Prefix(std::string_view qname) {
    size_t colon = qname.find(':');
    return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
  }

  // An end tag closes the open element; one that does not match it closes
  // it all the same and is then tried on the enclosing element.
  void Close(const std::string& name) {
    for (;;) {
      // In <a><b></a> the end tag first closes b, then matches a. A name that is open nowhere
      // closes every element before it fails here.
      if (stack_.empty()) return void(Fail("unexpected end element </" + name + ">"));
      std::string open = stack_.back();
      stack_.pop_back();
      h_.End();
      if (Local(open) == Local(name)) {
        // Prefixes are compared as written, not by namespace: </y:a> fails on <x:a> even if both
        // prefixes stand for the same one.
        if (Prefix(open) != Prefix(name))
          return void(Fail("element <" + std::string(Local(open)) + "> closed by </" + name + "> in another space"));
        return;
      }
    }
  }

  // <?xml ... encoding="..."?>: only UTF-8 (or its ASCII subset) is read.
  void CheckDeclaration(std::string_view pi) {
    // The byte after "xml" is checked so that targets such as xml-stylesheet are not taken for the
    // declaration. One without a readable encoding is accepted as UTF-8.
    if (pi.substr(0, 3) != "xml" || (pi.size() > 3 && !Space(pi[3]))) return;
    size_t at = pi.find("encoding");
    if (at == std::string_view::npos) return;
    size_t eq = pi.find('=', at);
    if (eq == std::string_view::npos) return;
    size_t q = pi.find_first_of("\"'", eq);
    if (q == std::string_view::npos) return;
    size_t qe = pi.find(pi[q], q + 1);
    if (qe == std::string_view::npos) return;
    std::string enc(pi.substr(q + 1, qe - q - 1));
    for (char& ch : enc) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!enc.empty() && enc != "utf-8" && enc != "utf8" && enc != "us-ascii" && enc != "ascii")
      Fail("encoding \"" + std::string(pi.substr(q + 1, qe - q - 1)) + "\" declared but not supported");
  }

  std::string_view in_;
  Handler& h_;
  size_t pos_ = 0;
  std::vector<std::string> stack_;
  std::string error_;
};

// Turns the element events into path and value pairs. Start pushes one item each on scopes_ and
// lengths_ and extends path_, and End undoes exactly that, so all of them follow the open
// elements. For <a><b c="1">t</b></a> the entries are xml.a.b.c = 1 and xml.a.b = t.
class Flattener final : public Handler {
 public:
  // One value per path: a repeated element, or a child named like an attribute of its parent,
  // overwrites the earlier value.
  std::map<std::string, std::string> entries;
  std::string error;

  bool Start(std::string_view qname, const std::vector<Attr>& attrs) override {
    ++depth_;
    // Returning here leaves depth_ raised with no scope pushed, so the object cannot be used
    // further; the tokenizer calls nothing after a refusal.
    if (depth_ > kMaxNestingDepth) {
      error = "xml: nesting deeper than " + std::to_string(kMaxNestingDepth);
      return false;
    }
    // Namespace declarations first.
    scopes_.emplace_back();
    // All declarations are read before any name is resolved, since a tag may use a prefix that it
    // declares itself further on.
    for (const auto& a : attrs) {
      std::string_view n = a.name;
      if (n.rfind("xmlns:", 0) == 0) {
        ns_prefix_[a.value] = std::string(n.substr(6));
        scopes_.back()[std::string(n.substr(6))] = a.value;
      }
      if (n == "xmlns") {
        default_ns_[depth_] = a.value;
        scopes_.back()[""] = a.value;
      }
    }
    auto [prefix, local] = Split(qname);
    std::string name(local);
    std::string space = Resolve(prefix);
    // An element in a default namespace keeps its bare name. With xmlns:s="urn:x" alone, s:a
    // resolves to urn:x and is named "s:a"; if xmlns="urn:x" is in force too, it is "a". An
    // undeclared prefix is normally dropped, as no namespace text matches it.
    if (!space.empty() && !IsDefault(space)) {
      if (auto it = ns_prefix_.find(space); it != ns_prefix_.end()) name = it->second + ":" + name;
    }
    lengths_.push_back(path_.size());
    path_ += (path_.empty() ? "xml." : ".") + name;
    for (const auto& a : attrs) {
      std::string_view n = a.name;
      if (n == "xmlns" || n.rfind("xmlns:", 0) == 0) continue;
      auto [ap, al] = Split(n);
      std::string an(al);
      // An attribute without a prefix stays bare, because a default namespace does not apply to
      // attributes.
      if (!ap.empty()) {
        if (auto it = ns_prefix_.find(Resolve(ap)); it != ns_prefix_.end()) an = it->second + ":" + an;
      }
      entries[path_ + "." + an] = a.value;
    }
    return true;
  }

  void End() override {
    // The default namespace is stored under the element's own depth, so it has to go before depth_
    // is lowered.
    default_ns_.erase(depth_);
    --depth_;
    scopes_.pop_back();
    path_.resize(lengths_.back());
    lengths_.pop_back();
  }

  void Text(std::string_view text) override {
    std::string_view v = Trim(text);
    // Text outside any element goes under "xml.". Each non-blank piece replaces the one before it,
    // so <a>x<b/>y</a> leaves xml.a = y.
    if (!v.empty()) entries[path_.empty() ? "xml." : path_] = std::string(v);
  }

 private:
  static std::pair<std::string_view, std::string_view> Split(std::string_view qname) {
    size_t colon = qname.find(':');
    if (colon == std::string_view::npos) return {{}, qname};
    return {qname.substr(0, colon), qname.substr(colon + 1)};
  }
  // The namespace text of a prefix ("" the default one); an undeclared
  // prefix stands for itself.
  std::string Resolve(std::string_view prefix) const {
    // Searches from the innermost element outwards, so a redeclared prefix hides the outer one.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      if (auto f = it->find(std::string(prefix)); f != it->end()) return f->second;
    return std::string(prefix);
  }
  bool IsDefault(const std::string& space) const {
    // The default of any open element counts, even where an inner element has declared another.
    for (const auto& [d, ns] : default_ns_)
      if (d <= depth_ && ns == space) return true;
    return false;
  }

  int depth_ = 0;
  std::map<std::string, std::string> ns_prefix_;  // namespace text -> prefix, never emptied
  std::map<int, std::string> default_ns_;         // depth -> default namespace
  std::vector<std::map<std::string, std::string>> scopes_;  // prefix -> namespace text
  std::vector<size_t> lengths_;                              // path length before each open element
  std::string path_;
};

class XML final : public plugintypes::BodyProcessor {
 public:
  std::string ProcessRequest(Reader& body, brackwinwaf::TransactionVariables& vars,
                             const plugintypes::BodyProcessorOptions&) override {
    std::string storage;
    std::string_view text;
    if (std::string err = ReadView(body, storage, &text); !err.empty()) return err;
    Flattener f;
    Tokenizer t(text, f);
    // A refusal by the flattener reaches the tokenizer as a bare "xml: ", so the flattener's own
    // message takes precedence.
    if (std::string err = t.Run(); !err.empty()) return f.error.empty() ? err : f.error;
    // Arguments are set only after the whole body has parsed, so a body with an error adds none.
    for (const auto& [k, v] : f.entries) vars.ArgsPost()->SetIndex(k, 0, v);
    return {};
  }
  std::string ProcessResponse(Reader&, brackwinwaf::TransactionVariables&,
                              const plugintypes::BodyProcessorOptions&) override {
    return {};
  }
};

}  // namespace

std::unique_ptr<plugintypes::BodyProcessor> NewXML() { return std::make_unique<XML>(); }

}  // namespace brackwin::bodyprocessors
