/*
 * Drains a Reader into a string or a view, copying only when the reader cannot expose its bytes
 * directly.
 */
#include "brackwin/internal/bodyprocessors/reader.h"

#include <algorithm>
#include <cstring>

namespace brackwin::bodyprocessors {

std::string ReadAll(Reader& reader, std::string& out) {
  char chunk[16384];
  for (;;) {
    ReadResult r = reader.Read(chunk, sizeof chunk);
    // Appended before the error check, so bytes that arrive with a failure are kept.
    out.append(chunk, r.count);
    if (!r.error.empty()) return r.error;
    if (r.eof) return {};
  }
}

std::string ReadView(Reader& reader, std::string& storage, std::string_view* out) {
  if (reader.View(out)) return {};
  std::string err = ReadAll(reader, storage);
  *out = storage;
  return err;
}

ReadResult StringReader::Read(char* dst, size_t size) {
  size_t n = std::min(size, data_.size());
  if (n > 0) std::memcpy(dst, data_.data(), n);
  data_.remove_prefix(n);
  // The end is reported along with the last bytes, sparing ReadAll another call.
  return {n, data_.empty(), {}};
}

}  // namespace brackwin::bodyprocessors
