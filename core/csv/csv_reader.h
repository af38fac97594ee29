// A reader of comma-separated text: fields may be quoted ("a, b" and
// "say ""hi""" are one field each, and a quoted field may span lines), a
// line may hold any number of fields, "\r\n" ends a line like "\n", and
// empty lines are skipped. A quote inside an unquoted field, or text after
// a closing quote, is an error.
//
//   CsvReader r(text);
//   std::vector<std::string> fields;
//   while (r.Next(fields)) { ... }
//   if (!r.error().empty()) { ... }
//
// Fields are reused between lines, so a large file costs one line's worth
// of memory besides its text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dorrik {

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next line's fields; false at the end of the text or at an error
  // (then error() says which).
  bool Next(std::vector<std::string>& fields);
  const std::string& error() const { return error_; }
  // The line number of the line Next last returned (1 for the first).
  size_t line() const { return record_line_; }

 private:
  bool Fail(size_t column, std::string_view what);

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t record_line_ = 0;
  std::string error_;
};

// Reads the whole text once and answers its error, or the empty text.
std::string ValidateCsv(std::string_view text);

}  // namespace dorrik
