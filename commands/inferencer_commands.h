// The route-tree commands.
//
// "dp-test-inferencer": a self-test of the route tree of API path patterns.
// It builds a private tree from fixed patterns, looks fixed paths up in
// it, logs each outcome, and answers the JSON string "PASS" or "FAIL".
//
// "dp-dump-inferencer" and "dp-apiconfig": for every application of the
// policy, the API path trees and the per-API table that the session module
// built from it.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorrik {
struct SessionPerAppConfigType;
}

namespace dorrik::commands {

// One case: the pattern inserted, the path looked up, and what the lookup
// must give (names and values joined by ",").
struct InferencerCase {
  const char* path;
  const char* uri;  // the pattern
  const char* param_keys;
  const char* param_vals;
  bool present;  // the path must be found
  bool invalid;  // the pattern is expected to be rejected
};

// The fixed cases of the command.
std::span<const InferencerCase> InferencerCases();

// Runs the cases on a fresh tree; true when none failed.
bool TestInferencerCases(std::span<const InferencerCase> cases);

// The session policy object of an application, or null.
using SessionPolicyLookup = std::function<std::shared_ptr<const SessionPerAppConfigType>(std::string_view app)>;

// "dp-dump-inferencer": application to {method + " Paths": {path: true},
// "Tree": every method's path tree printed into one text, "WildCardTree":
// the printed wildcard tree}; {} for an application without an object.
boost::json::object DumpInferencerJson(const std::vector<std::string>& apps, const SessionPolicyLookup& lookup);

// "dp-apiconfig": application to its API configuration {"Map": {...}},
// for the applications that have an object.
boost::json::object DumpAPIConfigJson(const std::vector<std::string>& apps, const SessionPolicyLookup& lookup);

void RegisterInferencerCommands();

}  // namespace dorrik::commands
