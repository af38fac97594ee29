/*
 * Reads a multipart body part by part, and parses the media type syntax that its headers share.
 * Next moves through the body line by line, and at a boundary line it reads the headers, cuts out
 * the content up to the next boundary and undoes quoted-printable. The steps share one read
 * position and must keep that order, as each starts where the one before stopped. FormName and
 * FileName then run ParseMediaType over a part's Content-Disposition, including the split and
 * encoded parameter forms.
 */
#include "record/body/multipart.h"

#include <optional>

#include "core/settings/parse.h"
#include "record/normalize/canonical.h"

namespace dorrik {
namespace {

// These characters end a token. They are also the ones that a backslash escapes inside a quoted
// string, see ConsumeValue.
bool TSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}
// Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned (above 0x7f). The
// characters '*', '\'' and '%' pass, so an extended value such as UTF-8''a%20b is one token.
bool TokenChar(char c) { return c > 0x20 && c < 0x7f && !TSpecial(c); }
bool Lwsp(char c) { return c == ' ' || c == '\t'; }
bool SpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && SpaceChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && SpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the token off the front of `s` and leaves the rest there. The result is empty, and `s`
// unchanged, when the first character cannot be in a token.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && TokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; false when there is neither.
bool ConsumeValue(std::string_view& s, std::string& value) {
  value.clear();
  if (s.empty()) return false;
  if (s[0] != '"') {
    std::string_view tok = ConsumeToken(s);
    value.assign(tok);
    return !tok.empty();
  }
  // `s` moves on only at the closing quote. A string that is never closed returns false with `s`
  // untouched and `value` partly filled.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash before any other character is kept, so a Windows path survives: "C:\dir" stays
    // as it is, while "C:\\dir" also gives C:\dir.
    if (c == '\\' && i + 1 < s.size() && TSpecial(s[i + 1])) {
      value.push_back(s[++i]);
    } else if (c == '\r' || c == '\n') {
      // A quoted string may not run over a line break.
      return false;
    } else {
      value.push_back(c);
    }
  }
  return false;
}

void SkipSpaces(std::string_view& s) {
  while (!s.empty() && SpaceChar(s.front())) s.remove_prefix(1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%XX" escapes of an extended parameter value (RFC 2231); false on a '%'
// without two hex digits.
bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Digits beyond the end count as invalid, so "%4" at the end of the text is refused without
    // reading past it.
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // The loop's own step adds the third byte of "%XX".
    i += 2;
  }
  return true;
}

