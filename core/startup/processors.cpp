#include "core/startup/processors.h"

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace dorrik {
namespace {

std::atomic<int> g_max_procs{0};

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

int FromQuota(double quota, double period) {
  int n = static_cast<int>(std::floor(quota / period));
  return n < 1 ? 1 : n;
}

}  // namespace

CpuQuotaResult ReadCpuQuota(const std::string& root) {
  CpuQuotaResult r;
  std::string text;
  if (ReadFile(root + "/cpu.max", text)) {
    std::istringstream in(text);
    std::string quota, period;
    in >> quota >> period;
    if (quota.empty()) {
      r.error = "cgroup v2 cpu.max is empty";
      return r;
    }
    if (quota == "max") return r;
    try {
      double q = std::stod(quota);
      double p = period.empty() ? 100000.0 : std::stod(period);
      if (q <= 0 || p <= 0) throw std::invalid_argument("non-positive");
      r.processors = FromQuota(q, p);
    } catch (const std::exception&) {
      r.error = "cgroup v2 cpu.max cannot be parsed: " + text;
    }
    return r;
  }
  std::string q_text, p_text;
  if (ReadFile(root + "/cpu/cpu.cfs_quota_us", q_text) || ReadFile(root + "/cpu,cpuacct/cpu.cfs_quota_us", q_text)) {
    if (!ReadFile(root + "/cpu/cpu.cfs_period_us", p_text) &&
        !ReadFile(root + "/cpu,cpuacct/cpu.cfs_period_us", p_text)) {
      r.error = "cgroup v1 cpu.cfs_period_us cannot be read";
      return r;
    }
    try {
      long long q = std::stoll(q_text);
      long long p = std::stoll(p_text);
      if (q <= 0) return r;  // -1: no quota
      if (p <= 0) throw std::invalid_argument("period");
      r.processors = FromQuota(static_cast<double>(q), static_cast<double>(p));
    } catch (const std::exception&) {
      r.error = "cgroup v1 cfs quota cannot be parsed";
    }
  }
  return r;
}

int MaxProcs() {
  int n = g_max_procs.load(std::memory_order_relaxed);
  if (n > 0) return n;
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? static_cast<int>(hw) : 1;
}

std::optional<std::string> SetMaxProcsFromQuota(const std::string& root) {
  CpuQuotaResult r = ReadCpuQuota(root);
  if (!r.error.empty()) return r.error;
  int hw = static_cast<int>(std::thread::hardware_concurrency());
  if (hw < 1) hw = 1;
  int n = r.processors ? std::min(*r.processors, hw) : hw;
  g_max_procs.store(n, std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace dorrik
