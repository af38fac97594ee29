// Data files of the file-based operators (pmFromFile, ipMatchFromFile).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brackwin/internal/operators/operator.h"

namespace brackwin::operators {

// Reads a data file. An absolute path is read as it is; a relative one is
// looked up in each directory of `dirs` in order, moving on only while the
// file is missing: any other error (permissions, a directory) stops the
// search. `resolved` receives the path that was read (or last tried).
FileReader::Result LoadFromFile(const std::string& path, const std::vector<std::string>& dirs,
                                const FileReader& root, std::string* resolved = nullptr);

// One kept line of a data file, with its 1-based line number.
struct DataLine {
  std::string_view text;
  size_t number;
};

// Longest line a data file may hold; a longer one is a load error.
inline constexpr size_t kMaxDataLine = 64 * 1024 - 1;

// Splits data-file bytes into trimmed lines, dropping empty lines and
// "#" comments. A line longer than kMaxDataLine fails the whole read with
// "<name>:<line>: line longer than 65535 bytes". The views point into `data`.
bool ReadDataLines(std::string_view data, std::string_view name, std::vector<DataLine>* lines,
                   std::string* error);

// Joins a directory and a relative path and cleans the result lexically
// ("a/./b/../c" -> "a/c").
std::string JoinClean(std::string_view dir, std::string_view path);

}  // namespace brackwin::operators
