// multipart/form-data: fields into ARGS_POST, files into temporary files
// in the storage directory (the transaction deletes them when it closes,
// from FILES_TMPNAMES).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "brackwin/internal/bodyprocessors/bodyprocessors.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"

namespace brackwin::bodyprocessors {
namespace {

// "content-disposition" -> "Content-Disposition".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes one line (without its line end) off `s`; false at the end of input
// without a line end.
bool NextLine(std::string_view& s, std::string_view& line) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return false;
  line = s.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  s.remove_prefix(nl + 1);
  return true;
}

// What may follow a boundary on its line: "--", or blanks up to the line
// end or the end of the body.
bool DelimiterEnd(std::string_view rest) {
  if (rest.substr(0, 2) == "--") return true;
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  return i == rest.size() || rest[i] == '\n' || (rest[i] == '\r' && (i + 1 == rest.size() || rest[i + 1] == '\n'));
}

std::string WriteTempFile(const std::string& storage, std::string_view content, std::string& path) {
  std::string dir = storage;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  path = dir + "/brkmpXXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return "create temporary file in " + dir + ": " + std::strerror(errno);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return err;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

class Multipart final : public plugintypes::BodyProcessor {
 public:
  std::string ProcessRequest(Reader& body, brackwinwaf::TransactionVariables& vars,
                             const plugintypes::BodyProcessorOptions& options) override {
    MediaType mt;
    if (std::string err = ParseMediaType(options.Mime, mt); !err.empty()) return err;
    if (mt.type.rfind("multipart/", 0) != 0) return "not a multipart body";
    const std::string boundary = "--" + mt.Param("boundary");

    std::string storage;
    std::string_view s, lasting;
    if (body.LastingView(&s)) {
      lasting = s;
    } else if (std::string err = ReadView(body, storage, &s); !err.empty()) {
      return err;
    }

    // The preamble runs up to the first boundary line.
    for (std::string_view line;;) {
      if (!NextLine(s, line)) {
        if (TrimSpace(s) == boundary + "--") return {};
        return "multipart: NextPart: EOF";
      }
      if (TrimSpace(line) == boundary) break;
      if (TrimSpace(line) == boundary + "--") return {};
    }

    int64_t total = 0;
    const std::string delimiter = "\n" + boundary;
    for (;;) {
      // Part headers up to an empty line.
      std::vector<std::pair<std::string, std::string>> headers;
      for (std::string_view line;;) {
        if (!NextLine(s, line)) return "multipart: NextPart: unexpected EOF";
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return "malformed MIME header line: " + std::string(line);
        headers.emplace_back(CanonicalHeader(TrimSpace(line.substr(0, colon))),
                             std::string(TrimSpace(line.substr(colon + 1))));
      }
      // The content runs up to the next line that holds the boundary alone
      // (or its closing form); a longer line that merely begins with it is
      // content.
      size_t end = s.find(delimiter);
      while (end != std::string_view::npos && !DelimiterEnd(s.substr(end + delimiter.size())))
        end = s.find(delimiter, end + 1);
      if (end == std::string_view::npos) return "multipart: NextPart: unexpected EOF";
      std::string_view content = s.substr(0, end);
      if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
      s.remove_prefix(end + delimiter.size());
      bool last = s.substr(0, 2) == "--";

      std::string form_name, file_name;
      for (const auto& [name, value] : headers) {
        if (name != "Content-Disposition") continue;
        MediaType cd;
        if (ParseMediaType(value, cd).empty()) {
          if (cd.type == "form-data") form_name = cd.Param("name");
          file_name = cd.Param("filename");
        }
        break;
      }
      for (const auto& [name, value] : headers) vars.MultipartPartHeaders()->Add(form_name, name + ": " + value);

      if (!file_name.empty()) {
        std::string path;
        std::string err = WriteTempFile(options.StoragePath, content, path);
        if (!path.empty() && err.rfind("create", 0) != 0) vars.FilesTmpNames()->Add("", path);
        if (!err.empty()) return err;
        vars.Files()->Add("", file_name);
        vars.FilesSizes()->SetIndex(file_name, 0, std::to_string(content.size()));
        vars.FilesNames()->Add("", form_name);
      } else {
        // Appended, as Add does; the content stays a view of the body.
        vars.ArgsPost()->SetIndexLasting(form_name, std::numeric_limits<size_t>::max(), content, lasting);
      }
      total += static_cast<int64_t>(content.size());
      vars.FilesCombinedSize()->Set(std::to_string(total));

      if (last) return {};
      std::string_view rest;
      if (!NextLine(s, rest)) return "multipart: NextPart: unexpected EOF";
      if (!TrimSpace(rest).empty()) return "multipart: expecting a new Part; got line " + std::string(rest);
    }
  }
  std::string ProcessResponse(Reader&, brackwinwaf::TransactionVariables&,
                              const plugintypes::BodyProcessorOptions&) override {
    return {};
  }
};

}  // namespace

std::unique_ptr<plugintypes::BodyProcessor> NewMultipart() { return std::make_unique<Multipart>(); }

}  // namespace brackwin::bodyprocessors
