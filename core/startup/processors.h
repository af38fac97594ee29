// The number of processors the process may use: the container's CPU quota
// when one is set (cgroup v2 "cpu.max", or cgroup v1 cfs quota and period),
// else the machine's processor count.
#pragma once

#include <optional>
#include <string>

namespace dorrik {

// Reads the quota below `cgroup_root` (normally "/sys/fs/cgroup"). Returns
// the processor count it allows (at least 1), nullopt when no quota is set,
// or an error text when the files exist but cannot be read as a quota.
struct CpuQuotaResult {
  std::optional<int> processors;
  std::string error;
};
CpuQuotaResult ReadCpuQuota(const std::string& cgroup_root);

// The processor count in force; set once at start by SetMaxProcsFromQuota.
int MaxProcs();
// Applies the quota; returns an error text on failure (count unchanged).
std::optional<std::string> SetMaxProcsFromQuota(const std::string& cgroup_root = "/sys/fs/cgroup");

}  // namespace dorrik
