#include "core/startup/processors.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/settings/file.h"
#include "core/settings/parse.h"

namespace dorrik {
namespace {

std::atomic<int> g_max_procs{0};

bool ReadFile(const std::string& path, std::string& out) {
  std::string err;
  return settings::ReadWholeFile(path, out, err);
}

int FromQuota(double quota, double period) {
  int n = static_cast<int>(std::floor(quota / period));
  return n < 1 ? 1 : n;
}

std::string_view Trim(std::string_view s) { return settings::TrimSpace(s); }

bool ParseInt(std::string_view s, long long& out) {
  auto v = settings::ParseDecimal(Trim(s));
  if (!v) return false;
  out = static_cast<long long>(*v);
  return true;
}

// cgroup v2: "max" or "<quota> [<period>]" (period 100000 by default).
CpuQuotaResult ParseCpuMax(const std::string& path, const std::string& text) {
  CpuQuotaResult r;
  std::istringstream in(text);
  std::string quota, period;
  in >> quota >> period;
  if (quota.empty()) {
    r.error = path + " is empty";
    return r;
  }
  if (quota == "max") return r;
  long long q = 0, p = 100000;
  if (!ParseInt(quota, q) || (!period.empty() && !ParseInt(period, p)) || q <= 0 || p <= 0) {
    r.error = path + " cannot be read as a quota: " + std::string(Trim(text));
    return r;
  }
  r.processors = FromQuota(static_cast<double>(q), static_cast<double>(p));
  return r;
}

// cgroup v1: the quota (-1: none) over the period, both in microseconds.
CpuQuotaResult ParseCfs(const std::string& dir, const std::string& q_text) {
  CpuQuotaResult r;
  long long q = 0, p = 0;
  if (!ParseInt(q_text, q)) {
    r.error = dir + "/cpu.cfs_quota_us cannot be read as a quota: " + std::string(Trim(q_text));
    return r;
  }
  if (q <= 0) return r;  // -1: no quota
  std::string p_text;
  if (!ReadFile(dir + "/cpu.cfs_period_us", p_text)) {
    r.error = dir + "/cpu.cfs_period_us cannot be read";
    return r;
  }
  if (!ParseInt(p_text, p) || p <= 0) {
    r.error = dir + "/cpu.cfs_period_us cannot be read as a period: " + std::string(Trim(p_text));
    return r;
  }
  r.processors = FromQuota(static_cast<double>(q), static_cast<double>(p));
  return r;
}

using settings::Split;

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view t : Split(list, ','))
    if (t == token) return true;
  return false;
}

// mountinfo writes a space, tab, newline or backslash in a path as a
// backslash and three octal digits.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct CgroupMount {
  std::string root;   // the path within the hierarchy that is mounted
  std::string point;  // where it is mounted
};

// The first mount of the v2 hierarchy (`v1` false) or of the v1 hierarchy
// that carries the cpu controller (`v1` true).
std::optional<CgroupMount> FindMount(const std::string& mountinfo, bool v1) {
  std::istringstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string_view> f;
    for (std::string_view t : Split(line, ' '))
      if (!t.empty()) f.push_back(t);
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // Before the "-": id, parent, device, root, mount point, options and
    // optional fields; after it: type, source and the super options, which
    // name a v1 hierarchy's controllers.
    if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 2) continue;
    std::string_view type = dash[1];
    if (v1 ? (type != "cgroup" || f.end() - dash < 4 || !HasToken(dash[3], "cpu")) : type != "cgroup2") continue;
    return CgroupMount{Unescape(f[3]), Unescape(f[4])};
  }
  return std::nullopt;
}

// `path` (the group, as /proc/self/cgroup names it) as seen below the
// mount of `root`: empty when the group lies outside what is mounted.
std::optional<std::string> BelowRoot(const std::string& path, const std::string& root) {
  if (root == "/") return path == "/" ? std::string() : path;
  if (path == root) return std::string();
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return path.substr(root.size());
  return std::nullopt;
}