// An extended value "charset'language'percent-encoded" (RFC 2231) as UTF-8
// text. UTF-8 and US-ASCII bytes are taken as they are, ISO-8859-1 is
// converted, another charset's bytes are kept undecoded. A value that is
// not of that form, or has a bad escape, stays as it was sent: a file named
// only this way is still a file.
std::string DecodeExtendedValue(std::string_view v) {
  size_t q1 = v.find('\'');
  // Without a first quote, `q2` is npos as well, so the one test below covers both.
  size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::string(v);
  std::string charset = settings::ToLower(v.substr(0, q1));
  std::string bytes;
  // For "UTF-8''a%20b" the quotes are at 5 and 6, the charset is "utf-8" and the text "a b".
  if (!PercentDecode(v.substr(q2 + 1), bytes)) return std::string(v);
  if (charset != "iso-8859-1" && charset != "latin1") return bytes;
  std::string out;
  // Each byte becomes at most two.
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A Latin-1 byte has the same number as its code point, so two bytes of UTF-8 are enough:
      // 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Joins the RFC 2231 forms of one parameter, given as their full names
// ("name*", "name*0", "name*1*", ...): a single extended value, or the
// numbered sections from 0 up to the first gap, where a section with a
// trailing '*' is percent-encoded (the first one with its charset).
std::optional<std::string> JoinExtended(std::string_view base, const std::map<std::string, std::string>& pieces) {
  std::string key(base);
  // The unnumbered form wins; numbered sections are then not looked at.
  if (auto it = pieces.find(key + "*"); it != pieces.end()) return DecodeExtendedValue(it->second);
  std::string out;
  bool any = false;
  // With "name*0" as "a" and "name*1*" as "%20b" the result is "a b". A "name*3" without a
  // "name*2" is left out. The end is the first missing number, so the loop stops for any map.
  for (size_t n = 0;; ++n) {
    std::string plain = key + "*" + std::to_string(n);
    if (auto it = pieces.find(plain); it != pieces.end()) {
      out += it->second;
      any = true;
      continue;
    }
    auto it = pieces.find(plain + "*");
    if (it == pieces.end()) break;
    any = true;
    if (n == 0) {
      out += DecodeExtendedValue(it->second);
    } else {
      std::string bytes;
      // A section with a bad escape goes in as it was sent, so the other sections are not lost.
      out += PercentDecode(it->second, bytes) ? bytes : it->second;
    }
  }
  // Happens when the sections do not start at 0, such as "name*1" alone. The caller then keeps a
  // plain value if there is one.
  if (!any) return std::nullopt;
  return out;
}

// Quoted-printable content (RFC 2045): "=XX" is a byte, "=" at the end of a
// line joins it to the next, blanks at the end of a line are dropped. False
// with `error` on an "=" followed by neither.
bool DecodeQuotedPrintable(std::string_view in, std::string& out, std::string& error) {
  out.clear();
  out.reserve(in.size());
  // Goes line by line. "a=3Db=\r\nc" has a first line "a=3Db=", whose last '=' joins the lines, so
  // the result is "a=bc". On an error `out` keeps what was decoded up to that point.
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    const bool has_lf = nl != std::string_view::npos;
    in.remove_prefix(has_lf ? nl + 1 : in.size());
    // A CR counts as part of the line end only when an LF follows; at the very end of the input it
    // is content.
    bool has_cr = has_lf && !line.empty() && line.back() == '\r';
    if (has_cr) line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c != '=') {
        out.push_back(c);
        continue;
      }
      int hi = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
      int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        error = "quotedprintable: invalid hex bytes after =";
        return false;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    // Writes the line end as it was sent, and none after a last line that had none.
    if (!soft && has_lf) out.append(has_cr ? "\r\n" : "\n");
  }
  return true;
}

}  // namespace

// Names are lower-cased, while values keep their case, which matters for a boundary. After a
// failure `out` may be partly filled.
bool ParseMediaType(std::string_view text, MediaType& out, std::string& error) {
  out = MediaType{};
  size_t semi = text.find(';');
  std::string_view base = text.substr(0, semi);
  out.type = settings::ToLower(TrimSpace(base));
  {
    std::string_view s = out.type;
    std::string_view typ = ConsumeToken(s);
    if (typ.empty()) {
      error = "no media type";
      return false;
    }
    // A type without a slash is accepted, because Content-Disposition values such as "form-data"
    // come through here too.
    if (!s.empty()) {
      if (s[0] != '/') {
        error = "the media type has no slash";
        return false;
      }
      s.remove_prefix(1);
      if (ConsumeToken(s).empty()) {
        error = "the media type has no subtype";
        return false;
      }
      if (!s.empty()) {
        error = "unexpected text after the media subtype";
        return false;
      }
    }
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  std::string value;
  std::map<std::string, std::map<std::string, std::string>> extended;  // base name: full name: value
  for (;;) {
    SkipSpaces(rest);
    if (rest.empty()) break;
    // Works on a copy, so that after a failure `rest` still holds the whole remaining text for the
    // test of a trailing semicolon.
    std::string_view s = rest;
    bool ok = false;
    std::string key;
    if (s[0] == ';') {
      s.remove_prefix(1);
      SkipSpaces(s);
      key = settings::ToLower(ConsumeToken(s));
      SkipSpaces(s);
      if (!key.empty() && !s.empty() && s[0] == '=') {
        s.remove_prefix(1);
        SkipSpaces(s);
        ok = ConsumeValue(s, value);
      }
    }
    if (!ok) {
      // Just one semicolon may be left over: "a/b;" passes and "a/b;;" is an error.
      if (TrimSpace(rest) == ";") break;  // a trailing semicolon
      error = "malformed media type parameter";
      return false;
    }
    // "filename*0*" is filed under "filename" with its full name, since its siblings may come in
    // any order and can be joined only after the last one.
    if (size_t star = key.find('*'); star != std::string::npos) {
      // An RFC 2231 form, joined with its siblings below.
      if (!extended[key.substr(0, star)].emplace(key, value).second) {
        error = "a media type parameter is given twice";
        return false;
      }
    } else {
      auto [it, inserted] = out.params.emplace(key, value);
      if (!inserted && it->second != value) {
        error = "a media type parameter is given twice";
        return false;
      }
    }
    rest = s;
  }
  // The extended forms win over a plain value of the same name, which a
  // sender adds for readers that know only the plain one.
  for (const auto& [base, pieces] : extended) {
    if (auto joined = JoinExtended(base, pieces)) out.params[base] = std::move(*joined);
  }
  return true;
}

// Compares names exactly, so `name` must be in canonical form, as ReadHeaders stores them. The
// first of several wins. The view points into the part and ends with it.
std::string_view MultipartPart::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

std::string MultipartPart::FormName() const {
  MediaType d;
  std::string err;
  // A part without the header gives an empty text, which ParseMediaType refuses, so the name comes
  // out empty.
  if (!ParseMediaType(Header("Content-Disposition"), d, err) || d.type != "form-data") return {};
  auto it = d.params.find("name");
  return it == d.params.end() ? std::string() : it->second;
}

std::string MultipartPart::FileName() const {
  MediaType d;
  std::string err;
  // Unlike FormName this accepts any disposition type, so an "attachment" with a filename has a
  // file name too.
  if (!ParseMediaType(Header("Content-Disposition"), d, err)) return {};
  auto it = d.params.find("filename");
  return it == d.params.end() ? std::string() : it->second;
}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), dash_boundary_("--" + std::string(boundary)) {}

