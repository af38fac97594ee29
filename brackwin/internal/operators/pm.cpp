// pm, pmFromFile, pmFromDataset: any of a list of phrases occurs in the
// value, ignoring ASCII case.
#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/operators/aho_corasick.h"
#include "brackwin/internal/operators/data_file.h"
#include "brackwin/internal/operators/factories.h"
#include "brackwin/internal/operators/literal_prefilter.h"
#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"

namespace brackwin::operators {
namespace {

constexpr size_t kMaxPmCaptures = 10;

// Lists up to this many phrase bytes also give a pre-filter, one clause
// of all the phrases, so that alike rules screen their values together
// (the large lists of data files would make the joint automaton large).
constexpr size_t kMaxPrefilterPhraseBytes = 2048;

class Pm final : public Operator {
 public:
  Pm(const std::vector<std::string>& phrases, AhoCorasick::Form form) : ac_(phrases, form) {
    std::vector<std::vector<std::string>> clause(1);
    size_t bytes = 0;
    for (const auto& phrase : phrases) {
      if (phrase.empty()) continue;  // dropped by the automaton too
      bytes += phrase.size();
      clause[0].push_back(phrase);
    }
    if (bytes <= kMaxPrefilterPhraseBytes) prefilter_ = LiteralPrefilter::FromClauses(clause);
  }

  bool Evaluate(plugintypes::TransactionState& tx, std::string_view value) const override {
    // Values seldom match: the one-pass test settles most of them before
    // the match positions are worked out.
    if (!ac_.Contains(value)) return false;
    if (!tx.Capturing()) return true;
    std::vector<AhoCorasick::Match> matches;
    ac_.FindAll(value, kMaxPmCaptures, &matches);
    for (size_t i = 0; i < matches.size(); ++i) {
      tx.CaptureField(static_cast<int>(i), value.substr(matches[i].start, matches[i].length));
    }
    return !matches.empty();
  }
  // No phrase occurs (ASCII case folded), or the text holds a byte >= 0x80.
  const LiteralPrefilter* Prefilter() const override { return prefilter_.get(); }

 private:
  AhoCorasick ac_;
  std::unique_ptr<LiteralPrefilter> prefilter_;
};

}  // namespace

OperatorResult NewPm(const OperatorOptions& o) {
  std::string lowered = strings::ToLower(o.Arguments);
  std::vector<std::string> phrases;
  std::string_view rest = lowered;
  for (;;) {
    size_t blank = rest.find(' ');
    phrases.emplace_back(rest.substr(0, blank));  // empty phrases are dropped by the automaton
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return {std::make_shared<Pm>(phrases, AhoCorasick::Form::kDeterministic), {}};
}

OperatorResult NewPmFromFile(const OperatorOptions& o) {
  std::string resolved;
  auto file = LoadFromFile(o.Arguments, o.Path, o.Root ? *o.Root : OSFileReader(), &resolved);
  if (!file.error.empty()) return OperatorResult::Error(file.error);
  std::vector<DataLine> lines;
  std::string error;
  if (!ReadDataLines(file.data, resolved, &lines, &error)) return OperatorResult::Error(error);
  std::vector<std::string> phrases;
  phrases.reserve(lines.size());
  for (const auto& line : lines) phrases.push_back(strings::ToLower(line.text));
  return {std::make_shared<Pm>(phrases, AhoCorasick::Form::kSparse), {}};
}

OperatorResult NewPmFromDataset(const OperatorOptions& o) {
  if (!o.Datasets) return OperatorResult::Error("dataset " + strings::Quote(o.Arguments) + " not found");
  auto it = o.Datasets->find(o.Arguments);
  if (it == o.Datasets->end()) {
    return OperatorResult::Error("dataset " + strings::Quote(o.Arguments) + " not found");
  }
  return {std::make_shared<Pm>(it->second, AhoCorasick::Form::kDeterministic), {}};
}

}  // namespace brackwin::operators
