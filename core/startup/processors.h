// The number of processors the process may use: the smallest of the
// processors in its CPU affinity mask (taskset, a cpuset cgroup, a
// container's --cpuset-cpus), the CPU quota of its own control group and of
// that group's ancestors (cgroup v2 "cpu.max", or cgroup v1 cfs quota and
// period), and the processors online. Every pool and executor sized from
// the machine takes its count from MaxProcs:
//
//   SetMaxProcsFromQuota();          // once, at start, on the main thread
//   size_t workers = MaxProcs();     // anywhere afterwards
//
// Threading: SetMaxProcsFromQuota once before the pools start; MaxProcs from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dorrik {

// A CPU quota read from a control group's files. `processors` is the count
// it allows (at least 1), nullopt when no quota is set; `error` is set when
// the files exist but cannot be read as a quota.
struct CpuQuotaResult {
  std::optional<int> processors;
  std::string error;
};
// Reads the quota of the one control group directory `dir`: its "cpu.max"
// (cgroup v2), else its "cpu.cfs_quota_us" and "cpu.cfs_period_us"
// (cgroup v1). For a v1 hierarchy root such as "/sys/fs/cgroup", the
// controller directories "cpu" and "cpu,cpuacct" below it are read too.
CpuQuotaResult ReadCpuQuota(const std::string& dir);

// The control group directories whose quota binds the process, from its
// own group up to the root of each hierarchy that carries the cpu
// controller, found from the texts of /proc/self/cgroup and
// /proc/self/mountinfo. Each directory is prefixed with `fs_root` (empty on
// a live system; a scratch tree in tests).
std::vector<std::string> CgroupCpuDirs(const std::string& proc_self_cgroup, const std::string& mountinfo,
                                       const std::string& fs_root = "");

// The quota that binds the process: the smallest over CgroupCpuDirs of the
// files below `fs_root` + "/proc/self". When those files say nothing (no
// cgroup file system mounted where they say), the hierarchy roots under
// `fs_root` + "/sys/fs/cgroup" are read instead.
CpuQuotaResult ReadProcessCpuQuota(const std::string& fs_root = "");

// The processors in the calling thread's affinity mask (at least 1; the
// machine's count when the mask cannot be read). Read at start, on the main
// thread, it is the mask the process started with.
int AffinityProcessors();
// The processors online (at least 1).
int OnlineProcessors();
// The count in force: the smallest of the affinity count, the quota and the
// online count, at least 1.
int ProcessorCount(int affinity, std::optional<int> quota, int online);

// The processor count in force; set once at start by SetMaxProcsFromQuota,
// the smaller of the affinity and online counts before that.
int MaxProcs();
// Sets the count from the affinity mask, the process's quota and the online
// count. A quota that cannot be read is left out (the other two still
// apply) and its error text is returned.
std::optional<std::string> SetMaxProcsFromQuota(const std::string& fs_root = "");

}  // namespace dorrik
