// The number of processors the process may use: the processors in its CPU
// affinity mask (taskset, a cpuset cgroup, a container's --cpuset-cpus),
// capped by the container's CPU quota when one is set (cgroup v2 "cpu.max",
// or cgroup v1 cfs quota and period). Every pool sized from the machine
// takes its count from MaxProcs.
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

// The processors in the calling thread's affinity mask (at least 1; the
// machine's count when the mask cannot be read). Read at start, on the main
// thread, it is the mask the process started with.
int AffinityProcessors();
// The count in force for an affinity count and a quota: the smaller, at
// least 1.
int ProcessorCount(int affinity, std::optional<int> quota);

// The processor count in force; set once at start by SetMaxProcsFromQuota,
// the affinity count before that.
int MaxProcs();
// Applies the affinity mask and the quota; returns an error text on failure (count unchanged).
std::optional<std::string> SetMaxProcsFromQuota(const std::string& cgroup_root = "/sys/fs/cgroup");

}  // namespace dorrik
