// Phrase matching with the Core Rule Set's largest data file and regular
// expressions of the SQL-injection rules, on 1 KiB values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brackwin/internal/brackwinwaf/testing/fake_transaction.h"
#include "brackwin/internal/operators/aho_corasick.h"
#include "brackwin/internal/operators/data_file.h"
#include "brackwin/internal/operators/operator.h"

namespace {

using namespace brackwin;

// Times operators built from the rule files under a directory fixed at compile time. A benchmark
// picks an argument, either the name of a phrase file or a regular expression taken out of a rule,
// and builds the operator into a function-local static, so the build stays out of the timed loop
// and repeated calls reuse it. RunOperator then evaluates it on a fixed value and compares each
// result with the expected one. An operator that fails to build, or a rule id that isn't found,
// aborts the process.
const std::string kRules = std::string(DORRIK_CRS_DIR) + "/rules";

std::string LargestDataFile() {
  std::string best;
  uintmax_t size = 0;
  for (const auto& e : std::filesystem::directory_iterator(kRules)) {
    // The comparison is strict, so of equally large files the first one met wins. The result is
    // empty if no file has the extension.
    if (e.path().extension() == ".data" && e.file_size() > size) {
      size = e.file_size();
      // Only the file name is kept, since Build hands over the directory separately in Path.
      best = e.path().filename().string();
    }
  }
  return best;
}

// A 1 KiB value shaped like a form post, with no attack in it.
std::string BenignValue() {
  std::string v;
  const char* parts[] = {"name=Jane+Doe&", "email=jane.doe%40example.com&", "comment=Thanks+for+the+quick+delivery,+",
                         "the+parcel+arrived+in+good+shape&", "page=2&sort=asc&", "filter=color:blue;size:m&"};
  for (size_t i = 0; v.size() < 1024; ++i) v += parts[i % 6];
  // The loop stops after the part that reaches 1024 bytes, and this cuts off whatever ran over.
  v.resize(1024);
  return v;
}

// The tail replaces the end of the value, so the size stays 1024 and benign and matching runs
// compare directly. The 22-byte injection string leaves 1002 benign bytes before it. A tail over
// 1024 bytes would make the subtraction wrap around.
std::string WithTail(std::string v, std::string_view tail) {
  v.resize(1024 - tail.size());
  v += tail;
  return v;
}

std::shared_ptr<const operators::Operator> Build(const char* name, const std::string& arg) {
  operators::OperatorOptions o;
  o.Arguments = arg;
  o.Path = {kRules};
  auto r = operators::Get(name, o);
  if (!r.ok()) {
    fprintf(stderr, "%s %s: %s\n", name, arg.c_str(), r.error.c_str());
    std::abort();
  }
  return r.value;
}

// The @rx argument of the rule with the given id in the SQL-injection rule file.
std::string RxOfRule(const std::string& id) {
  std::ifstream in(kRules + "/REQUEST-942-APPLICATION-ATTACK-SQLI.conf");
  // A rule's id may stand on a later line than its operator, so the latest @rx argument is
  // remembered until the id turns up.
  std::string line, last_rx;
  while (std::getline(in, line)) {
    size_t at = line.find("\"@rx ");
    if (at != std::string::npos) {
      size_t end = line.rfind('"');
      // The five skipped characters are the opening quote, "@rx" and the space. In SecRule ARGS
      // "@rx abc" the match is at 13 and the last quote at 21, so three characters are taken from
      // 18: abc.
      last_rx = line.substr(at + 5, end - at - 5);
    }
    // The comma ends the id, so a shorter id can't match the beginning of a longer one.
    if (line.find("id:" + id + ",") != std::string::npos) return last_rx;
  }
  std::abort();
}

void RunOperator(benchmark::State& state, const operators::Operator& op, const std::string& value,
                 bool expect) {
  brackwinwaf::testing::FakeTransaction tx;
  for (auto _ : state) {
    bool m = op.Evaluate(tx, value);
    benchmark::DoNotOptimize(m);
    // A wrong result marks the run as failed, so a time is not reported for an operator that gives
    // the wrong answer.
    if (m != expect) state.SkipWithError("unexpected result");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(value.size()));
}

void BM_PmFromFile_Benign(benchmark::State& state) {
  static auto op = Build("pmFromFile", LargestDataFile());
  state.SetLabel(LargestDataFile());
  RunOperator(state, *op, BenignValue(), false);
}
BENCHMARK(BM_PmFromFile_Benign);

void BM_PmFromFile_MatchAtEnd(benchmark::State& state) {
  static auto op = Build("pmFromFile", LargestDataFile());
  RunOperator(state, *op, WithTail(BenignValue(), "PHP Parse error: "), true);
}
BENCHMARK(BM_PmFromFile_MatchAtEnd);

// The same phrases in the deterministic form that @pm uses for its lists.
void BM_PmDeterministicForm_Benign(benchmark::State& state) {
  static std::vector<std::string> phrases = [] {
    std::ifstream in(kRules + "/" + LargestDataFile());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    std::vector<operators::DataLine> lines;
    std::string error;
    operators::ReadDataLines(data, "f", &lines, &error);
    std::vector<std::string> out;
    // The phrases are copied into strings of their own, so the returned list needs nothing from
    // the local file data, which is gone once the lambda returns.
    for (auto& l : lines) out.emplace_back(l.text);
    return out;
  }();
  static operators::AhoCorasick ac(phrases, operators::AhoCorasick::Form::kDeterministic);
  std::string value = BenignValue();
  for (auto _ : state) benchmark::DoNotOptimize(ac.Contains(value));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(value.size()));
  // Reports the automaton's size next to its speed, as the state count is what this form pays in
  // memory.
  state.counters["states"] = double(ac.StateCount());
}
BENCHMARK(BM_PmDeterministicForm_Benign);

void BM_Rx942140_Benign(benchmark::State& state) {
  static auto op = Build("rx", RxOfRule("942140"));
  RunOperator(state, *op, BenignValue(), false);
}
BENCHMARK(BM_Rx942140_Benign);

void BM_Rx942190_Benign(benchmark::State& state) {
  static auto op = Build("rx", RxOfRule("942190"));
  RunOperator(state, *op, BenignValue(), false);
}
BENCHMARK(BM_Rx942190_Benign);

void BM_Rx942190_Attack(benchmark::State& state) {
  static auto op = Build("rx", RxOfRule("942190"));
  RunOperator(state, *op, WithTail(BenignValue(), "' union select 1,2,3--"), true);
}
BENCHMARK(BM_Rx942190_Attack);

}  // namespace
