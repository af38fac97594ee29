// The writer and formatter registries, filled with the built-in kinds and
// read by the audit-log directives.
#include <map>
#include <mutex>

#include "brackwin/internal/auditlog/auditlog.h"

namespace brackwin::auditlog {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Both maps are keyed by lower-case names, and mu guards every lookup and change. Each function
// below lowers the name first; a key stored otherwise would not be found.
struct Registries {
  std::mutex mu;
  std::map<std::string, WriterFactory, std::less<>> writers = {
      {"concurrent", &NewConcurrentWriter}, {"serial", &NewSerialWriter}, {"https", &NewHTTPSWriter}};
  std::map<std::string, std::shared_ptr<const Formatter>, std::less<>> formatters = {
      {"json", JSONFormatter()}, {"jsonlegacy", LegacyJSONFormatter()}, {"native", NativeFormatter()}};
};

// Built on first use, so registration from another file's static initializer does not depend on
// initialization order.
Registries& Get() {
  static Registries r;
  return r;
}

}  // namespace

// Copies the factory under the lock but runs it after release, so a factory that uses the registry
// itself does not deadlock.
std::unique_ptr<Writer> GetWriter(std::string_view name, std::string* error) {
  WriterFactory factory;
  {
    auto& r = Get();
    std::lock_guard<std::mutex> lock(r.mu);
    if (auto it = r.writers.find(Lower(name)); it != r.writers.end()) factory = it->second;
  }
  if (factory) return factory();
  if (error != nullptr) *error = "invalid logger \"" + std::string(name) + "\"";
  return nullptr;
}

std::shared_ptr<const Formatter> GetFormatter(std::string_view name, std::string* error) {
  auto& r = Get();
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto it = r.formatters.find(Lower(name)); it != r.formatters.end()) return it->second;
  if (error != nullptr) *error = "invalid formatter \"" + std::string(name) + "\"";
  return nullptr;
}

// A name already present is replaced, built-in ones included; writers created earlier are
// unaffected.
void RegisterWriter(std::string_view name, WriterFactory factory) {
  auto& r = Get();
  std::lock_guard<std::mutex> lock(r.mu);
  r.writers.insert_or_assign(Lower(name), std::move(factory));
}

void RegisterFormatter(std::string_view name, std::shared_ptr<const Formatter> formatter) {
  auto& r = Get();
  std::lock_guard<std::mutex> lock(r.mu);
  r.formatters.insert_or_assign(Lower(name), std::move(formatter));
}

}  // namespace brackwin::auditlog
