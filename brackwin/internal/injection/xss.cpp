// The cross-site-scripting judgement.
//
// The value is tokenized as an HTML5 parser would, starting in each state
// the value could land in on a page: in text, and inside an attribute value
// (unquoted, or quoted with ", ' or `). It is flagged when that reading
// opens an element that runs or loads code, gives an element an
// event-handler attribute, or puts a script-carrying URL scheme into an
// attribute that the browser follows.
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "brackwin/internal/injection/injection.h"

namespace brackwin::injection {
namespace {

bool IsHtmlSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

bool StartsWithLower(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && EqualsLower(s.substr(0, lower.size()), lower);
}

bool ContainsLower(std::string_view s, std::string_view lower) {
  if (lower.size() > s.size()) return false;
  for (std::size_t i = 0; i + lower.size() <= s.size(); ++i) {
    if (Lower(s[i]) == lower[0] && EqualsLower(s.substr(i, lower.size()), lower)) return true;
  }
  return false;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (EqualsLower(s, w)) return true;
  }
  return false;
}

enum class TagKind { kPlain, kActive, kActiveWithAttributes };

// Elements that run script or restyle the page by themselves, and elements
// that load active content, redirect or rebase the page once they are
// given an attribute (a bare "<object>" or "<base>" in text does nothing).
// A namespace prefix ("x:script") does not disarm them.
TagKind ClassifyTag(std::string_view name) {
  std::size_t colon = name.rfind(':');
  if (colon != std::string_view::npos) name = name.substr(colon + 1);
  if (OneOf(name, {"script", "style", "xml", "import", "vmlframe"})) return TagKind::kActive;
  if (OneOf(name, {"iframe", "frame", "frameset", "object", "embed", "applet", "base", "link", "meta",
                   "isindex"})) {
    return TagKind::kActiveWithAttributes;
  }
  return TagKind::kPlain;
}

// Attributes whose value the browser loads or navigates to.
bool UrlAttribute(std::string_view name) {
  return OneOf(name, {"href", "src", "action", "formaction", "data", "background", "dynsrc", "lowsrc",
                      "poster", "codebase", "xlink:href", "to", "from", "values", "by"});
}

// Reads an attribute value as the browser does before parsing a URL: leading
// blanks and control bytes go, tabs and line breaks inside vanish, and
// character references are decoded.
class UrlReader {
 public:
  explicit UrlReader(std::string_view v) : v_(v) {
    while (i_ < v_.size() && static_cast<unsigned char>(v_[i_]) <= 0x20) ++i_;
  }

  // The next character, lower-cased; 0 at the end.
  char Next() {
    while (i_ < v_.size()) {
      char c = v_[i_];
      if (c == '\t' || c == '\n' || c == '\r') {
        ++i_;
        continue;
      }
      if (c == '&') {
        unsigned long code = 0;
        if (Reference(code)) {
          if (code == '\t' || code == '\n' || code == '\r') continue;
          return code < 0x80 ? Lower(static_cast<char>(code)) : '\x7f';
        }
      }
      ++i_;
      return Lower(c);
    }
    return 0;
  }

 private:
  // Decodes the character reference at i_ ("&#106;", "&#x6A", "&colon;").
  bool Reference(unsigned long& code) {
    std::string_view rest = v_.substr(i_ + 1);
    if (!rest.empty() && rest[0] == '#') {
      std::size_t j = 1;
      bool hex = j < rest.size() && (rest[j] == 'x' || rest[j] == 'X');
      if (hex) ++j;
      std::size_t digits = 0;
      code = 0;
      for (; j < rest.size(); ++j, ++digits) {
        char c = rest[j];
        int d = -1;
        if (c >= '0' && c <= '9')
          d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        if (d < 0) break;
        if (code < 0x110000) code = code * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      }
      if (digits == 0) return false;
      if (j < rest.size() && rest[j] == ';') ++j;
      i_ += 1 + j;
      return true;
    }
    for (auto [name, c] :
         {std::pair<std::string_view, char>{"colon;", ':'}, {"tab;", '\t'}, {"newline;", '\n'}}) {
      if (StartsWithLower(rest, name)) {
        i_ += 1 + name.size();
        code = static_cast<unsigned char>(c);
        return true;
      }
    }
    return false;
  }

