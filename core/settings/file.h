// Reading a whole configuration file, with the reason when it fails.
#pragma once

#include <string>

namespace dorrik::settings {

// Reads the whole file at `path` into `out`. On failure `err` is set to what
// failed, the path and the system's reason ("cannot open /x: No such file or
// directory") and false is returned.
bool ReadWholeFile(const std::string& path, std::string& out, std::string& err);

}  // namespace dorrik::settings
