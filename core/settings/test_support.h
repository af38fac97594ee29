// Test helpers for the settings, policy and configuration tests: captured
// log lines and a scoped environment.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"

namespace dorrik::testing {

// Captures every line at `level` and above while alive, and restores the
// logger afterwards.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Trace) : saved_(log::CurrentLevel()) {
    log::SetLevel(level);
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetOutputForTest(nullptr);
    log::SetLevel(saved_);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  // The messages (the text after "msg=") of the captured lines.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      auto pos = l.find(" msg=");
      std::string m = pos == std::string::npos ? std::string() : l.substr(pos + 5);
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }
  // True when some message starts with `prefix`.
  bool Has(const std::string& prefix) const {
    for (const auto& m : Messages())
      if (m.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& m : Messages())
      if (m.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }
  // The whole line of the first message that starts with `prefix`.
  std::string LineOf(const std::string& prefix) const {
    auto msgs = Messages();
    auto lines = Lines();
    for (size_t i = 0; i < msgs.size(); ++i)
      if (msgs[i].compare(0, prefix.size(), prefix) == 0) return lines[i];
    return {};
  }
  // The lines that contain `text`.
  std::vector<std::string> Matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  void Clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }

 private:
  log::Level saved_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets and unsets variables for one test, restoring the previous values.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace dorrik::testing
