#include "tests/crs/reach_check.h"

#include <array>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "brackwin/internal/transformations/byte_classes.h"
#include "brackwin/internal/transformations/transformation.h"

namespace dorrik::crsregression {
namespace {

namespace tf = brackwin::transformations;

constexpr std::array<const char*, 30> kNames = {
    "base64Decode",  "cmdLine",         "compressWhitespace", "cssDecode",      "escapeSeqDecode",
    "hexEncode",     "htmlEntityDecode", "jsDecode",          "length",         "lowercase",
    "md5",           "none",            "normalisePath",      "normalisePathWin", "normalizePath",
    "normalizePathWin", "removeComments", "removeCommentsChar", "removeNulls",  "removeWhitespace",
    "replaceComments", "replaceNulls",  "sha1",               "urlDecode",      "urlDecodeUni",
    "urlEncode",     "utf8toUnicode",   "trim",               "trimLeft",       "trimRight"};

// The mutex guards texts, which worker threads fill at the same time. Entry i of builtins belongs
// to kNames[i], and it is written once at install.
struct ReachMemory {
  std::mutex mu;
  std::unordered_set<std::string> texts;
  std::array<tf::Transformation, kNames.size()> builtins{};
};

ReachMemory& TheReachMemory() {
  static ReachMemory m;
  return m;
}

// The index is a template argument so that each name gets its own plain function, which can find
// its original without captured state.
template <size_t I>
tf::Result StandIn(std::string_view input, std::string& buffer) {
  ReachMemory& m = TheReachMemory();
  {
    // The lock ends before the original runs, so threads wait on each other only for the insert.
    std::lock_guard<std::mutex> lock(m.mu);
    m.texts.emplace(input);
  }
  return m.builtins[I](input, buffer);
}

template <size_t... I>
void RegisterStandIns(std::index_sequence<I...>) {
  (tf::Register(kNames[I], &StandIn<I>), ...);
}

std::string PrintableText(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(char(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

void InstallReachCheck() {
  ReachMemory& m = TheReachMemory();
  for (size_t i = 0; i < kNames.size(); ++i) m.builtins[i] = tf::GetTransformation(kNames[i]).fn;
  RegisterStandIns(std::make_index_sequence<kNames.size()>());
}

ReachCheckReport CheckReach() {
  ReachMemory& m = TheReachMemory();
  std::lock_guard<std::mutex> lock(m.mu);
  ReachCheckReport r;
  r.texts = m.texts.size();
  std::string buffer;
  for (const std::string& text : m.texts) {
    const tf::Classes classes = tf::ClassesOf(text);
    for (size_t i = 0; i < kNames.size(); ++i) {
      const tf::TransformationReach reach = tf::ReachOf(m.builtins[i]);
      // Only pairs that the reach claims are run, since for the others a changed text is no
      // contradiction.
      if (!reach.LeavesAlone(classes)) continue;
      ++r.identities;
      const tf::Result out = m.builtins[i](text, buffer);
      if (out.value != text) r.faults.push_back(std::string(kNames[i]) + " changes \"" + PrintableText(text) + "\"");
      if (out.changed != reach.reports_change) {
        r.faults.push_back(std::string(kNames[i]) + " reports otherwise on \"" + PrintableText(text) + "\"");
      }
    }
  }
  m.texts.clear();
  return r;
}

}  // namespace dorrik::crsregression
