// Operators: the test a rule applies to each of its (transformed) values.
//
// A rule names its operator as "@name argument"; the parser builds it once
// through Get() with the rule's OperatorOptions and the evaluator calls
// Evaluate() once per value, applying any "!" negation itself. Operators are
// shared by every transaction that evaluates the rule, so Evaluate() must not
// change the operator: per-evaluation state lives in locals.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brackwin/types/result.h"

namespace brackwin::plugintypes {
class TransactionState;
}

namespace brackwin::operators {

class LiteralPrefilter;

class Operator {
 public:
  virtual ~Operator() = default;
  // True when `value` matches. Never fails: unreadable numbers, addresses
  // and failed lookups simply do not match.
  virtual bool Evaluate(plugintypes::TransactionState& tx, std::string_view value) const = 0;
  // A necessary condition the operator tests first, or null: for a value
  // it turns away (MayMatch false) Evaluate answers false and does
  // nothing else (no capture). Lets the evaluator screen the values of
  // several rules at once without calling them.
  virtual const LiteralPrefilter* Prefilter() const { return nullptr; }
  // Evaluate for a value that Prefilter() let through, which need not be
  // asked again.
  virtual bool EvaluatePassed(plugintypes::TransactionState& tx, std::string_view value) const {
    return Evaluate(tx, value);
  }
};

// Where data files are read from. The default reads the operating system's
// file system; tests and embedders may hand in their own.
class FileReader {
 public:
  struct Result {
    std::string data;
    std::string error;       // empty on success
    bool not_found = false;  // the error means "no such file"
  };
  virtual ~FileReader() = default;
  virtual Result ReadFile(const std::string& path) const = 0;
};

// The operating system's file system.
const FileReader& OSFileReader();

using DatasetMap = std::unordered_map<std::string, std::vector<std::string>>;

struct OperatorOptions {
  // The argument after the operator name, trimmed.
  std::string Arguments;
  // Directories searched, in order, for data files given by a relative path.
  std::vector<std::string> Path;
  // Where data files are read from; null means the operating system's.
  const FileReader* Root = nullptr;
  // Named phrase and address lists (SecDataset); may be null.
  const DatasetMap* Datasets = nullptr;
};

// An operator (`value`, never null on success), or the reason it could
// not be built.
using OperatorResult = types::Result<std::shared_ptr<const Operator>>;

using OperatorFactory = std::function<OperatorResult(const OperatorOptions&)>;

// Builds the operator registered under `name` (matched exactly, case
// included). An unknown name gives "operator <name> not found".
OperatorResult Get(std::string_view name, const OperatorOptions& options);

// Registers (or replaces) the factory for `name`. Only to be called during
// start-up, before any rule is parsed: the registry is read without a lock.
void Register(std::string_view name, OperatorFactory factory);

}  // namespace brackwin::operators
