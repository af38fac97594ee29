#include "record/body/multipart.h"

#include "record/normalize/canonical.h"

namespace dorrik {
namespace {

bool TSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}
bool TokenChar(char c) { return c > 0x20 && c < 0x7f && !TSpecial(c); }
bool Lwsp(char c) { return c == ' ' || c == '\t'; }
bool SpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && SpaceChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && SpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && TSpecial(s[i + 1])) {
      value.push_back(s[++i]);
    } else if (c == '\r' || c == '\n') {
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

}  // namespace

bool ParseMediaType(std::string_view text, MediaType& out, std::string& error) {
  out = MediaType{};
  size_t semi = text.find(';');
  std::string_view base = text.substr(0, semi);
  out.type = Lower(TrimSpace(base));
  {
    std::string_view s = out.type;
    std::string_view typ = ConsumeToken(s);
    if (typ.empty()) {
      error = "mime: no media type";
      return false;
    }
    if (!s.empty()) {
      if (s[0] != '/') {
        error = "mime: expected slash after first token";
        return false;
      }
      s.remove_prefix(1);
      if (ConsumeToken(s).empty()) {
        error = "mime: expected token after slash";
        return false;
      }
      if (!s.empty()) {
        error = "mime: unexpected content after media subtype";
        return false;
      }
    }
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  std::string value;
  for (;;) {
    SkipSpaces(rest);
    if (rest.empty()) break;
    std::string_view s = rest;
    bool ok = false;
    std::string key;
    if (s[0] == ';') {
      s.remove_prefix(1);
      SkipSpaces(s);
      key = Lower(ConsumeToken(s));
      SkipSpaces(s);
      if (!key.empty() && !s.empty() && s[0] == '=') {
        s.remove_prefix(1);
        SkipSpaces(s);
        ok = ConsumeValue(s, value);
      }
    }
    if (!ok) {
      if (TrimSpace(rest) == ";") break;  // a trailing semicolon
      error = "mime: invalid media parameter";
      return false;
    }
    auto [it, inserted] = out.params.emplace(key, value);
    if (!inserted && it->second != value) {
      error = "mime: duplicate parameter name";
      return false;
    }
    rest = s;
  }
  return true;
}

std::string_view MultipartPart::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

std::string MultipartPart::FormName() const {
  MediaType d;
  std::string err;
  if (!ParseMediaType(Header("Content-Disposition"), d, err) || d.type != "form-data") return {};
  auto it = d.params.find("name");
  return it == d.params.end() ? std::string() : it->second;
}

std::string MultipartPart::FileName() const {
  MediaType d;
  std::string err;
  if (!ParseMediaType(Header("Content-Disposition"), d, err)) return {};
  auto it = d.params.find("filename");
  return it == d.params.end() ? std::string() : it->second;
}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), dash_boundary_("--" + std::string(boundary)) {}

bool MultipartReader::ReadLine(std::string_view& line) {
  line = {};
  if (pos_ >= body_.size()) return false;
  size_t nl = body_.find('\n', pos_);
  size_t end = nl == std::string_view::npos ? body_.size() : nl + 1;
  line = body_.substr(pos_, end - pos_);
  pos_ = end;
  return nl != std::string_view::npos;
}

bool MultipartReader::IsDelimiter(std::string_view line) {
  if (line.substr(0, dash_boundary_.size()) != dash_boundary_) return false;
  std::string_view rest = line.substr(dash_boundary_.size());
  while (!rest.empty() && Lwsp(rest.front())) rest.remove_prefix(1);
  // The first delimiter line decides whether lines end in "\n" alone.
  if (parts_read_ == 0 && rest == "\n") nl_ = "\n";
  return rest == nl_;
}

bool MultipartReader::IsFinal(std::string_view line) const {
  std::string final_boundary = dash_boundary_ + "--";
  if (line.substr(0, final_boundary.size()) != final_boundary) return false;
  std::string_view rest = line.substr(final_boundary.size());
  while (!rest.empty() && Lwsp(rest.front())) rest.remove_prefix(1);
  return rest.empty() || rest == nl_;
}

bool MultipartReader::ReadHeaders(MultipartPart& part, std::string& error) {
  for (;;) {
    std::string_view line;
    bool complete = ReadLine(line);
    if (!complete) {
      error = "multipart: NextPart: unexpected EOF";
      return false;
    }
    std::string_view text = line.substr(0, line.size() - 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) return true;
    if (Lwsp(text.front())) {
      // A continuation line folds into the header before it.
      if (part.headers.empty()) {
        error = "multipart: NextPart: malformed MIME header initial line: " + std::string(text);
        return false;
      }
      part.headers.back().second.push_back(' ');
      part.headers.back().second.append(TrimSpace(text));
      continue;
    }
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      error = "multipart: NextPart: malformed MIME header line: " + std::string(text);
      return false;
    }
    std::string_view key = text.substr(0, colon);
    for (char c : key) {
      if (!TokenChar(c)) {
        error = "multipart: NextPart: malformed MIME header: invalid key " + std::string(key);
        return false;
      }
    }
    part.headers.emplace_back(CanonicalHeaderName(key), std::string(TrimSpace(text.substr(colon + 1))));
  }
}

void MultipartReader::ReadContent(MultipartPart& part) {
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
    part.content = body_.substr(start, 0);
    return;
  }
  for (size_t at = body_.find(nl_dash, start); at != std::string_view::npos; at = body_.find(nl_dash, at + 1)) {
    if (ends_after(at + nl_dash.size())) {
      part.content = body_.substr(start, at - start);
      pos_ = at;
      return;
    }
  }
  part.content = body_.substr(start);
  part.content_error = "unexpected EOF";
  pos_ = body_.size();
}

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
      if (IsFinal(line) && !line.empty()) return false;
      error = "multipart: NextPart: EOF";
      return false;
    }
    if (IsDelimiter(line)) {
      ++parts_read_;
      if (!ReadHeaders(part, error)) return false;
      ReadContent(part);
      return true;
    }
    if (IsFinal(line)) return false;
    if (expect_new_part) {
      error = "multipart: expecting a new Part; got line \"" + std::string(line) + "\"";
      return false;
    }
    if (parts_read_ == 0) continue;  // the preamble
    if (line == nl_) {
      expect_new_part = true;
      continue;
    }
    error = "multipart: unexpected line in Next(): \"" + std::string(line) + "\"";
    return false;
  }
}

}  // namespace dorrik
