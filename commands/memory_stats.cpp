/*
 * Gathers the allocator's figures into one AllocSizeType, subtracts two such readings, and prints
 * them as JSON or text. Sizes are read from glibc and counts from the counting layer. One macro
 * list of the fields drives the subtraction and both printers, so they agree on names and order.
 */
#include "commands/memory_stats.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <string_view>

#include "commands/alloc_counters.h"

#include "core/json/writer.h"
#include "core/log/text.h"

// A new field of AllocSizeType must be added here as well; otherwise Difference leaves it at 0 and
// neither output shows it. The order here is the order printed.
#define DORRIK_ALLOC_FIELDS(X) \
  X(Alloc) X(TotalAlloc) X(Mallocs) X(Frees) X(HeapAlloc) X(HeapIdle) X(HeapInuse) X(HeapReleased) X(HeapObjects)

namespace dorrik::commands {

namespace {

// The heap's peak and current size in bytes from the "<system>" lines of the
// whole-process part of malloc_info (the last ones it prints).
bool HeapSystemBytes(uint64_t& max, uint64_t& current) {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  if (!f) return false;
  int rc = malloc_info(0, f);
  // The stream has to be closed before text and len are read, since open_memstream brings them up
  // to date only on a flush or close.
  fclose(f);
  std::string_view xml(text ? text : "", text ? len : 0);
  bool found_max = false, found_current = false;
  // Searches from the end to get the whole-process line and not that of a single arena. The 6
  // skips the characters of size=" so that strtoull starts at the first digit and stops at the
  // closing quote.
  auto last_size = [&](std::string_view tag, uint64_t& out) {
    size_t at = xml.rfind(tag);
    if (at == std::string_view::npos) return false;
    size_t v = xml.find("size=\"", at);
    if (v == std::string_view::npos) return false;
    out = std::strtoull(xml.data() + v + 6, nullptr, 10);
    return true;
  };
  if (rc == 0) {
    found_max = last_size("<system type=\"max\"", max);
    found_current = last_size("<system type=\"current\"", current);
  }
  // xml only points into this buffer, so it is freed after the last search.
  free(text);
  return found_max && found_current;
}

}  // namespace

AllocSizeType ReadAllocSize() {
  struct mallinfo2 mi = mallinfo2();
  AllocCounters counts = ReadAllocCounters();
  AllocSizeType a;
  a.HeapAlloc = mi.uordblks;
  a.Alloc = mi.uordblks + mi.hblkhd;
  a.TotalAlloc = counts.TotalBytes;
  a.Mallocs = counts.Mallocs;
  a.Frees = counts.Frees;
  // The guard keeps the unsigned subtraction from wrapping to a huge number when the frees read
  // are ahead of the allocations.
  a.HeapObjects = counts.Mallocs >= counts.Frees ? counts.Mallocs - counts.Frees : 0;
  a.HeapIdle = mi.fordblks;
  a.HeapInuse = mi.arena;
  uint64_t max = 0, current = 0;
  // With a peak of 10 MiB and 6 MiB now, this gives 4 MiB. If the figures cannot be read, the
  // field stays 0.
  if (HeapSystemBytes(max, current) && max >= current) a.HeapReleased = max - current;
  return a;
}

AllocSizeType Difference(const AllocSizeType& a, const AllocSizeType& b) {
  AllocSizeType d;
#define DORRIK_DIFF_(f) d.f = a.f - b.f;
  DORRIK_ALLOC_FIELDS(DORRIK_DIFF_)
#undef DORRIK_DIFF_
  return d;
}

std::string AllocSizeType::ToJson() const {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
#define DORRIK_JSON_(f) w.Member(#f, f);
  DORRIK_ALLOC_FIELDS(DORRIK_JSON_)
#undef DORRIK_JSON_
  w.EndObject();
  return out;
}

std::string AllocSizeType::ToText() const {
  std::string out = "{";
  bool first = true;
#define DORRIK_TEXT_(f)             \
  if (!first) out.push_back(' '); \
  first = false;                  \
  out.append(#f ":");             \
  text::AppendText(out, f);
  DORRIK_ALLOC_FIELDS(DORRIK_TEXT_)
#undef DORRIK_TEXT_
  out.push_back('}');
  return out;
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace dorrik::commands
