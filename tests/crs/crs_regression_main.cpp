// crs-regression RULES_DIR SETUP_FILE TESTS_DIR [-j THREADS] [--stages FILE] [--check-prefilter]
//                [--check-reach] [--every N]
//
// Runs every stage of the Core Rule Set's YAML corpus below TESTS_DIR
// through one engine instance and prints, per file, how many of its
// id-checking stages passed, the failing tests with expected and matched
// ids, and as the last line "N passed, M failed". Exit status: 0 when the
// run completed (whatever the pass count), 1 when --check-prefilter found a
// fault, 2 for a usage or load error.
//
// --stages FILE writes, for every stage in name order, its ids and every
// matched rule with its message, data and matched values: two runs of an
// engine before and after a change that should not move a verdict give
// the same file (tests/crs/stage_dump.sh).
//
// --check-prefilter runs every rx expression with a checking operator and,
// after the corpus, searches every value a pre-filter turned away with a
// plain RE2 of the expression: a match is reported and makes the exit
// status 1. --every N runs only every N-th stage (a quicker sample).
//
// --check-reach runs every transformation step, also where the step's reach
// says it leaves the text alone, and after the corpus every transformation
// on every text a step was handed: a text that a reach says is left alone
// while the function changes it is reported and makes the exit status 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brackwin/waf.h"
#include "tests/crs/regression.h"
#include "tests/crs/rx_check.h"
#include "tests/crs/reach_check.h"

namespace {

namespace fs = std::filesystem;
using namespace dorrik::crsregression;

std::string Join(const std::vector<int>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

int Usage() {
  std::fprintf(stderr, "usage: crs-regression RULES_DIR SETUP_FILE TESTS_DIR [-j THREADS] [--stages FILE] [--check-prefilter] [--check-reach] [--every N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string stages_file;
  bool check_prefilter = false;
  bool check_reach = false;
  size_t every = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-j" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--stages" && i + 1 < argc) {
      stages_file = argv[++i];
    } else if (a == "--check-prefilter") {
      check_prefilter = true;
    } else if (a == "--check-reach") {
      check_reach = true;
    } else if (a == "--every" && i + 1 < argc) {
      every = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (a.size() > 2 && a.compare(0, 2, "-j") == 0) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(a.c_str() + 2)));
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "crs-regression: unknown option %s\n", a.c_str());
      return Usage();
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 3) return Usage();
  const std::string& rules_dir = args[0];
  const std::string& setup = args[1];
  const fs::path tests_dir = args[2];

  if (check_prefilter) InstallCheckingRx();
  if (check_reach) InstallReachCheck();
  const auto load_start = std::chrono::steady_clock::now();
  std::string err;
  size_t files = 0;
  std::shared_ptr<brackwin::WAF> waf = LoadEngine(rules_dir, setup, &err, &files);
  if (!waf) {
    std::fprintf(stderr, "crs-regression: loading the rules failed: %s\n", err.c_str());
    return 2;
  }
  const double load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - load_start).count();
  std::printf("loaded %zu rules from %zu files in %.0f ms\n", waf->Instance().Rules.Count(), files, load_ms);

  std::vector<std::string> corpus;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tests_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && (it->path().extension() == ".yaml" || it->path().extension() == ".yml")) {
      corpus.push_back(it->path().string());
    }
  }
  if (ec) {
    std::fprintf(stderr, "crs-regression: cannot read %s: %s\n", tests_dir.c_str(), ec.message().c_str());
    return 2;
  }
  std::sort(corpus.begin(), corpus.end());

  std::vector<Stage> stages;
  size_t seen = 0;
  std::vector<std::string> file_errors;
  for (const auto& path : corpus) {
    const std::string name = fs::relative(path, tests_dir).string();
    std::string ferr;
    auto s = ReadCorpusFile(path, name, &ferr);
    if (!ferr.empty()) file_errors.push_back(name + ": " + ferr);
    for (auto& st : s) {
      if (st.checks_ids && (seen++ % every) == 0) stages.push_back(std::move(st));
    }
  }

  const auto run_start = std::chrono::steady_clock::now();
  std::vector<Outcome> outcomes(stages.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < stages.size();) {
        if (stages[i].error.empty()) outcomes[i] = RunStage(*waf, stages[i], 40000 + static_cast<int>(i % 20000), !stages_file.empty());
      }
    });
  }
  for (auto& th : pool) th.join();
  const double run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();

  // Per file, in name order.
  struct Count {
    int passed = 0, total = 0;
    std::vector<std::string> failures;
  };
  std::map<std::string, Count> per_file;
  int passed = 0, failed = 0;
  for (size_t i = 0; i < stages.size(); ++i) {
    const Stage& s = stages[i];
    const Outcome& o = outcomes[i];
    Count& c = per_file[s.file];
    ++c.total;
    if (s.error.empty() && o.pass) {
      ++c.passed;
      ++passed;
      continue;
    }
    ++failed;
    std::string line = "  FAIL " + s.test;
    if (!s.error.empty()) {
      line += ": " + s.error;
    } else {
      if (!o.missing.empty()) line += " missing " + Join(o.missing);
      if (!o.unexpected.empty()) line += " unexpected " + Join(o.unexpected);
      line += " (expected " + Join(s.expect_ids) + ", not " + Join(s.no_expect_ids) + "; got " + Join(o.got) + ")";
    }
    c.failures.push_back(std::move(line));
  }
  for (const auto& e : file_errors) std::printf("ERROR %s\n", e.c_str());
  for (const auto& [file, c] : per_file) {
    std::printf("%s: %d/%d passed\n", file.c_str(), c.passed, c.total);
    for (const auto& f : c.failures) std::printf("%s\n", f.c_str());
  }
  if (!stages_file.empty()) {
    std::vector<size_t> order(stages.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return std::tie(stages[a].file, stages[a].test) < std::tie(stages[b].file, stages[b].test);
    });
    std::FILE* f = std::fopen(stages_file.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "crs-regression: cannot write %s\n", stages_file.c_str());
      return 2;
    }
    for (size_t i : order) {
      const Stage& s = stages[i];
      const Outcome& o = outcomes[i];
      std::fprintf(f, "%s %s %s got %s\n%s", s.file.c_str(), s.test.c_str(),
                   !s.error.empty() ? "ERROR" : (o.pass ? "pass" : "FAIL"), Join(o.got).c_str(), o.detail.c_str());
    }
    std::fclose(f);
  }
  int status = 0;
  if (check_prefilter) {
    const RxCheckReport r = CheckRejected();
    for (const auto& f : r.faults) std::printf("PREFILTER FAULT %s\n", f.c_str());
    std::printf(
        "rx check: %zu expressions (%zu with a pre-filter, %zu not compiled by plain RE2), %zu values tested, "
        "%zu rejected by a pre-filter, %zu distinct rejected values searched with plain RE2, %zu faults\n",
        r.expressions, r.with_prefilter, r.uncompiled, r.evaluations, r.rejected, r.distinct_rejected,
        r.faults.size());
    if (!r.faults.empty() || r.rejected == 0) status = 1;
  }
  if (check_reach) {
    const ReachCheckReport r = CheckReach();
    for (const auto& f : r.faults) std::printf("REACH FAULT %s\n", f.c_str());
    std::printf("reach check: %zu distinct texts, %zu identities checked, %zu faults\n", r.texts, r.identities,
                r.faults.size());
    if (!r.faults.empty() || r.identities == 0) status = 1;
  }
  std::printf("%zu stages in %.2f s on %u threads\n", stages.size(), run_s, threads);
  std::printf("%d passed, %d failed\n", passed, failed);
  return status;
}
