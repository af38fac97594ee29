// The detectors run on every inspected value: they must not touch the heap.
// Counts the allocations made on this thread while they run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "brackwin/internal/injection/injection.h"

namespace {
thread_local long allocations = 0;
}  // namespace

// Kept out of line: inlined into callers, free() on a pointer from operator
// new reads as a mismatch to the compiler.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brackwin::injection {
namespace {

TEST(InjectionDetectors, AllocateNothing) {
  std::string long_value(8192, 'a');
  long_value += "' or '1'='1 <img src=x onerror=alert(1)> \" onclick=\"x()";
  std::string_view values[] = {"1' or '1'='1",        "<script>alert(1)</script>",
                               "Conan O'Brien",       "\" onmouseover=\"alert(1)",
                               "select * from users", long_value};
  long before = allocations;
  bool any = false;
  for (std::string_view v : values) {
    any |= DetectSQLi(v).injection;
    any |= DetectXSS(v);
  }
  EXPECT_TRUE(any);
  EXPECT_EQ(allocations - before, 0);
}

}  // namespace
}  // namespace brackwin::injection
