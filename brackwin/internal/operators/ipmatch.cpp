// ipMatch, ipMatchFromFile, ipMatchFromDataset: the value is an address
// inside one of a list of networks.
#include "brackwin/internal/operators/data_file.h"
#include "brackwin/internal/operators/factories.h"
#include "brackwin/internal/operators/ip_network.h"
#include "brackwin/internal/strings/quote.h"

namespace brackwin::operators {
namespace {

// Holds the networks parsed at build time and tries them in order until one contains the value. A
// value that is not a bare address, such as one with a port, does not match.
class IpMatch final : public Operator {
 public:
  explicit IpMatch(std::vector<IpNetwork> nets) : nets_(std::move(nets)) {}
  bool Evaluate(plugintypes::TransactionState&, std::string_view value) const override {
    IpAddress a;
    if (!ParseIpAddress(value, &a)) return false;
    for (const auto& n : nets_) {
      if (n.Contains(a)) return true;
    }
    return false;
  }

 private:
  std::vector<IpNetwork> nets_;
};

}  // namespace

// An empty argument is not an error here: it builds an operator with no networks, which never
// matches.
OperatorResult NewIpMatch(const OperatorOptions& o) {
  std::vector<IpNetwork> nets;
  std::string error;
  if (!ParseIpList(o.Arguments, &nets, &error)) return OperatorResult::Error(error);
  return {std::make_shared<IpMatch>(std::move(nets)), {}};
}

OperatorResult NewIpMatchFromDataset(const OperatorOptions& o) {
  // Points into the caller's dataset and is used only during the build; the finished operator
  // keeps its own networks.
  const std::vector<std::string>* entries = nullptr;
  if (o.Datasets) {
    auto it = o.Datasets->find(o.Arguments);
    if (it != o.Datasets->end()) entries = &it->second;
  }
  // A dataset that exists but has no entries gets the same error as an unknown one.
  if (!entries || entries->empty()) {
    return OperatorResult::Error("dataset " + strings::Quote(o.Arguments) + " not found");
  }
  std::vector<IpNetwork> nets;
  // An entry may itself be a comma-separated list, and all of them add to the same vector.
  for (const auto& e : *entries) {
    std::string error;
    if (!ParseIpList(e, &nets, &error)) {
      return OperatorResult::Error("dataset " + strings::Quote(o.Arguments) + ": " + error);
    }
  }
  return {std::make_shared<IpMatch>(std::move(nets)), {}};
}

OperatorResult NewIpMatchFromFile(const OperatorOptions& o) {
  std::string resolved;
  // A Root in the options replaces the disk. The file result must stay alive through the loop
  // below, since the lines are views into its data.
  auto file = LoadFromFile(o.Arguments, o.Path, o.Root ? *o.Root : OSFileReader(), &resolved);
  if (!file.error.empty()) return OperatorResult::Error(file.error);
  std::vector<DataLine> lines;
  std::string error;
  if (!ReadDataLines(file.data, resolved, &lines, &error)) return OperatorResult::Error(error);
  std::vector<IpNetwork> nets;
  for (const auto& line : lines) {
    if (!ParseIpList(line.text, &nets, &error)) {
      // The line number counts comments and blank lines too, so it can be looked up in the file
      // directly.
      return OperatorResult::Error(resolved + ":" + std::to_string(line.number) + ": " + error);
    }
  }
  return {std::make_shared<IpMatch>(std::move(nets)), {}};
}

}  // namespace brackwin::operators
