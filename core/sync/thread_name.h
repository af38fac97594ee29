#pragma once

// Names the calling thread ("dk-io-3", "dk-logw-0"), so that top -H, perf
// and /proc/PID/task/*/comm tell the daemon's thread kinds apart. The kernel
// keeps at most 15 characters; a longer name is cut, never refused.
//
//   std::thread([i] { SetThreadName("dk-saas", i); Run(i); }).detach();

#include <pthread.h>

#include <cstdio>

namespace dorrik {

inline void SetThreadName(const char* kind) {
  char name[16];
  std::snprintf(name, sizeof name, "%s", kind);
  pthread_setname_np(pthread_self(), name);
}

inline void SetThreadName(const char* kind, long index) {
  char name[40];  // cut to the kernel's 15 below
  std::snprintf(name, sizeof name, "%.15s-%ld", kind, index);
  name[15] = '\0';
  pthread_setname_np(pthread_self(), name);
}

}  // namespace dorrik
