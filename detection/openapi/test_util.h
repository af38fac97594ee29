// Helpers for the tests of this folder: a scratch folder of specification
// files, and the classifier the OpenAPI module applies to body errors.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace dorrik::openapi::testing {

inline std::string TestData(const std::string& name) {
  return std::string(DORRIK_SOURCE_DIR) + "/detection/openapi/testdata/" + name;
}

// A fresh folder below the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("openapi-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The class the module gives one body error: 22, 23, 24, 25, 26, or 0 for
// none of them.
inline int BodyErrorClass(std::string error) {
  static const RE2 kPatterns[] = {
      RE2(R"( ?(property ")[^"]*(" is unsupported))"),
      RE2(R"( ?(Error at ).*((doesn't match the regular expression)|(doesn't match the format)|(value must be)).*)"),
      RE2(R"( ?(Error at ")[^"]*(": property ")[^'"]*(" is missing))"),
      RE2(R"( ?(Error at ")[^"]*(": )((number must be at)|(minimum string length is)|(maximum string length is)).*)"),
      RE2(R"((header '?Content-Type'? has unexpected value))"),
  };
  static const int kClasses[] = {22, 23, 24, 25, 26};
  if (size_t cut = error.find("Schema:"); cut != std::string::npos) error.resize(cut);
  for (int i = 0; i < 5; ++i)
    if (RE2::PartialMatch(error, kPatterns[i])) return kClasses[i];
  return 0;
}

// Splits a request or response body error into its single errors, the way
// the module does, and classifies each.
inline std::vector<int> BodyErrorClasses(std::string text) {
  for (const char* lead : {"request body has an error: doesn't match schema: ", "response body doesn't match schema: "})
    if (text.rfind(lead, 0) == 0) text = text.substr(std::string(lead).size());
  std::vector<int> out;
  size_t pos = 0;
  for (;;) {
    size_t sep = text.find(" | ", pos);
    out.push_back(BodyErrorClass(text.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos)));
    if (sep == std::string::npos) break;
    pos = sep + 3;
  }
  return out;
}

}  // namespace dorrik::openapi::testing