// The line includes its "\n". False means that no "\n" was found, and `line` then holds the rest
// of the body, which may be empty.
bool MultipartReader::ReadLine(std::string_view& line) {
  line = {};
  if (pos_ >= body_.size()) return false;
  size_t nl = body_.find('\n', pos_);
  size_t end = nl == std::string_view::npos ? body_.size() : nl + 1;
  line = body_.substr(pos_, end - pos_);
  pos_ = end;
  return nl != std::string_view::npos;
}

// Changes state: a first delimiter that ends in a bare "\n" sets the line end for the whole body.
// Next must therefore call it before it raises `parts_read_`.
bool MultipartReader::IsDelimiter(std::string_view line) {
  if (line.substr(0, dash_boundary_.size()) != dash_boundary_) return false;
  std::string_view rest = line.substr(dash_boundary_.size());
  while (!rest.empty() && Lwsp(rest.front())) rest.remove_prefix(1);
  // The first delimiter line decides whether lines end in "\n" alone.
  if (parts_read_ == 0 && rest == "\n") nl_ = "\n";
  // With boundary "XX", "--XX \r\n" passes, while "--XXY\r\n" leaves a 'Y' and does not.
  return rest == nl_;
}

bool MultipartReader::IsFinal(std::string_view line) const {
  std::string final_boundary = dash_boundary_ + "--";
  if (line.substr(0, final_boundary.size()) != final_boundary) return false;
  std::string_view rest = line.substr(final_boundary.size());
  while (!rest.empty() && Lwsp(rest.front())) rest.remove_prefix(1);
  // Empty is allowed because the last line of a body often has no line end.
  return rest.empty() || rest == nl_;
}

bool MultipartReader::ReadHeaders(MultipartPart& part, std::string& error) {
  for (;;) {
    std::string_view line;
    bool complete = ReadLine(line);
    if (!complete) {
      error = "multipart: the body ends inside a part's header";
      return false;
    }
    // A complete line has at least its "\n", so the size is never 0 here.
    std::string_view text = line.substr(0, line.size() - 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // The blank line ends the headers and leaves the read position at the first byte of the
    // content. A part without headers is valid.
    if (text.empty()) return true;
    if (Lwsp(text.front())) {
      // A continuation line folds into the header before it.
      if (part.headers.empty()) {
        error = "multipart: malformed first header line of a part: " + std::string(text);
        return false;
      }
      part.headers.back().second.push_back(' ');
      part.headers.back().second.append(TrimSpace(text));
      continue;
    }
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      error = "multipart: malformed header line of a part: " + std::string(text);
      return false;
    }
    std::string_view key = text.substr(0, colon);
    for (char c : key) {
      if (!TokenChar(c)) {
        error = "multipart: invalid header name in a part: " + std::string(key);
        return false;
      }
    }
    // Header and DecodeContent look names up by exact text, so the canonical form stored here is
    // what makes them find a name sent in another case.
    part.headers.emplace_back(CanonicalHeaderName(key), std::string(TrimSpace(text.substr(colon + 1))));
  }
}

