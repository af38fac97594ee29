// Body content decoding: whether a body fits its declared coding, and its
// decompression (gzip with several members, zlib, Brotli).
//
// Every decoded body is bounded: decoding stops with an error once the
// output passes `limit` bytes, so a small compressed body cannot expand
// without end.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "record/normalized_msg_info.h"

namespace dorrik {

// False for a body of fewer than 2 bytes (counted), for a gzip body without
// 1F 8B or a deflate body not starting with 78 (counted), and for any
// coding but "gzip", "deflate" and "br" (not counted).
bool gzip_check_body_magic(const NormalizedMsgInfo* rec, std::string_view body, std::string_view coding);

enum class UnzipKind : int { Unsupported = 1, Chunked = 2, Gzip = 3, Deflate = 4, Brotli = 5 };

struct UnzipResult {
  std::string error;  // empty on success
  bool decoded = false;
  bool too_large = false;  // the decoded bytes passed the limit (`error` says so too)
  UnzipKind kind = UnzipKind::Unsupported;
};

// Decodes `body` by `coding` (compared exactly). Whenever a decoder ran,
// `body` holds what was decoded, also when it stopped on an error.
UnzipResult unzipBody(const NormalizedMsgInfo* rec, std::string_view coding, std::string& body, size_t limit);

// Gzip (every member) without holding the output: `sink` gets it piece by
// piece, at most `limit` bytes in all. Answers the error text (empty when
// the input was whole): the texts of unzipBody.
std::string GunzipEach(std::string_view in, size_t limit, const std::function<void(std::string_view)>& sink);

// Undoes HTTP/1.1 chunked transfer coding: hexadecimal chunk sizes (an
// extension after ';' and blanks before it ignored), every size line and
// every chunk's data ended by CRLF (a bare LF is not a line end), then the
// last chunk of size 0. What follows that (trailer fields, the closing
// empty line) is dropped unread: a body cut there lost no data and is whole.
// At most `limit` bytes come out. Nullopt for a malformed or cut body,
// with the reason in `error`: "invalid byte in chunk length", "unexpected
// EOF", "malformed chunked encoding" or "dechunked body exceeds its size
// limit". Logs nothing: each caller logs and counts in its own terms.
std::optional<std::string> DecodeChunked(std::string_view body, size_t limit, std::string* error);

// The bound for a body of one half: four times the policy's payload cap.
size_t DecodedBodyLimit(bool request);

}  // namespace dorrik
