/*
 * Splits comma-separated text in one forward pass over a string view. Next skips blank lines, then
 * fills the caller's vector field by field until a line feed or the end of the text. Fail stores a
 * message, and that message makes later Next calls return false at once. ValidateCsv drains a
 * reader only to learn its error.
 */
#include "core/csv/csv_reader.h"

namespace dorrik {

bool CsvReader::Fail(size_t column, std::string_view what) {
  error_ = "parse error on line " + std::to_string(line_) + ", column " + std::to_string(column) + ": " +
           std::string(what);
  pos_ = text_.size();
  return false;
}

bool CsvReader::Next(std::vector<std::string>& fields) {
  if (!error_.empty()) return false;
  // Skip empty lines.
  while (pos_ < text_.size()) {
    if (text_[pos_] == '\n') {
      ++pos_;
      ++line_;
    } else if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
      pos_ += 2;
      ++line_;
    } else {
      break;
    }
  }
  if (pos_ >= text_.size()) return false;
  // A quoted field may move line_ on, so the number of the record's first line is saved here.
  record_line_ = line_;
  size_t used = 0;
  size_t line_start = pos_;
  auto field = [&]() -> std::string& {
    // Strings left from the previous record are reused with their buffers; `used` counts the
    // fields of this one.
    if (used == fields.size()) fields.emplace_back();
    std::string& f = fields[used++];
    f.clear();
    return f;
  };
  for (;;) {
    std::string& f = field();
    if (pos_ < text_.size() && text_[pos_] == '"') {
      ++pos_;
      for (;;) {
        const size_t q = text_.find('"', pos_);
        if (q == std::string_view::npos) return Fail(pos_ - line_start + 1, "extraneous or missing \" in quoted-field");
        std::string_view piece = text_.substr(pos_, q - pos_);
        for (char c : piece) {
          if (c == '\n') {
            ++line_;
          }
        }
        f.append(piece);
        pos_ = q + 1;
        if (pos_ < text_.size() && text_[pos_] == '"') {  // "" stands for one quote
          f.push_back('"');
          ++pos_;
          continue;
        }
        break;
      }
      if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n' &&
          !(text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n')) {
        return Fail(pos_ - line_start + 1, "extraneous or missing \" in quoted-field");
      }
    } else {
      const size_t end = text_.find_first_of(",\n", pos_);
      std::string_view raw = text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
      // In "b,\r\n" the last piece is just "\r", and dropping it leaves an empty field. A "\r"
      // with no line feed after it stays in the field.
      if (end != std::string_view::npos && text_[end] == '\n' && !raw.empty() && raw.back() == '\r') {
        raw.remove_suffix(1);
      }
      if (const size_t q = raw.find('"'); q != std::string_view::npos) {
        return Fail(pos_ - line_start + q + 1, "bare \" in non-quoted-field");
      }
      f.assign(raw);
      pos_ = end == std::string_view::npos ? text_.size() : end;
    }
    if (pos_ >= text_.size()) break;
    if (text_[pos_] == ',') {
      // The loop goes round even when the text ends here, so "a," gives two fields, the second
      // empty.
      ++pos_;
      continue;
    }
    // End of line.
    if (text_[pos_] == '\r') ++pos_;
    ++pos_;
    ++line_;
    break;
  }
  // Drops what a longer earlier record left behind.
  fields.resize(used);
  return true;
}

std::string ValidateCsv(std::string_view text) {
  CsvReader r(text);
  std::vector<std::string> fields;
  while (r.Next(fields)) {
  }
  return r.error();
}

}  // namespace dorrik