// The group's directory and its ancestors up to the mount point.
void AddDirs(const CgroupMount& m, const std::string& path, const std::string& fs_root,
             std::vector<std::string>& dirs) {
  std::string rel = BelowRoot(path, m.root).value_or("");
  if (rel.find("/..") != std::string::npos) rel.clear();
  std::string base = fs_root + (m.point == "/" ? "" : m.point);
  for (;;) {
    dirs.push_back(base + rel);
    if (rel.empty()) return;
    size_t cut = rel.rfind('/');
    rel.resize(cut == std::string::npos ? 0 : cut);
  }
}

// The quota of the group at `dir` itself; `found` tells whether it has
// quota files at all.
CpuQuotaResult ReadGroupQuota(const std::string& dir, bool& found) {
  std::string text;
  found = true;
  if (ReadFile(dir + "/cpu.max", text)) return ParseCpuMax(dir + "/cpu.max", text);
  if (ReadFile(dir + "/cpu.cfs_quota_us", text)) return ParseCfs(dir, text);
  found = false;
  return {};
}

}  // namespace

CpuQuotaResult ReadCpuQuota(const std::string& dir) {
  bool found = false;
  for (const std::string& d : {dir, dir + "/cpu", dir + "/cpu,cpuacct"}) {
    CpuQuotaResult r = ReadGroupQuota(d, found);
    if (found) return r;
  }
  return {};
}

std::vector<std::string> CgroupCpuDirs(const std::string& proc_self_cgroup, const std::string& mountinfo,
                                       const std::string& fs_root) {
  std::vector<std::string> dirs;
  std::istringstream in(proc_self_cgroup);
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string_view id(line.data(), a), controllers(line.data() + a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (path.empty() || path[0] != '/') continue;
    const bool v2 = id == "0" && controllers.empty();
    if (!v2 && !HasToken(controllers, "cpu")) continue;
    if (auto m = FindMount(mountinfo, !v2)) AddDirs(*m, path, fs_root, dirs);
  }
  return dirs;
}

CpuQuotaResult ReadProcessCpuQuota(const std::string& fs_root) {
  std::string cgroup, mountinfo;
  std::vector<std::string> dirs;
  if (ReadFile(fs_root + "/proc/self/cgroup", cgroup) && ReadFile(fs_root + "/proc/self/mountinfo", mountinfo))
    dirs = CgroupCpuDirs(cgroup, mountinfo, fs_root);
  if (dirs.empty()) return ReadCpuQuota(fs_root + "/sys/fs/cgroup");
  CpuQuotaResult best;
  for (const std::string& d : dirs) {
    bool found = false;
    CpuQuotaResult r = ReadGroupQuota(d, found);
    if (!r.error.empty() && best.error.empty()) best.error = r.error;
    if (r.processors && (!best.processors || *r.processors < *best.processors)) best.processors = r.processors;
  }
  return best;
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
  return OnlineProcessors();
}

int OnlineProcessors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = static_cast<long>(std::thread::hardware_concurrency());
  return n < 1 ? 1 : static_cast<int>(std::min<long>(n, 1 << 20));
}

int ProcessorCount(int affinity, std::optional<int> quota, int online) {
  int n = affinity < 1 ? 1 : affinity;
  if (quota && *quota >= 1) n = std::min(n, *quota);
  if (online >= 1) n = std::min(n, online);
  return n;
}

int MaxProcs() {
  int n = g_max_procs.load(std::memory_order_relaxed);
  if (n > 0) return n;
  return ProcessorCount(AffinityProcessors(), std::nullopt, OnlineProcessors());
}

std::optional<std::string> SetMaxProcsFromQuota(const std::string& fs_root) {
  CpuQuotaResult r = ReadProcessCpuQuota(fs_root);
  g_max_procs.store(ProcessorCount(AffinityProcessors(), r.processors, OnlineProcessors()), std::memory_order_relaxed);
  if (!r.error.empty()) return r.error;
  return std::nullopt;
}

}  // namespace dorrik