void MultipartReader::ReadContent(MultipartPart& part) {
  // The line end before a boundary belongs to the boundary. In "abc\r\n--XX" the content is "abc".
  const std::string nl_dash = nl_ + dash_boundary_;
  size_t start = pos_;
  // At the very start of the content the boundary may follow at once.
  auto ends_after = [&](size_t after) {
    if (after >= body_.size()) return true;
    char c = body_[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && after + 1 < body_.size() && body_[after + 1] == '-';
  };
  if (body_.compare(start, dash_boundary_.size(), dash_boundary_) == 0 && ends_after(start + dash_boundary_.size())) {
    // The position stays on the boundary itself, so Next meets it as its next line.
    part.content = body_.substr(start, 0);
    return;
  }
  for (size_t at = body_.find(nl_dash, start); at != std::string_view::npos; at = body_.find(nl_dash, at + 1)) {
    if (ends_after(at + nl_dash.size())) {
      part.content = body_.substr(start, at - start);
      // Stops at the line end and not behind it, so Next first reads a line that is just `nl_` and
      // then the boundary.
      pos_ = at;
      return;
    }
  }
  // A body that was cut short still yields its last part, with the problem noted on the part; Next
  // returns true for it.
  part.content = body_.substr(start);
  part.content_error = "the part has no closing boundary";
  pos_ = body_.size();
}

void MultipartReader::DecodeContent(MultipartPart& part) {
  auto it = part.headers.begin();
  while (it != part.headers.end() && it->first != "Content-Transfer-Encoding") ++it;
  if (it == part.headers.end() || !settings::EqualsIgnoreCase(it->second, "quoted-printable")) return;
  // Decoded, the part no longer carries the encoding it was sent in.
  part.headers.erase(it);
  std::string err;
  part.decoded.emplace();
  // The decoding must stand on the left, so that it runs even when an error is already noted. The
  // earlier error is kept. `content` remains as sent, and `decoded` holds what could be read.
  if (!DecodeQuotedPrintable(part.content, *part.decoded, err) && part.content_error.empty()) {
    part.content_error = err;
  }
}

// False with an empty `error` is the regular end at the final boundary; false with a text is a
// failure. A body that has just the final boundary gives no parts and no error.
bool MultipartReader::Next(MultipartPart& part, std::string& error) {
  part = MultipartPart{};
  error.clear();
  if (dash_boundary_ == "--") {
    error = "multipart: boundary is empty";
    return false;
  }
  bool expect_new_part = false;
  for (;;) {
    std::string_view line;
    bool complete = ReadLine(line);
    if (!complete) {
      // Covers a final boundary without a line end; the one with a line end is met further down.
      if (IsFinal(line) && !line.empty()) return false;
      error = "multipart: the body has no boundary line";
      return false;
    }
    if (IsDelimiter(line)) {
      ++parts_read_;
      if (!ReadHeaders(part, error)) return false;
      ReadContent(part);
      DecodeContent(part);
      return true;
    }
    if (IsFinal(line)) return false;
    if (expect_new_part) {
      error = "multipart: expected a part after the boundary, got line \"" + std::string(line) + "\"";
      return false;
    }
    if (parts_read_ == 0) continue;  // the preamble
    // This is the line end that ReadContent left in front of the boundary. After it a boundary has
    // to come, and a second blank line is an error.
    if (line == nl_) {
      expect_new_part = true;
      continue;
    }
    error = "multipart: unexpected line between parts: \"" + std::string(line) + "\"";
    return false;
  }
}

}  // namespace dorrik
