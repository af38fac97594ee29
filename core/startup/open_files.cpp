/*
 * Works on the kernel's own RLIMIT_NOFILE and keeps no copy, so OpenFilesLimit sees what
 * RaiseOpenFilesLimit has set.
 */
#include "core/startup/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "core/log/log.h"

namespace dorrik {

std::optional<std::string> RaiseOpenFilesLimit() {
  struct rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return std::string("getrlimit: ") + std::strerror(errno);
  if (r.rlim_cur == r.rlim_max) return std::nullopt;
  const rlim_t before = r.rlim_cur;
  // A process needs no privilege to raise its soft limit up to the hard one.
  r.rlim_cur = r.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) return std::string("setrlimit: ") + std::strerror(errno);
  LInfo(nullptr, "MAIN: open files limit raised from ", static_cast<unsigned long long>(before), " to ",
        static_cast<unsigned long long>(r.rlim_cur));
  return std::nullopt;
}

std::optional<size_t> OpenFilesLimit() {
  struct rlimit r;
  // RLIM_INFINITY is a marker and not a count, so it must not reach callers as a size.
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(r.rlim_cur);
}

}  // namespace dorrik
