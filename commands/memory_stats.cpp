#include "commands/memory_stats.h"

#include <malloc.h>

#include "core/json/writer.h"
#include "core/log/text.h"

#define DORRIK_ALLOC_FIELDS(X) \
  X(Alloc) X(TotalAlloc) X(Mallocs) X(Frees) X(HeapAlloc) X(HeapIdle) X(HeapInuse) X(HeapReleased) X(HeapObjects)

namespace dorrik::commands {

AllocSizeType ReadAllocSize() {
  struct mallinfo2 mi = mallinfo2();
  AllocSizeType a;
  a.HeapAlloc = mi.uordblks;
  a.Alloc = mi.uordblks + mi.hblkhd;
  a.TotalAlloc = mi.arena + mi.hblkhd;
  a.HeapIdle = mi.fordblks;
  a.HeapInuse = mi.arena;
  a.HeapReleased = mi.keepcost;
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
