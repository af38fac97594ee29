// libFuzzer target: DetectXSS must accept any bytes and answer the same way
// twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brackwin/internal/injection/injection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (brackwin::injection::DetectXSS(in) != brackwin::injection::DetectXSS(in)) std::abort();
  return 0;
}
