// A policy-update fixture for the identity modules: a private policy
// directory for component files, captured log lines, and policy objects
// built from JSON text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/config_test_util.h"
#include "core/log/log.h"

namespace dorrik::testing {

// Gives each test its own directory under the system temp path and a Trace-level sink that copies
// log lines into lines_; a test fills the directory with Write, runs its code and asks Logged,
// which shares mu_ with the sink so that lines may come from other threads.
class IdentityPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("dorrik-identity-") + info->test_suite_name() + "-" + info->name() + "-" +
            std::to_string(::getpid()));
    // A directory left by an earlier process with the same id would otherwise bring its files into
    // this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    log::SetLevel(log::Level::Trace);
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures this, so it must go before mu_ and lines_ are destroyed.
    log::SetOutputForTest(nullptr);
    log::SetLevel(log::Level::Info);
    std::filesystem::remove_all(dir_);
  }

  // The policy directory, with its trailing "/".
  std::string Dir() const { return dir_.string() + "/"; }
  void Write(const std::string& relative, const std::string& text) {
    // relative must not begin with "/": joining an absolute path replaces dir_, and the file would
    // land outside it.
    auto p = dir_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::shared_ptr<SystemPolicyObject> App(const std::string& json) { return PolicyObject("shop", json); }

  bool Logged(std::string_view text) {
    std::lock_guard g(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void ClearLog() {
    std::lock_guard g(mu_);
    lines_.clear();
  }

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace dorrik::testing