  std::string_view v_;
  std::size_t i_ = 0;
};

// Whether a URL value starts with a scheme that runs script or carries a
// document. Inline images ("data:image/png") are not active content.
bool DangerousUrl(std::string_view value) {
  UrlReader r(value);
  char scheme[16];
  std::size_t n = 0;
  for (char c = r.Next(); c != 0 && n < sizeof scheme; c = r.Next()) {
    if (c == ':') {
      std::string_view s(scheme, n);
      if (s == "javascript" || s == "vbscript" || s == "livescript" || s == "mocha" || s == "view-source") {
        return true;
      }
      if (s != "data") return false;
      char type[10];
      std::size_t m = 0;
      for (char d = r.Next(); d != 0 && m < sizeof type; d = r.Next()) type[m++] = d;
      std::string_view t(type, m);
      return !(t.substr(0, 6) == "image/" && t.substr(0, 9) != "image/svg");
    }
    scheme[n++] = c;
  }
  return false;
}

// Judges one attribute. `in_tag`: the reading opened the tag itself; when
// the value only continues a tag that sits around it, text such as
// "status=active online=yes" reads as attributes, so a handler there must
// hold code (a call, an assignment, a template or a character reference).
bool DangerousAttribute(std::string_view name, std::string_view value, bool in_tag) {
  if (name.size() >= 5 && StartsWithLower(name, "on")) {  // event handler
    return in_tag || value.find_first_of("(`=&") != std::string_view::npos;
  }
  if (EqualsLower(name, "srcdoc")) return true;  // a whole document
  if (EqualsLower(name, "style")) {
    return ContainsLower(value, "expression") || ContainsLower(value, "javascript:") ||
           ContainsLower(value, "behavior") || ContainsLower(value, "-moz-binding");
  }
  if (UrlAttribute(name)) return DangerousUrl(value);
  return false;
}

enum class Start { kText, kUnquoted, kDouble, kSingle, kBack };

// What reading a piece of markup ended in.
enum class Step { kFlagged, kText, kEnd };

class HtmlScanner {
 public:
  explicit HtmlScanner(std::string_view in) : in_(in), n_(in.size()) {}

  bool Dangerous(Start start) {
    Step step = Step::kText;
    switch (start) {
      case Start::kText:
        break;
      case Start::kUnquoted:
        // The value ends an unquoted attribute value of the tag it sits in.
        while (i_ < n_ && !IsHtmlSpace(At(i_)) && At(i_) != '>') ++i_;
        step = Attributes(false, false, false);
        break;
      case Start::kDouble:
        step = ClosedQuote('"');
        break;
      case Start::kSingle:
        step = ClosedQuote('\'');
        break;
      case Start::kBack:
        step = ClosedQuote('`');
        break;
    }
    if (step != Step::kText) return step == Step::kFlagged;
    return Text();
  }

 private:
  unsigned char At(std::size_t i) const { return static_cast<unsigned char>(in_[i]); }

  std::size_t Find(char c, std::size_t from) const {
    if (from >= n_) return n_;
    const void* p = std::memchr(in_.data() + from, c, n_ - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - in_.data()) : n_;
  }

  Step ClosedQuote(char q) {
    std::size_t end = Find(q, 0);
    if (end >= n_) return Step::kEnd;
    i_ = end + 1;
    return Attributes(false, false, false);
  }

  // Text: reads markup after markup until the end.
  bool Text() {
    while (true) {
      i_ = Find('<', i_);
      if (i_ >= n_) return false;
      ++i_;
      if (i_ >= n_) return false;
      unsigned char c = At(i_);
      Step step = Step::kText;
      if (IsAlpha(c)) {
        step = Tag(false);
      } else if (c == '/') {
        ++i_;
        if (i_ < n_ && IsAlpha(At(i_))) {
          step = Tag(true);
        } else if (i_ < n_ && At(i_) == '>') {
          ++i_;
        } else {
          SkipBogusComment();
        }
      } else if (c == '!') {
        ++i_;
        step = Markup();
      } else if (c == '?') {
        SkipBogusComment();
      }
      // Anything else: the '<' was text.
      if (step != Step::kText) return step == Step::kFlagged;
    }
  }

  void SkipBogusComment() { i_ = Find('>', i_) + 1; }

