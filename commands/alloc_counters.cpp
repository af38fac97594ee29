#include "commands/alloc_counters.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DORRIK_COUNT_ALLOCATIONS 0
#else
#define DORRIK_COUNT_ALLOCATIONS 1
#endif

namespace dorrik::commands {
namespace {

struct alignas(64) Slot {
  std::atomic<uint64_t> mallocs{0};
  std::atomic<uint64_t> frees{0};
  std::atomic<uint64_t> bytes{0};
};

constexpr unsigned kSlots = 256;
constexpr unsigned kShared = kSlots - 1;  // the slot of threads past the others

// Zero-initialized static storage: usable before any constructor runs, as
// the first allocations of the process come before them.
Slot g_slots[kSlots];
std::atomic<unsigned> g_next_slot{0};

// One more than the thread's slot index; 0 until its first allocation.
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_slot = 0;

inline void Add(std::atomic<uint64_t>& c, uint64_t n, bool own) {
  if (own)
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  else
    c.fetch_add(n, std::memory_order_relaxed);
}

inline unsigned SlotIndex() {
  unsigned s = t_slot;
  if (s == 0) {
    unsigned i = g_next_slot.fetch_add(1, std::memory_order_relaxed);
    s = (i < kShared ? i : kShared) + 1;
    t_slot = s;
  }
  return s - 1;
}

[[maybe_unused]] inline void CountMalloc(size_t n) {
  unsigned i = SlotIndex();
  bool own = i != kShared;
  Add(g_slots[i].mallocs, 1, own);
  Add(g_slots[i].bytes, n, own);
}

[[maybe_unused]] inline void CountFree() {
  unsigned i = SlotIndex();
  Add(g_slots[i].frees, 1, i != kShared);
}

}  // namespace

bool AllocCountingActive() { return DORRIK_COUNT_ALLOCATIONS != 0; }

AllocCounters ReadAllocCounters() {
  AllocCounters c;
  for (const Slot& s : g_slots) {
    c.Mallocs += s.mallocs.load(std::memory_order_relaxed);
    c.Frees += s.frees.load(std::memory_order_relaxed);
    c.TotalBytes += s.bytes.load(std::memory_order_relaxed);
  }
  return c;
}

}  // namespace dorrik::commands

#if DORRIK_COUNT_ALLOCATIONS

// glibc's own entry points; defining the public names below replaces them
// for the whole process (glibc supports replacing malloc this way).
extern "C" {
void* __libc_malloc(size_t) noexcept;
void __libc_free(void*) noexcept;
void* __libc_calloc(size_t, size_t) noexcept;
void* __libc_realloc(void*, size_t) noexcept;
void* __libc_memalign(size_t, size_t) noexcept;
void* __libc_valloc(size_t) noexcept;
void* __libc_pvalloc(size_t) noexcept;
}

namespace {
using dorrik::commands::CountFree;
using dorrik::commands::CountMalloc;

inline void* Counted(void* p, size_t n) {
  if (p) CountMalloc(n);
  return p;
}
}  // namespace

extern "C" {

void* malloc(size_t n) noexcept { return Counted(__libc_malloc(n), n); }

void free(void* p) noexcept {
  if (p) CountFree();
  __libc_free(p);
}

void* calloc(size_t count, size_t size) noexcept {
  void* p = __libc_calloc(count, size);
  // __libc_calloc refuses an overflowing product, so it fits here.
  return Counted(p, count * size);
}

void* realloc(void* old, size_t n) noexcept {
  void* p = __libc_realloc(old, n);
  // Counted as the allocation of a new block and the free of the old one.
  if (old && (p || n == 0)) CountFree();
  return Counted(p, n);
}

void* reallocarray(void* old, size_t count, size_t size) noexcept {
  size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(old, n);
}

void* memalign(size_t alignment, size_t n) noexcept { return Counted(__libc_memalign(alignment, n), n); }

void* aligned_alloc(size_t alignment, size_t n) noexcept { return Counted(__libc_memalign(alignment, n), n); }

int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = Counted(p, n);
  return 0;
}

void* valloc(size_t n) noexcept { return Counted(__libc_valloc(n), n); }

void* pvalloc(size_t n) noexcept { return Counted(__libc_pvalloc(n), n); }

}  // extern "C"

#endif
