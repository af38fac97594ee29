/*
 * Splits a multipart/form-data body into its parts. The boundary is taken from the Content-Type
 * first; one position then moves forward through the body, from delimiter line to part header to
 * content to the next delimiter, until the close delimiter ends the form. The same parameter
 * parser reads the Content-Type and the Content-Disposition of a part. The first thing found
 * malformed or over a limit ends the parse with a message in `error`, and the parts read so far
 * are dropped.
 */
#include "core/http/multipart.h"

#include "core/settings/parse.h"

namespace dorrik::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header value of the form `type; key=value; key="quoted"`: the part
// before the first ";" and the parameters with lower-cased keys. False for
// an unterminated quote or a parameter without "=".
bool ParseParams(std::string_view v, std::string* first, std::vector<std::pair<std::string, std::string>>* params) {
  size_t semi = v.find(';');
  *first = std::string(Trim(v.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    // Reached after a trailing ";" or a run of them, which is no error.
    if (i >= v.size()) break;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string key = settings::ToLower(Trim(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        // A backslash makes the next character literal, so an escaped quote does not close the
        // value. A ";" inside the quotes is content too, which is why this branch does not search
        // for one.
        if (c == '\\' && i < v.size()) {
          value.push_back(v[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return false;
    } else {
      size_t end = v.find(';', i);
      // An unquoted value runs to the next ";" and loses the blanks around it. `i` is left on that
      // ";", and the skip at the top of the loop passes it.
      value = std::string(Trim(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end == std::string_view::npos ? v.size() : end;
    }
    if (key.empty()) return false;
    params->emplace_back(std::move(key), std::move(value));
  }
  return true;
}

// `key` must be in lower case, as ParseParams stores the keys. The first of several equal keys
// wins, and the pointer holds only while `params` is unchanged.
const std::string* Param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view key) {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

// The header block of one part (without its closing empty line).
bool ParsePartHeaders(std::string_view block, Headers* out, std::string* error) {
  while (!block.empty()) {
    size_t eol = block.find(kCrlf);
    std::string_view line = block.substr(0, eol);
    // The last line has no line end of its own, because the caller cuts the block before the empty
    // line; npos therefore means the block is used up.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      *error = "multipart: malformed part header";
      return false;
    }
    out->Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return true;
}

// The next delimiter line at or after `from`: the delimiter followed by
// "--" or by padding and a line end. Other runs that begin like it are
// content (a boundary that is a prefix of a longer word).
size_t FindDelimiter(std::string_view body, std::string_view inner, size_t from) {
  for (;;) {
    size_t at = body.find(inner, from);
    if (at == std::string_view::npos) return at;
    std::string_view after = body.substr(at + inner.size());
    size_t i = 0;
    while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
    // With the boundary "ab", a content line "--abc" is passed over, while "--ab--" and "--ab"
    // with blanks before its line end both match.
    if (after.substr(0, 2) == "--" || after.substr(i, 2) == kCrlf) return at;
    from = at + 1;
  }
}

}  // namespace

// A filename parameter, even an empty one, is what makes a part a file. The pointer leads into
// `parts`, so it is good only while they are unchanged.
const MultipartPart* MultipartForm::File(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name && p.filename) return &p;
  return nullptr;
}

// File parts of the same name are passed over; among plain fields the first in body order is
// returned.
const MultipartPart* MultipartForm::Value(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name && !p.filename) return &p;
  return nullptr;
}

// An empty result means failure and nothing else, since an empty boundary is refused as well;
// `error` is written only then.
std::string MultipartBoundary(std::string_view content_type, std::string* error) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseParams(content_type, &type, &params)) {
    *error = "multipart: the Content-Type has a malformed parameter";
    return {};
  }
  if (!EqualsIgnoreCase(type, "multipart/form-data")) {
    *error = "multipart: the Content-Type is not multipart/form-data";
    return {};
  }
  const std::string* b = Param(params, "boundary");
  if (b == nullptr || b->empty()) {
    *error = "multipart: the Content-Type names no boundary";
    return {};
  }
  if (b->size() > 70) {
    *error = "multipart: boundary is longer than 70 characters";
    return {};
  }
  return *b;
}

std::optional<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body,
                                                const MultipartLimits& limits, std::string* error) {
  const std::string boundary = MultipartBoundary(content_type, error);
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + boundary;
  // Every delimiter after the first starts on a line of its own.
  const std::string inner = "\r\n" + delimiter;

  // The first delimiter: at the very start, or after a preamble line.
  size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    // Text before the first delimiter is skipped without being looked at.
    size_t at = body.find(inner);
    if (at == std::string_view::npos) {
      *error = "multipart: the body has no opening boundary";
      return std::nullopt;
    }
    pos = at + inner.size();
  }

  MultipartForm form;
  for (;;) {
    std::string_view rest = body.substr(pos);
    // Anything after the close delimiter is ignored. The test comes before the part limit, so a
    // form of exactly `max_parts` parts passes.
    if (rest.substr(0, 2) == "--") return form;  // the close delimiter
    // Transport padding, then the end of the delimiter line.
    size_t skip = 0;
    while (skip < rest.size() && (rest[skip] == ' ' || rest[skip] == '\t')) ++skip;
    // Only the first delimiter can fail here: FindDelimiter has already checked what follows the
    // later ones.
    if (rest.substr(skip, 2) != kCrlf) {
      *error = "multipart: malformed boundary line";
      return std::nullopt;
    }
    pos += skip + 2;
    if (form.parts.size() >= limits.max_parts) {
      *error = "multipart: too many parts";
      return std::nullopt;
    }

    MultipartPart part;
    rest = body.substr(pos);
    size_t header_end;
    std::string_view block;
    if (rest.substr(0, 2) == kCrlf) {
      // The empty block passes ParsePartHeaders, and the part is then refused for want of a
      // Content-Disposition.
      header_end = 2;  // no header fields at all
    } else {
      // The 4 extra bytes leave room for the closing empty line, so a block of exactly
      // `max_part_header_bytes` still fits, and the search stops there however long the body is.
      size_t at = rest.substr(0, limits.max_part_header_bytes + 4).find("\r\n\r\n");
      if (at == std::string_view::npos) {
        *error = rest.size() > limits.max_part_header_bytes ? "multipart: part header too large"
                                                             : "multipart: the body ends inside a part's header";
        return std::nullopt;
      }
      block = rest.substr(0, at);
      header_end = at + 4;
    }
    if (!ParsePartHeaders(block, &part.headers, error)) return std::nullopt;
    auto cd = part.headers.Get("Content-Disposition");
    std::string disposition;
    std::vector<std::pair<std::string, std::string>> params;
    if (!cd || !ParseParams(*cd, &disposition, &params) || !EqualsIgnoreCase(disposition, "form-data")) {
      *error = "multipart: part without a form-data Content-Disposition";
      return std::nullopt;
    }
    // A part without a name is not an error; its `name` stays as constructed.
    if (const std::string* n = Param(params, "name")) part.name = *n;
    if (const std::string* f = Param(params, "filename")) part.filename = *f;
    pos += header_end;

    // `inner` begins with the line end that closes the content, so those two bytes do not count as
    // data. For an empty part `end` equals `pos`.
    size_t end = FindDelimiter(body, inner, pos);
    if (end == std::string_view::npos) {
      *error = "multipart: the body ends before the closing boundary";
      return std::nullopt;
    }
    if (end - pos > limits.max_part_bytes) {
      *error = "multipart: part \"" + part.name + "\" is larger than " + std::to_string(limits.max_part_bytes) +
               " bytes";
      return std::nullopt;
    }
    part.data = body.substr(pos, end - pos);
    form.parts.push_back(std::move(part));
    // Back to the state the loop starts from: just behind the delimiter's text, before its "--" or
    // its padding and line end.
    pos = end + inner.size();
  }
}

}  // namespace dorrik::http
