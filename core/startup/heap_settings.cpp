#include "core/startup/heap_settings.h"

#include <malloc.h>
#include <stdlib.h>

#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DORRIK_GLIBC_HEAP 0
#else
#define DORRIK_GLIBC_HEAP 1
#endif

namespace dorrik {
namespace {

// Whether the operator set this mark in the environment glibc reads.
bool SetByOperator(std::string_view tunable, const char* variable) {
  if (getenv(variable) != nullptr) return true;
  const char* t = getenv("GLIBC_TUNABLES");
  return t != nullptr && std::string_view(t).find(tunable) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> ConfigureHeap() {
  if (!DORRIK_GLIBC_HEAP) return std::nullopt;
  std::string failed;
  auto set = [&](int param, int value, std::string_view tunable, const char* variable, const char* name) {
    if (SetByOperator(tunable, variable)) return;
    if (mallopt(param, value) == 1) return;
    failed += failed.empty() ? "" : ", ";
    failed += name;
  };
  // Either one alone turns glibc's moving marks off, so both are set.
  set(M_MMAP_THRESHOLD, kHeapMmapThreshold, "glibc.malloc.mmap_threshold", "MALLOC_MMAP_THRESHOLD_",
      "M_MMAP_THRESHOLD");
  set(M_TRIM_THRESHOLD, kHeapTrimThreshold, "glibc.malloc.trim_threshold", "MALLOC_TRIM_THRESHOLD_",
      "M_TRIM_THRESHOLD");
  if (failed.empty()) return std::nullopt;
  return "mallopt refused " + failed;
}

}  // namespace dorrik
