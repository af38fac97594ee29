// libFuzzer target: DetectSQLi must accept any bytes, stay within its
// fingerprint buffer and answer the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "brackwin/internal/injection/injection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  brackwin::injection::SQLiResult a = brackwin::injection::DetectSQLi(in);
  brackwin::injection::SQLiResult b = brackwin::injection::DetectSQLi(in);
  if (a.injection != b.injection || a.Fingerprint() != b.Fingerprint()) std::abort();
  if (a.fingerprint_len > sizeof a.fingerprint) std::abort();
  if (!a.injection && a.fingerprint_len != 0) std::abort();
  if (a.injection && a.fingerprint_len == 0) std::abort();
  if (std::memchr(a.fingerprint, 0, a.fingerprint_len) != nullptr) std::abort();
  return 0;
}
