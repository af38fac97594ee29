/*
 * Maps action names from rule text to the factories that build them. Get lower-cases the wanted
 * name, walks kRegistry and calls the factory of the matching row; Names lists the same table, so
 * both agree on which actions exist. An action made here is unconfigured, and its Init still has
 * to be given the argument.
 */
#include <utility>

#include "brackwin/internal/actions/actions.h"
#include "brackwin/internal/actions/registry_rows.h"
#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"

namespace brackwin::actions {
namespace {

using Factory = ActionPtr (*)();

// Lower-cased names; filled before main and read-only afterwards.
const std::pair<std::string_view, Factory> kRegistry[] = {
    {"allow", NewAllow},           {"auditlog", NewAuditLog},     {"block", NewBlock},
    {"capture", NewCapture},       {"chain", NewChain},           {"ctl", NewCtl},
    {"deny", NewDeny},             {"drop", NewDrop},             {"exec", NewExec},
    {"expirevar", NewExpireVar},   {"id", NewID},                 {"initcol", NewInitCol},
    {"log", NewLog},               {"logdata", NewLogData},       {"maturity", NewMaturity},
    {"msg", NewMsg},               {"multimatch", NewMultiMatch}, {"noauditlog", NewNoAuditLog},
    {"nolog", NewNoLog},           {"pass", NewPass},             {"phase", NewPhase},
    {"redirect", NewRedirect},     {"rev", NewRev},               {"setenv", NewSetEnv},
    {"setvar", NewSetVar},         {"severity", NewSeverity},     {"skip", NewSkip},
    {"skipafter", NewSkipAfter},   {"status", NewStatus},         {"t", NewT},
    {"tag", NewTag},               {"ver", NewVer},
};

}  // namespace

ActionResult Get(std::string_view name) {
  // The rows hold lower-cased names, so the key has to be lowered before the exact compare:
  // "SetVar" becomes "setvar" and matches.
  const std::string key = strings::ToLower(name);
  for (const auto& [n, factory] : kRegistry) {
    if (n == key) return {factory(), {}};
  }
  // The error quotes the lowered key, not the caller's spelling.
  return {nullptr, "invalid action " + strings::Quote(key)};
}

std::vector<std::string> Names() {
  // Names come in table order, which is alphabetical because the rows are.
  std::vector<std::string> names;
  for (const auto& row : kRegistry) names.emplace_back(row.first);
  return names;
}

}  // namespace brackwin::actions
