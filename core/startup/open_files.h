// The process's limit of open files.
//
// Every listener connection, upload connection and log file takes a
// descriptor; the common soft limit of 1024 lets a few hundred idle
// clients stop every listener and the uploads. The start-up raises the
// soft limit to the hard one, which an operator sets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace dorrik {

// Raises the soft RLIMIT_NOFILE to the hard limit. Answers an error text
// when the limits cannot be read or set; the limit then stays.
std::optional<std::string> RaiseOpenFilesLimit();

// The soft RLIMIT_NOFILE in force; none when it cannot be read or is
// unlimited.
std::optional<size_t> OpenFilesLimit();

}  // namespace dorrik
