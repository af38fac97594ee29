/*
 * Maps operator names to the factories that build them. Get looks a name up and hands the options
 * to its factory, while Register adds to the same map that holds the built-in entries. The map has
 * no lock, so registration must be finished before other threads call Get.
 */
#include <map>
#include <string>

#include "brackwin/internal/operators/factories.h"
#include "brackwin/internal/operators/operator.h"

namespace brackwin::operators {
namespace {

using Registry = std::map<std::string, OperatorFactory, std::less<>>;

Registry& TheRegistry() {
  // Built on the first call, so Register also works from another file's static initializer,
  // whatever the order.
  static Registry registry = {
      {"beginsWith", NewBeginsWith},
      {"contains", NewContains},
      {"detectSQLi", NewDetectSQLi},
      {"detectXSS", NewDetectXSS},
      {"endsWith", NewEndsWith},
      {"eq", NewEq},
      {"ge", NewGe},
      {"geoLookup", NewGeoLookup},
      {"gt", NewGt},
      {"inspectFile", NewInspectFile},
      {"ipMatch", NewIpMatch},
      {"ipMatchFromDataset", NewIpMatchFromDataset},
      {"ipMatchFromFile", NewIpMatchFromFile},
      {"le", NewLe},
      {"lt", NewLt},
      {"noMatch", NewNoMatch},
      {"pm", NewPm},
      {"pmFromDataset", NewPmFromDataset},
      {"pmFromFile", NewPmFromFile},
      {"rbl", NewRbl},
      {"restpath", NewRestPath},
      {"rx", NewRx},
      {"streq", NewStrEq},
      {"unconditionalMatch", NewUnconditionalMatch},
      {"validateByteRange", NewValidateByteRange},
      {"validateNid", NewValidateNid},
      {"validateUrlEncoding", NewValidateUrlEncoding},
      {"validateUtf8Encoding", NewValidateUtf8Encoding},
      {"within", NewWithin},
  };
  return registry;
}

}  // namespace

OperatorResult Get(std::string_view name, const OperatorOptions& options) {
  const Registry& registry = TheRegistry();
  // The transparent comparator std::less<> lets find take the string_view without building a
  // string.
  auto it = registry.find(name);
  if (it == registry.end()) return OperatorResult::Error("operator " + std::string(name) + " not found");
  return it->second(options);
}

void Register(std::string_view name, OperatorFactory factory) {
  // An existing name, built-in ones included, gets the new factory in place of its old one.
  TheRegistry()[std::string(name)] = std::move(factory);
}

}  // namespace brackwin::operators