  // After "<!": a comment, or a declaration read as a bogus comment.
  Step Markup() {
    if (!(i_ + 1 < n_ && in_[i_] == '-' && in_[i_ + 1] == '-')) {
      SkipBogusComment();
      return Step::kText;
    }
    i_ += 2;
    // "<!-->" and "<!--->" close at once.
    if (i_ < n_ && in_[i_] == '>') {
      ++i_;
      return Step::kText;
    }
    if (i_ + 1 < n_ && in_[i_] == '-' && in_[i_ + 1] == '>') {
      i_ += 2;
      return Step::kText;
    }
    std::size_t start = i_;
    std::size_t end = in_.find("--", i_);
    while (end != std::string_view::npos) {
      if (end + 2 < n_ && in_[end + 2] == '>') break;
      if (end + 3 < n_ && in_[end + 2] == '!' && in_[end + 3] == '>') break;
      end = in_.find("--", end + 1);
    }
    std::string_view body = in_.substr(start, (end == std::string_view::npos ? n_ : end) - start);
    // Conditional comments are markup to some browsers.
    if (ContainsLower(body, "[if")) return Step::kFlagged;
    if (end == std::string_view::npos) return Step::kEnd;
    i_ = Find('>', end) + 1;
    return Step::kText;
  }

  // At the first letter of a tag name.
  Step Tag(bool closing) {
    std::size_t start = i_;
    while (i_ < n_ && !IsHtmlSpace(At(i_)) && At(i_) != '/' && At(i_) != '>') ++i_;
    TagKind kind = closing ? TagKind::kPlain : ClassifyTag(in_.substr(start, i_ - start));
    if (kind == TagKind::kActive) return Step::kFlagged;
    return Attributes(closing, kind == TagKind::kActiveWithAttributes, true);
  }

  // Reads attributes up to the end of the tag; `active`: any attribute
  // given a value arms the element; `in_tag`: see DangerousAttribute.
  Step Attributes(bool closing, bool active, bool in_tag) {
    while (true) {
      while (i_ < n_ && (IsHtmlSpace(At(i_)) || At(i_) == '/')) ++i_;
      if (i_ >= n_) return Step::kEnd;
      if (At(i_) == '>') {
        ++i_;
        return Step::kText;
      }
      std::size_t name_start = i_++;  // a leading '=' belongs to the name
      while (i_ < n_ && !IsHtmlSpace(At(i_)) && At(i_) != '/' && At(i_) != '>' && At(i_) != '=') ++i_;
      std::string_view name = in_.substr(name_start, i_ - name_start);
      while (i_ < n_ && IsHtmlSpace(At(i_))) ++i_;
      if (i_ >= n_ || At(i_) != '=') continue;  // an attribute without a value
      ++i_;
      while (i_ < n_ && IsHtmlSpace(At(i_))) ++i_;
      std::string_view value;
      if (i_ < n_ && (At(i_) == '"' || At(i_) == '\'' || At(i_) == '`')) {
        char q = in_[i_++];
        std::size_t end = Find(q, i_);
        value = in_.substr(i_, end - i_);
        i_ = end < n_ ? end + 1 : n_;
      } else {
        std::size_t start = i_;
        while (i_ < n_ && !IsHtmlSpace(At(i_)) && At(i_) != '>') ++i_;
        value = in_.substr(start, i_ - start);
      }
      if (!closing && (active || DangerousAttribute(name, value, in_tag))) return Step::kFlagged;
    }
  }

  std::string_view in_;
  std::size_t n_;
  std::size_t i_ = 0;
};

bool Has(std::string_view s, char c) { return std::memchr(s.data(), c, s.size()) != nullptr; }

bool HasSpaceOrClose(std::string_view s) {
  for (char c : s) {
    if (IsHtmlSpace(static_cast<unsigned char>(c)) || c == '>') return true;
  }
  return false;
}

}  // namespace

bool DetectXSS(std::string_view input) {
  // Every flag needs a tag opening or an attribute given a value: without
  // '<' and '=' no reading can find one.
  if (!Has(input, '<') && !Has(input, '=')) return false;
  if (Has(input, '<') && HtmlScanner(input).Dangerous(Start::kText)) return true;
  if (HasSpaceOrClose(input) && HtmlScanner(input).Dangerous(Start::kUnquoted)) return true;
  if (Has(input, '"') && HtmlScanner(input).Dangerous(Start::kDouble)) return true;
  if (Has(input, '\'') && HtmlScanner(input).Dangerous(Start::kSingle)) return true;
  if (Has(input, '`') && HtmlScanner(input).Dangerous(Start::kBack)) return true;
  return false;
}

}  // namespace brackwin::injection
