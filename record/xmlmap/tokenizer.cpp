/*
 * Splits an XML document into tokens, one for each call of Next. Next looks at the first bytes at
 * pos_ and hands over to the reader for text, tags, processing instructions or "<!" markup, which
 * leaves pos_ just past what it read. Text and attribute values are checked and decoded on the
 * way. The first error is final: Fail stores it in error_, and later calls return false. A token's
 * text and attributes may point into buffers that the next call reuses, so they must be used or
 * copied before it. End tags are not matched with start tags here.
 */
#include "record/xmlmap/tokenizer.h"

#include <cstdio>

#include "core/settings/parse.h"

namespace dorrik {
namespace {

// Takes unsigned char because a signed char would be negative from 0x80 up and fail the last test.
// Those bytes all count as name bytes, which keeps a multi-byte UTF-8 name in one piece without
// decoding it.
bool NameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
// Digits, '-' and '.' may continue a name but not begin one: "a-1" is a name, "1a" is not.
bool NameByte(unsigned char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The characters XML 1.0 allows: of the control characters below 0x20 only tab, line feed and
// carriage return, and neither surrogates nor U+FFFE and U+FFFF. Numeric references are held to it
// too, so "&#0;" is refused.
bool XmlChar(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Expects a code point already passed by XmlChar and does no check itself. For example 0xE9 takes
// two bytes: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Length of the UTF-8 sequence at s[i] holding an XML character, or 0.
size_t Utf8Char(std::string_view s, size_t i, uint32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    // Any ASCII byte is accepted here, control characters included, so callers must still ask
    // XmlChar about r.
    r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the document is refused before its missing bytes are read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    r = (r << 6) | (d & 0x3F);
  }
  // The smallest code point that needs each length, indexed by n. It refuses overlong forms: the
  // bytes C0 80 decode to 0, below the 0x80 that two bytes require. Values above 0x10FFFF pass
  // here and are left to XmlChar.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// The value of a pseudo-attribute of the XML declaration, or nothing.
bool PseudoAttribute(std::string_view decl, std::string_view name, std::string_view& value) {
  for (size_t at = decl.find(name); at != std::string_view::npos; at = decl.find(name, at + 1)) {
    // The name must stand at the start or after a space. In ' xversion="2" version="1.0"' the
    // first hit follows an x and is passed over, and the search goes on to the second.
    if (at > 0 && !Space(decl[at - 1])) continue;
    size_t i = at + name.size();
    while (i < decl.size() && Space(decl[i])) ++i;
    if (i >= decl.size() || decl[i] != '=') continue;
    ++i;
    while (i < decl.size() && Space(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) continue;
    // The value ends at the same kind of quote that opened it, so the other kind may occur inside.
    size_t end = decl.find(decl[i], i + 1);
    if (end == std::string_view::npos) continue;
    value = decl.substr(i + 1, end - i - 1);
    return true;
  }
  return false;
}

}  // namespace

// Adds the current pos_ to the message, so callers move pos_ to the offending byte first. The
// buffer holds the 5 characters of text, up to 20 digits and the ending zero. It returns false so
// that readers can return its result directly.
bool XmlTokenizer::Fail(std::string message) {
  char at[32];
  std::snprintf(at, sizeof at, " at #%zu", pos_);
  error_ = "XML syntax error: " + message + at;
  return false;
}

void XmlTokenizer::SkipSpace() {
  while (pos_ < doc_.size() && Space(doc_[pos_])) ++pos_;
}

bool XmlTokenizer::ReadName(std::string_view& name) {
  size_t start = pos_;
  // Without a name here pos_ stays put and no error is set; the caller calls Fail with a message
  // that fits its place.
  if (pos_ >= doc_.size() || !NameStart(static_cast<unsigned char>(doc_[pos_]))) return false;
  while (pos_ < doc_.size() && NameByte(static_cast<unsigned char>(doc_[pos_]))) ++pos_;
  name = doc_.substr(start, pos_ - start);
  return true;
}

// Decodes the bytes from `from` up to, not including, `to` into out, replacing what it held. It
// moves pos_ only on failure, to the byte at fault; after success the caller moves it on.
bool XmlTokenizer::Decode(size_t from, size_t to, std::string& out, bool attribute) {
  out.clear();
  size_t i = from;
  while (i < to) {
    char c = doc_[i];
    if (c == '&') {
      size_t semi = doc_.find(';', i + 1);
      // The semicolon must lie inside this range and at most 16 bytes after the '&', so a stray
      // '&' does not take a distant ';' as its end.
      if (semi == std::string_view::npos || semi >= to || semi - i > 16) {
        pos_ = i;
        return Fail("invalid character entity & (no semicolon)");
      }
      std::string_view ent = doc_.substr(i + 1, semi - i - 1);
      // Only the five predefined names are known. Any other name is an error, even one declared in
      // a DOCTYPE, since directives are skipped unread.
      if (ent == "lt") out.push_back('<');
      else if (ent == "gt") out.push_back('>');
      else if (ent == "amp") out.push_back('&');
      else if (ent == "apos") out.push_back('\'');
      else if (ent == "quot") out.push_back('"');
      else if (ent.size() >= 2 && ent[0] == '#') {
        bool hex = ent[1] == 'x';
        std::string_view digits = ent.substr(hex ? 2 : 1);
        uint32_t r = 0;
        // With at most 8 digits r cannot overflow 32 bits, in hex or decimal. "&#x41;" has the
        // digits "41": 4, then 4 * 16 + 1 = 65, which is 'A'. More digits still run through the
        // loop, but ok is already false.
        bool ok = !digits.empty() && digits.size() <= 8;
        for (char d : digits) {
          int v = (d >= '0' && d <= '9') ? d - '0'
                  : hex && (d >= 'a' && d <= 'f') ? d - 'a' + 10
                  : hex && (d >= 'A' && d <= 'F') ? d - 'A' + 10
                                                  : -1;
          if (v < 0) {
            ok = false;
            break;
          }
          r = r * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        }
        if (!ok || !XmlChar(r)) {
          pos_ = i;
          return Fail("invalid character entity &" + std::string(ent) + ";");
        }
        // The character is appended as it is, so a carriage return written as "&#13;" survives,
        // while a raw one is turned into a line feed below.
        AppendUtf8(out, r);
      } else {
        pos_ = i;
        return Fail("invalid character entity &" + std::string(ent) + ";");
      }
      i = semi + 1;
    } else if (c == '\r') {
      out.push_back('\n');
      // A CR LF pair counts as one line end and a lone CR as one too: "a\r\nb" and "a\rb" both
      // become "a\nb".
      i += (i + 1 < to && doc_[i + 1] == '\n') ? 2 : 1;
    } else if (c == '<' && attribute) {
      pos_ = i;
      return Fail("unescaped < inside quoted string");
    } else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80 && c != '<') {
      // A run of plain ASCII goes over in one piece.
      size_t j = i + 1;
      while (j < to) {
        unsigned char d = static_cast<unsigned char>(doc_[j]);
        // Anything that needs a check or a change ends the run and is handled by the outer loop's
        // next round. Tab and line feed are below 0x20 and take the slower path as well.
        if (d < 0x20 || d >= 0x80 || d == '&' || d == '<') break;
        ++j;
      }
      out.append(doc_.data() + i, j - i);
      i = j;
    } else {
      uint32_t r;
      size_t n = Utf8Char(doc_, i, r);
      // Utf8Char looks only at the end of the document, so a sequence running past this range is
      // caught here.
      if (n == 0 || i + n > to) {
        pos_ = i;
        return Fail("invalid UTF-8");
      }
      if (!XmlChar(r)) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "illegal character code U+%04X", r);
        pos_ = i;
        return Fail(buf);
      }
      out.append(doc_.data() + i, n);
      i += n;
    }
  }
  return true;
}

bool XmlTokenizer::ReadText(XmlToken& tok) {
  size_t start = pos_;
  size_t end = doc_.find('<', pos_);
  // Text without a following '<' runs to the end of the document. Next calls this only when the
  // current byte is not '<', so at least one byte is consumed.
  if (end == std::string_view::npos) end = doc_.size();
  tok.kind = XmlToken::CharData;
  // Text without references, line ends to normalise or bytes to check is
  // returned as a view into the document.
  bool plain = true;
  // Bytes from 0x80 up make the text not plain, because their UTF-8 must be checked by Decode; the
  // loop stops at the first such byte.
  for (size_t i = start; i < end && plain; ++i) {
    unsigned char c = static_cast<unsigned char>(doc_[i]);
    plain = c != '&' && c != '\r' && c < 0x80 && (c >= 0x20 || c == '\t' || c == '\n');
  }
  if (plain) {
    tok.text = doc_.substr(start, end - start);
    pos_ = end;
    return true;
  }
  if (!Decode(start, end, text_, false)) return false;
  pos_ = end;
  tok.text = text_;
  return true;
}

bool XmlTokenizer::ReadProcInst(XmlToken& tok) {
  pos_ += 2;  // "<?"
  std::string_view target;
  if (!ReadName(target)) return Fail("expected target name after <?");
  size_t end = doc_.find("?>", pos_);
  if (end == std::string_view::npos) {
    pos_ = doc_.size();
    return Fail("the document ends early");
  }
  std::string_view body = doc_.substr(pos_, end - pos_);
  // Only the target "xml" is looked into. A declaration without a version or encoding is accepted,
  // and so is an empty encoding; since nothing is converted, an encoding other than UTF-8 in any
  // letter case is refused.
  if (target == "xml") {
    std::string_view v;
    if (PseudoAttribute(body, "version", v) && v != "1.0")
      return Fail("unsupported version \"" + std::string(v) + "\"; only version 1.0 is supported");
    if (PseudoAttribute(body, "encoding", v) && !v.empty() && !settings::EqualsIgnoreCase(v, "utf-8"))
      return Fail("encoding \"" + std::string(v) + "\" declared but there is no character-set converter");
  }
  pos_ = end + 2;
  // The caller gets a token for what was passed over, so each call of Next still yields one token.
  tok.kind = XmlToken::Skipped;
  return true;
}

bool XmlTokenizer::ReadMarkupDecl(XmlToken& tok) {
  std::string_view rest = doc_.substr(pos_);
  if (rest.substr(0, 4) == "<!--") {
    // The search starts after the opening's own hyphens; otherwise "<!-->" would close itself.
    size_t end = doc_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) {
      pos_ = doc_.size();
      return Fail("the document ends early");
    }
    pos_ = end + 3;
    tok.kind = XmlToken::Skipped;
    return true;
  }
  if (rest.substr(0, 9) == "<![CDATA[") {
    size_t start = pos_ + 9;
    size_t end = doc_.find("]]>", start);
    if (end == std::string_view::npos) {
      pos_ = doc_.size();
      return Fail("the document ends inside a CDATA section");
    }
    // CDATA holds no references: only line ends and the characters are checked.
    text_.clear();
    // '&' and '<' are copied like any other character here, so "a&lt;b" stays those six characters
    // and is not decoded.
    for (size_t i = start; i < end;) {
      if (doc_[i] == '\r') {
        text_.push_back('\n');
        i += (i + 1 < end && doc_[i + 1] == '\n') ? 2 : 1;
        continue;
      }
      uint32_t r;
      size_t n = Utf8Char(doc_, i, r);
      if (n == 0 || !XmlChar(r)) {
        pos_ = i;
        return Fail("invalid character in CDATA section");
      }
      text_.append(doc_.data() + i, n);
      i += n;
    }
    pos_ = end + 3;
    tok.kind = XmlToken::CharData;
    tok.text = text_;
    return true;
  }
  // A directive such as <!DOCTYPE ...>: read over it, minding quotes,
  // nested declarations and comments; nothing in it is used.
  size_t depth = 0;
  char quote = 0;
  // Starts after "<!", so the directive's own '<' is not counted and the '>' met at depth 0 closes
  // it. In '<!DOCTYPE a [<!ENTITY b "x>y">]>' the inner '<' makes depth 1, the quoted '>' is
  // ignored, the next brings depth back to 0 and the last one ends the directive.
  for (size_t i = pos_ + 2; i < doc_.size(); ++i) {
    char c = doc_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (doc_.compare(i, 4, "<!--") == 0) {
      // Comments are tested before a plain '<', as their text may hold quotes or angle brackets
      // that would upset the count.
      size_t end = doc_.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      // Lands on the '>' of "-->", and the loop's own step then moves past it.
      i = end + 2;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth == 0) {
        pos_ = i + 1;
        tok.kind = XmlToken::Skipped;
        return true;
      }
      --depth;
    }
  }
  pos_ = doc_.size();
  return Fail("the document ends inside a directive");
}

