/*
 * Reads through raw POSIX calls in pieces of up to 64 KiB until a read returns zero, so no file
 * size is needed beforehand.
 */
#include "core/settings/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dorrik::settings {

bool ReadWholeFile(const std::string& path, std::string& out, std::string& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Cleared only once the open succeeds: a failed open leaves `out` untouched, a failed read
  // leaves the part read so far.
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reason is taken before close, which may change errno.
      err = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace dorrik::settings
