// A reader of "multipart/form-data" request bodies (RFC 7578), for uploads
// to the command service.
//
//   MultipartLimits limits;
//   limits.max_part_bytes = 64u << 20;
//   std::string err;
//   auto form = ParseMultipartForm(rq.headers.Value("Content-Type"), rq.body, limits, &err);
//   if (!form) reply 400 with err;
//   const MultipartPart* file = form->File("file");   // null: no such file
//
// The parts are views into the body: the body must outlive the form. A
// body that breaks the syntax or a limit is refused whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/headers.h"

namespace dorrik::http {

struct MultipartLimits {
  size_t max_part_bytes = 64u << 20;  // the content of any one part
  size_t max_parts = 128;
  size_t max_part_header_bytes = 16u << 10;  // the header block of one part
};

struct MultipartPart {
  std::string name;                     // Content-Disposition "name"
  std::optional<std::string> filename;  // "filename" (as sent), when given
  Headers headers;                      // the part's own header fields
  std::string_view data;                // the content, a view into the body
};

struct MultipartForm {
  std::vector<MultipartPart> parts;  // in body order

  // The first part named `name` that carries a file name; null when none.
  const MultipartPart* File(std::string_view name) const;
  // The first part named `name` without a file name; null when none.
  const MultipartPart* Value(std::string_view name) const;
};

// The boundary of a "multipart/form-data" content type; empty (and `error`
// set) for another type or a missing or malformed boundary.
std::string MultipartBoundary(std::string_view content_type, std::string* error);

// Reads the whole body. Nothing, with `error` set, when the content type is
// not multipart/form-data, the body breaks the syntax (no closing
// delimiter, a part without a header end or a Content-Disposition), or a
// limit is passed.
std::optional<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body,
                                                const MultipartLimits& limits, std::string* error);

}  // namespace dorrik::http
