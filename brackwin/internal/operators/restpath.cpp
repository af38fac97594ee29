// restpath: the value matches a path template such as /users/{id}; the
// placeholders' texts become ARGS_PATH entries.
#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/operators/factories.h"
#include "brackwin/internal/operators/regex.h"
#include "brackwin/internal/operators/tx_access.h"

namespace brackwin::operators {
namespace {

class RestPath final : public Operator {
 public:
  // names_ reads the member re_, not the parameter, which has been moved from by then. This relies
  // on re_ being declared before names_.
  explicit RestPath(std::unique_ptr<Regex> re) : re_(std::move(re)), names_(re_->GroupNames()) {}

  bool Evaluate(plugintypes::TransactionState& tx, std::string_view value) const override {
    std::vector<std::string_view> groups;
    // names_ also has an entry for index 0, so its size leaves room for the whole match and every
    // group.
    if (!re_->MatchGroups(value, names_.size(), &groups)) return false;
    for (size_t i = 1; i < groups.size() && i < names_.size(); ++i) {
      if (!names_[i].empty()) SetArgsPath(tx, names_[i], groups[i]);
    }
    return true;
  }

 private:
  std::unique_ptr<Regex> re_;
  std::vector<std::string> names_;
};

}  // namespace

// Turns the template into a regular expression: /users/{id} becomes \/users\/(?P<id>.*).
// Characters other than slashes and placeholders pass through unchanged, so regex syntax in the
// argument stays active.
OperatorResult NewRestPath(const OperatorOptions& o) {
  std::string pattern;
  pattern.reserve(o.Arguments.size() * 2);
  for (char c : o.Arguments) {
    if (c == '/') pattern += "\\/";
    else pattern.push_back(c);
  }
  // Each "{name}" becomes a greedy named group.
  std::string out;
  // Everything before pos has already been copied to out or replaced by a group.
  size_t pos = 0;
  for (;;) {
    size_t open = pattern.find('{', pos);
    if (open == std::string::npos) break;
    size_t close = pattern.find('}', open + 1);
    if (close == std::string::npos) break;
    if (close == open + 1) {  // "{}" is no placeholder; look again after the "{"
      out.append(pattern, pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    out.append(pattern, pos, open - pos);
    out += "(?P<" + pattern.substr(open + 1, close - open - 1) + ">.*)";
    pos = close + 1;
  }
  // Copies what follows the last placeholder, including a "{" that has no closing brace.
  out.append(pattern, pos, std::string::npos);
  std::string error;
  // With the fallback off, a pattern RE2 rejects, such as one with a repeated placeholder name,
  // returns RE2's message as the error.
  auto re = Regex::Compile(out, Regex::Encoding::kUtf8, false, &error);
  if (!re) return OperatorResult::Error(error);
  return {std::make_shared<RestPath>(std::move(re)), {}};
}

}  // namespace brackwin::operators
