// Reading a large generated rule set into a new engine instance through
// the instance builder, as the firewall module reads a customer's rule
// files: N rules of the kinds rule sets hold (expressions over several
// targets, phrase lists, string compares, two-rule chains, markers), and
// at the end one removal of a hundredth of them by id, as an exclusion file
// does. One iteration is one complete load; the counters give the rules
// and bytes read and the heap the loaded instance holds (glibc's count of
// bytes in use, taken before the build and with the instance alive), so
// that time and memory can be followed as N grows.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "brackwin/waf.h"

namespace {

namespace fs = std::filesystem;

std::string GeneratedRules(int n) {
  std::string out;
  out.reserve(static_cast<size_t>(n) * 160);
  out += "SecRuleEngine DetectionOnly\nSecRequestBodyAccess On\n";
  std::string removed = "SecRuleRemoveById";
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(1000000 + i);
    const std::string k = std::to_string(i);
    switch (i % 5) {
      case 0:
        out += "SecRule ARGS|ARGS_NAMES|REQUEST_HEADERS:User-Agent \"@rx (?i)\\bprobe" + k +
               "[a-z]{2,}\\d*\" \"id:" + id + ",phase:2,block,t:none,t:lowercase,msg:'Generated probe " + k +
               "',tag:'generated/" + std::to_string(i % 50) + "',severity:'CRITICAL',setvar:'tx.score=+5'\"\n";
        break;
      case 1:
        out += "SecRule REQUEST_URI \"@contains /app/" + k + "/\" \"id:" + id +
               ",phase:1,deny,status:403,msg:'Blocked path " + k + "'\"\n";
        break;
      case 2:
        out += "SecRule ARGS:p" + k + " \"@pm w" + k + "a w" + k + "b w" + k + "c\" \"id:" + id +
               ",phase:2,pass,log,t:urlDecodeUni\"\n";
        break;
      case 3:
        out += "SecRule REQUEST_METHOD \"@streq POST\" \"id:" + id + ",phase:2,deny,chain\"\n"
               "  SecRule ARGS:x" + k + " \"@beginsWith z" + k + "\" \"t:none\"\n";
        break;
      default:
        out += "SecRule REQUEST_HEADERS:X-Gen-" + k + " \"@streq v" + k + "\" \"id:" + id +
               ",phase:1,pass,nolog,ctl:ruleRemoveById=" + std::to_string(1000000 + i - 4) + "\"\n";
        break;
    }
    if (i % 1000 == 999) out += "SecMarker \"END-" + k + "\"\n";
    if (i % 100 == 7) removed += " " + id;
  }
  out += removed + "\n";
  return out;
}

// The files written, removed when the program ends.
struct Files {
  std::map<int, std::pair<std::string, size_t>> by_n;
  ~Files() {
    std::error_code ec;
    for (const auto& [n, f] : by_n) fs::remove(f.first, ec);
  }
};

// The rule file of n rules, written once per n.
const std::string& RuleFile(int n, size_t* bytes) {
  static Files files;
  auto& f = files.by_n[n];
  if (f.first.empty()) {
    const std::string text = GeneratedRules(n);
    f.first = (fs::temp_directory_path() / ("generated-rules-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(n) + ".conf"))
                  .string();
    std::ofstream(f.first) << text;
    f.second = text.size();
  }
  *bytes = f.second;
  return f.first;
}

size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_LoadGeneratedRules(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  size_t bytes = 0;
  const std::string& file = RuleFile(n, &bytes);
  const auto cfg = brackwin::NewWAFConfig()->WithDirectivesFromFile(file);
  size_t rules = 0, held = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    std::string err;
    auto waf = brackwin::NewWAF(cfg, &err);
    if (!waf) {
      state.SkipWithError(err.c_str());
      break;
    }
    held = HeapInUse() - before;
    rules = waf->Instance().Rules.Count();
    state.PauseTiming();
    waf.reset();
    state.ResumeTiming();
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["heap_MB"] = static_cast<double>(held) / 1e6;
  state.counters["heap_per_rule_KB"] = rules ? static_cast<double>(held) / 1e3 / static_cast<double>(rules) : 0;
}
BENCHMARK(BM_LoadGeneratedRules)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
