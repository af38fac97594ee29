#include "core/startup/processors.h"

#include <errno.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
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

int AffinityProcessors() {
  // The mask is sized for the kernel's processor numbering, which may pass
  // CPU_SETSIZE on large machines: grow it until the kernel accepts it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* p) { CPU_FREE(p); });
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      int n = CPU_COUNT_S(size, set.get());
      return n > 0 ? n : 1;
    }
    if (errno != EINVAL) break;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? static_cast<int>(hw) : 1;
}

int ProcessorCount(int affinity, std::optional<int> quota) {
  int n = affinity < 1 ? 1 : affinity;
  if (quota && *quota >= 1) n = std::min(n, *quota);
  return n;
}

int MaxProcs() {
  int n = g_max_procs.load(std::memory_order_relaxed);
  if (n > 0) return n;
  return AffinityProcessors();
}

std::optional<std::string> SetMaxProcsFromQuota(const std::string& root) {
  CpuQuotaResult r = ReadCpuQuota(root);
  if (!r.error.empty()) return r.error;
  g_max_procs.store(ProcessorCount(AffinityProcessors(), r.processors), std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace dorrik
