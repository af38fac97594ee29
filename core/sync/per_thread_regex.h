#pragma once

// PerThreadRegex: a compiled pattern that every record thread searches at
// once, each through a copy of its own.
//
// One re2::RE2 is safe to search from many threads, but every search of
// its DFA takes a reader lock on the object's state cache, so all threads
// write that lock's cache line: eight workers matching one URL filter spent
// a fifth of their time in pthread_rwlock_rdlock/unlock. Here the pattern
// is compiled once when the policy is applied (that copy is the one that
// reports errors and the one Shared() gives), and each thread compiles its
// own copy, with the same options, on its first search.
//
// Memory: a copy per thread that searched, each with its own DFA cache
// bounded by the options' max_mem. A thread drops the copies of released
// patterns the next time it meets a pattern it has no copy of, so each
// thread holds at most the patterns in force plus those of one earlier
// policy.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace dorrik {

class PerThreadRegex {
 public:
  // The compiled pattern, or null with the reason in `*error`.
  static std::shared_ptr<const PerThreadRegex> Compile(std::string_view pattern, const re2::RE2::Options& options,
                                                       std::string* error);

  PerThreadRegex(const PerThreadRegex&) = delete;
  PerThreadRegex& operator=(const PerThreadRegex&) = delete;

  // The calling thread's copy; valid while this object lives, on this
  // thread only.
  const re2::RE2& ForThisThread() const;
  // The copy compiled at load, for its pattern text and options.
  const re2::RE2& Shared() const { return *shared_; }

 private:
  struct Private {};

 public:
  PerThreadRegex(Private, std::shared_ptr<const re2::RE2> compiled, uint64_t id)
      : shared_(std::move(compiled)), id_(id) {}

 private:
  // Never null. Threads' caches watch it through a weak reference to
  // learn when this object is gone.
  std::shared_ptr<const re2::RE2> shared_;
  uint64_t id_;  // unique for the life of the process
};

}  // namespace dorrik