bool XmlTokenizer::ReadTag(XmlToken& tok) {
  ++pos_;  // '<'
  std::string_view name;
  if (!ReadName(name)) return Fail("expected element name after <");
  size_t count = 0;
  names_.clear();
  // The caller may pass the same token again, so attributes of an earlier tag are dropped first.
  tok.attributes.clear();
  for (;;) {
    SkipSpace();
    if (pos_ >= doc_.size()) return Fail("the document ends early");
    char c = doc_[pos_];
    if (c == '/') {
      ++pos_;
      if (pos_ >= doc_.size() || doc_[pos_] != '>') return Fail("expected /> in element");
      ++pos_;
      // An empty element counts as a start and an end: "<a/>" returns a StartTag now, and the next
      // call of Next returns the EndTag with the same name.
      pending_end_ = true;
      pending_name_ = name;
      break;
    }
    if (c == '>') {
      ++pos_;
      break;
    }
    std::string_view attr;
    if (!ReadName(attr)) return Fail("expected attribute name in element");
    SkipSpace();
    if (pos_ >= doc_.size() || doc_[pos_] != '=') return Fail("attribute name without = in element");
    ++pos_;
    SkipSpace();
    if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) {
      return Fail("unquoted or missing attribute value in element");
    }
    char q = doc_[pos_];
    // The value runs to the next quote of the same kind; there is no escape, so that quote can
    // occur inside only as a reference, which Decode resolves later.
    size_t end = doc_.find(q, pos_ + 1);
    if (end == std::string_view::npos) {
      pos_ = doc_.size();
      return Fail("the document ends early");
    }
    // values_ only grows, so later tags reuse its strings and their room. Entries from count on
    // are left over from earlier tags and must not be read.
    if (values_.size() <= count) values_.resize(count + 1);
    if (!Decode(pos_ + 1, end, values_[count], true)) return false;
    pos_ = end + 1;
    names_.push_back(attr);
    ++count;
  }
  // Views into values_ are taken only now: it no longer grows.
  tok.attributes.reserve(count);
  // Attributes keep their document order, and a repeated name gives two entries.
  for (size_t i = 0; i < count; ++i) tok.attributes.push_back({names_[i], values_[i]});
  tok.kind = XmlToken::StartTag;
  tok.name = name;
  return true;
}

