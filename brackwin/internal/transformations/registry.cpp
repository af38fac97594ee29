/*
 * Maps lower-cased names to transformation functions in one process-wide table. The table is
 * filled with the built-in names on first use, whoever asks first, so start-up code elsewhere can
 * look up, register or print without caring about initialization order. Lookups and the printed
 * line share the lock while registration takes it alone, and a lookup hands out a copied function
 * pointer that is called without the lock.
 */
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"
#include "brackwin/internal/transformations/functions.h"

namespace brackwin::transformations {

namespace {

struct Registry {
  std::shared_mutex mu;
  // The ordering of std::map is what gives the printed line its ascending names.
  std::map<std::string, Transformation, std::less<>> fns;  // lower-cased names
};

Registry& TheRegistry() {
  static Registry* registry = [] {
    static Registry r;
    const std::pair<const char*, Transformation> builtins[] = {
        {"base64Decode", Base64Decode},
        {"cmdLine", CmdLine},
        {"compressWhitespace", CompressWhitespace},
        {"cssDecode", CssDecode},
        {"escapeSeqDecode", EscapeSeqDecode},
        {"hexEncode", HexEncode},
        {"htmlEntityDecode", HtmlEntityDecode},
        {"jsDecode", JsDecode},
        {"length", Length},
        {"lowercase", Lowercase},
        {"md5", MD5},
        {"none", None},
        {"normalisePath", NormalisePath},
        {"normalisePathWin", NormalisePathWin},
        {"normalizePath", NormalisePath},
        {"normalizePathWin", NormalisePathWin},
        {"removeComments", RemoveComments},
        {"removeCommentsChar", RemoveCommentsChar},
        {"removeNulls", RemoveNulls},
        {"removeWhitespace", RemoveWhitespace},
        {"replaceComments", ReplaceComments},
        {"replaceNulls", ReplaceNulls},
        {"sha1", SHA1},
        {"urlDecode", URLDecode},
        {"urlDecodeUni", URLDecodeUni},
        {"urlEncode", URLEncode},
        {"utf8toUnicode", UTF8ToUnicode},
        {"trim", Trim},
        {"trimLeft", TrimLeft},
        {"trimRight", TrimRight},
    };
    // The two spellings of a path normaliser become separate keys holding the same function.
    for (const auto& [name, fn] : builtins) r.fns[strings::ToLower(name)] = fn;
    return &r;
  }();
  return *registry;
}

// Registered, and the registry shown on standard output, when the program
// starts, before its own start-up runs.
[[maybe_unused]] const bool kAnnounced = (AnnounceRegistry(), true);

}  // namespace

void AnnounceRegistry() {
  // The initializer of a function-local static runs once even when several threads or start-up
  // routines arrive here, so later calls print nothing. The flush pushes the line out before
  // anything is written after it.
  static const bool announced = [] {
    const std::string line = RegistryLine();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return true;
  }();
  (void)announced;
}

Lookup GetTransformation(std::string_view name) {
  Registry& r = TheRegistry();
  const std::string key = strings::ToLower(name);
  std::shared_lock lock(r.mu);
  auto it = r.fns.find(key);
  // The message quotes the name as the caller wrote it, not the lowered key.
  if (it == r.fns.end()) return {nullptr, "invalid transformation name " + strings::Quote(name)};
  return {it->second, {}};
}

void Register(std::string_view name, Transformation fn) {
  Registry& r = TheRegistry();
  std::string key = strings::ToLower(name);
  std::unique_lock lock(r.mu);
  // A caller that looked the name up earlier keeps the old function.
  r.fns[std::move(key)] = fn;
}

std::string RegistryLine() {
  Registry& r = TheRegistry();
  std::string line = "----- All Transformations----- map[";
  std::shared_lock lock(r.mu);
  bool first = true;
  for (const auto& [name, fn] : r.fns) {
    if (!first) line.push_back(' ');
    first = false;
    // Room for 0x, the sixteen hex digits of a 64-bit address and the terminating NUL.
    char address[2 + 16 + 1];
    std::snprintf(address, sizeof address, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(fn));
    line.append(name);
    line.push_back(':');
    line.append(address);
  }
  line.append("]\n");
  return line;
}

}  // namespace brackwin::transformations
