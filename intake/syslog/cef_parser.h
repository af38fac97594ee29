// CEF syslog lines that carry an HTTP transaction under Gigamon's metadata
// keys ("GigamonMdata_http_method", "GigamonMdata_http_uri_raw", ...), with
// the standard CEF keys for addresses and ports. Also the CEF pieces that
// the FortiWeb and F5 ASM parsers share: the syslog-header skip, the
// header pattern, the escapes and the extension reader.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "record/normalized_msg_info.h"

namespace dorrik::syslog {

// The text from the first "CEF:" that lies wholly within the first 200
// bytes to the end. Without one, counts CEFStringNotFound and answers
// nothing, with "no CEF message found in syslog: <text>" (the text
// masked) in `error`.
std::optional<std::string_view> extractCEFFromSyslog(std::string_view text, std::string* error = nullptr);

// Matches "CEF:version|vendor|product|version|signature|name|severity|ext"
// over the whole text (no line end inside) and answers the extension.
std::optional<std::string_view> MatchCEFExtension(std::string_view text);

// Undoes the CEF escapes: "\\" then "\=", "\|", "\n" and "\r", each
// replacement over the whole text after the one before, so an escaped
// backslash followed by "n" ends as a line feed.
std::string unescapeCEF(std::string_view text);
std::string unescapeCEFBytes(std::string_view bytes);

// Calls `fn(key, raw_value)` with each key and its raw (still escaped)
// value, in order. A key is letters, digits, "_" and "." directly followed
// by "=", at the start of the extension or after a space; a value runs to
// the space before the next key, so values with blanks stay whole. Text
// before the first key is skipped. `fn` answers false to stop.
template <class Fn>
void ForEachCEFExtension(std::string_view ext, Fn&& fn);

// A CEF line as a log line may show it: the header through MaskText and
// each extension value through MaskHeaderValue under its key (cookies,
// tokens and credentials masked, URLs' user information and queries
// hidden); a text without an extension through MaskText whole.
std::string MaskCEFForLog(std::string_view text);

// One trimmed datagram to a record, or nullptr with "invalid CEF format:
// <text>" (the text masked) or "Empty URL" in `error`.
NormalizedMsgPtr parseCEFAndNormalize(std::string_view text, std::string* error);

namespace detail {
// Letters, digits, "_" and ".", by the byte's value.
inline constexpr auto kCEFKeyChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  return t;
}();
inline bool IsCEFKeyChar(char c) { return kCEFKeyChars[static_cast<unsigned char>(c)]; }
// The position of the "=" that ends a key starting at `p`, or npos.
inline size_t CEFKeyEnd(std::string_view ext, size_t p) {
  size_t q = p;
  while (q < ext.size() && IsCEFKeyChar(ext[q])) ++q;
  return q > p && q < ext.size() && ext[q] == '=' ? q : std::string_view::npos;
}
// The start of the run of key characters that ends before `q` (0 when it
// starts the text). It is walked four bytes at a time while all four are
// key characters, then byte by byte; a key's run ends at the latest at
// the "=" of the key before.
inline size_t CEFKeyStart(std::string_view ext, size_t q) {
  size_t r = q;
  while (r >= 4 && (IsCEFKeyChar(ext[r - 1]) & IsCEFKeyChar(ext[r - 2]) & IsCEFKeyChar(ext[r - 3]) &
                    IsCEFKeyChar(ext[r - 4])))
    r -= 4;
  while (r > 0 && IsCEFKeyChar(ext[r - 1])) --r;
  return r;
}
}  // namespace detail

template <class Fn>
void ForEachCEFExtension(std::string_view ext, Fn&& fn) {
  constexpr size_t npos = std::string_view::npos;
  size_t start = 0;
  size_t eq = detail::CEFKeyEnd(ext, 0);
  while (eq == npos) {
    size_t sp = ext.find(' ', start);
    if (sp == npos) return;
    start = sp + 1;
    eq = detail::CEFKeyEnd(ext, start);
  }
  for (;;) {
    // The next key is the first "=" after this one that key characters
    // lead up to from a space; values hold far fewer "=" than blanks.
    size_t next = npos, next_eq = npos;
    for (size_t q = ext.find('=', eq + 1); q != npos; q = ext.find('=', q + 1)) {
      const size_t r = detail::CEFKeyStart(ext, q);
      if (r < q && r > eq + 1 && ext[r - 1] == ' ') {
        next = r;
        next_eq = q;
        break;
      }
    }
    size_t value_end = next == npos ? ext.size() : next - 1;
    if (!fn(ext.substr(start, eq - start), ext.substr(eq + 1, value_end - eq - 1))) return;
    if (next == npos) return;
    start = next;
    eq = next_eq;
  }
}

}  // namespace dorrik::syslog