bool XmlTokenizer::Next(XmlToken& tok) {
  if (!error_.empty()) return false;
  // Must come before the end-of-document test: in "<a/>" the input is used up after the start tag
  // while its end tag is still owed.
  if (pending_end_) {
    pending_end_ = false;
    tok.kind = XmlToken::EndTag;
    tok.name = pending_name_;
    return true;
  }
  if (pos_ >= doc_.size()) {
    // The end is not an error: it returns true, and further calls give End again.
    tok.kind = XmlToken::End;
    return true;
  }
  if (doc_[pos_] != '<') return ReadText(tok);
  // A '<' as the last byte has no byte after it to choose a reader by, so this is tested before
  // that byte is read.
  if (pos_ + 1 >= doc_.size()) {
    ++pos_;
    return Fail("the document ends early");
  }
  char c = doc_[pos_ + 1];
  if (c == '/') {
    pos_ += 2;
    std::string_view name;
    if (!ReadName(name)) return Fail("expected element name after </");
    // Space is allowed after the name but not before it: "</a >" is accepted and "</ a>" fails.
    SkipSpace();
    if (pos_ >= doc_.size() || doc_[pos_] != '>')
      return Fail("invalid characters between </" + std::string(name) + " and >");
    ++pos_;
    tok.kind = XmlToken::EndTag;
    tok.name = name;
    return true;
  }
  if (c == '?') return ReadProcInst(tok);
  if (c == '!') return ReadMarkupDecl(tok);
  return ReadTag(tok);
}

}  // namespace dorrik
