/*
 * Finds, reads and splits the data files that file-based operators load. LoadFromFile builds each
 * candidate path with JoinClean and reads it through the FileReader it is given, so a caller can
 * replace the disk; OSFileReader supplies the one that uses it. ReadDataLines then cuts the bytes
 * into lines without copying them, so the loaded data must outlive the lines. Failures travel as
 * error text, and not_found sets a missing file apart from the errors that end a search.
 */
#include "brackwin/internal/operators/data_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "brackwin/internal/operators/text_util.h"

namespace brackwin::operators {
namespace {

class OSReader final : public FileReader {
 public:
  Result ReadFile(const std::string& path) const override {
    Result r;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // ENOTDIR means that a part of the path is not a directory, so the file cannot exist there.
      // It counts as missing, and the search goes on to the next directory.
      r.not_found = (errno == ENOENT || errno == ENOTDIR);
      r.error = "open " + path + ": " + std::strerror(errno);
      return r;
    }
    // Opening a directory as a stream can succeed on some systems, so it is refused before the
    // open. not_found stays false, which ends the search.
    if (S_ISDIR(st.st_mode)) {
      r.error = "read " + path + ": is a directory";
      return r;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      r.error = "open " + path + ": " + std::strerror(errno);
      return r;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
      r.error = "read " + path + ": I/O error";
      return r;
    }
    r.data = std::move(buf).str();
    return r;
  }
};

}  // namespace

const FileReader& OSFileReader() {
  static const OSReader reader;
  return reader;
}

std::string JoinClean(std::string_view dir, std::string_view path) {
  std::string joined;
  joined.reserve(dir.size() + path.size() + 1);
  joined.append(dir);
  if (!joined.empty() && !path.empty()) joined.push_back('/');
  joined.append(path);
  const bool absolute = !joined.empty() && joined[0] == '/';
  // The parts are views into joined, which must not change until the output is built.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the name before it. With none left to remove, a relative path keeps it
      // ("../../a" stays as it is), while an absolute path drops it ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  // A relative path that cancels out, such as "a/..", names the current directory.
  if (out.empty()) out = ".";
  return out;
}

FileReader::Result LoadFromFile(const std::string& path, const std::vector<std::string>& dirs,
                                const FileReader& root, std::string* resolved) {
  if (!path.empty() && path[0] == '/') {
    if (resolved) *resolved = path;
    return root.ReadFile(path);
  }
  if (dirs.empty()) {
    FileReader::Result r;
    r.error = "empty dirs";
    return r;
  }
  FileReader::Result last;
  for (const auto& dir : dirs) {
    std::string full = JoinClean(dir, path);
    if (resolved) *resolved = full;
    last = root.ReadFile(full);
    if (last.error.empty()) return last;
    if (!last.not_found) return last;
  }
  return last;
}

bool ReadDataLines(std::string_view data, std::string_view name, std::vector<DataLine>* lines,
                   std::string* error) {
  size_t number = 0;
  while (!data.empty()) {
    ++number;
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    // The carriage return goes before the length check, so CRLF files have the same limit as LF
    // files. Other surrounding blanks still count towards it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxDataLine) {
      *error = std::string(name) + ":" + std::to_string(number) + ": line longer than " +
               std::to_string(kMaxDataLine) + " bytes";
      return false;
    }
    line = TrimSpace(line);
    // The test runs on the trimmed line, so an indented "#" starts a comment too, while a "#"
    // further along stays in the text.
    if (line.empty() || line[0] == '#') continue;
    lines->push_back({line, number});
  }
  return true;
}

}  // namespace brackwin::operators
