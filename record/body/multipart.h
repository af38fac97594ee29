// MIME media types with parameters, and a reader of multipart bodies over a
// view of the body (no part is copied).
//
//   MediaType mt;
//   if (!ParseMediaType(content_type, mt, err)) ...
//   MultipartReader parts(body, mt.params["boundary"]);
//   MultipartPart part;
//   while (parts.Next(part, err)) { ... part.content ... }
//   // false with an empty err: the closing boundary was read
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorrik {

struct MediaType {
  std::string type;                           // lower case, e.g. "multipart/form-data"
  std::map<std::string, std::string> params;  // names lower case; values unquoted
};

// "type/subtype; name=value; name=\"quoted value\"". The RFC 2231 forms
// ("name*=UTF-8''%E2%82%AC", "name*0=a; name*1=b") give the parameter
// "name" its decoded value, over a plain "name" also sent. False with
// `error` on malformed text (a duplicate parameter with another value
// included).
bool ParseMediaType(std::string_view text, MediaType& out, std::string& error);

struct MultipartPart {
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names
  std::string_view content;  // as sent, a view into the body
  // The content decoded, for a part sent "quoted-printable" (that header is
  // then gone from `headers`).
  std::optional<std::string> decoded;
  // Set when the part's content does not end at a boundary or does not
  // decode: reading the content fails with this error.
  std::string content_error;

  // What the part holds: the decoded content, else the content as sent.
  std::string_view Data() const { return decoded ? std::string_view(*decoded) : content; }
  // The first value of a header, or empty.
  std::string_view Header(std::string_view canonical_name) const;
  // The "name" of a "form-data" Content-Disposition, else empty.
  std::string FormName() const;
  // The "filename" of the Content-Disposition, else empty.
  std::string FileName() const;
};

class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary);

  // The next part. False at the closing boundary (error empty) or on a
  // malformed body (error set).
  bool Next(MultipartPart& part, std::string& error);

 private:
  bool ReadLine(std::string_view& line);
  bool IsDelimiter(std::string_view line);
  bool IsFinal(std::string_view line) const;
  bool ReadHeaders(MultipartPart& part, std::string& error);
  void ReadContent(MultipartPart& part);
  void DecodeContent(MultipartPart& part);

  std::string_view body_;
  size_t pos_ = 0;
  std::string dash_boundary_;  // "--" + boundary
  std::string nl_ = "\r\n";
  size_t parts_read_ = 0;
};

}  // namespace dorrik
