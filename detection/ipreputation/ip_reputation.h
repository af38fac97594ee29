// The IP-reputation module ("IPReputation" row): looks each request's
// client address up in one prefix tree holding the networks of the
// countries the global policy blocks (from GeoLite2 country CSV files) and
// those of a reputation list, adds a firewall-style finding for a hit
// (rule 910110 for a listed address, 910100 for a blocked country, or the
// policy's own ids) and votes the configured action.
//
// Threading: a global policy update (main loop) builds a whole new state,
// the tree with the actions and rule ids, and publishes it in one step;
// records read it without locks through a per-thread reference. A
// published state never changes.
//
//   RegisterIpReputationModule();                       // from main, before initModulesInfra
//   ipReputationGlobalPolicyUpdate(global);             // policy task
//   ModuleReturn r = ipReputationDataHandler(rec, app); // any task
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/module_action.h"
#include "pipeline/modules/module_types.h"
#include "pipeline/rulesfilter/ip_prefix_tree.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SystemPolicyObject;

// The value kept for each network of the tree.
struct treeMetaDataType {
  uint32_t countryID = 0;   // GeoLite2 geoname id
  std::string countryCode;  // ISO country code
  std::string countryName;  // the configured name, lower case
  bool badIPReputation = false;
  bool blockedCountry = false;
};

// One blocked country found in the locations file.
struct countryDataType {
  uint32_t countryID = 0;
  std::string countryCode;
  std::string countryName;

  friend bool operator==(const countryDataType&, const countryDataType&) = default;
};

using IPReputationTree = rulesfilter::IPPrefixMap<treeMetaDataType>;

// What one global policy update decided.
struct IpReputationStateType {
  std::shared_ptr<const IPReputationTree> ipTree;  // null until the first update
  ModuleAction ipReputationAction = ModuleAction::None;
  ModuleAction geoLocationAction = ModuleAction::None;
  uint64_t ipReputationRuleID = 0;
  uint64_t geoLocationRuleID = 0;
  // IpReputationAuditText(ipReputationRuleID), made once per update.
  std::string ipReputationAuditText;
};

// The per-application policy object.
struct IpGeoReputationPerAppPolicyObjType {
  bool IpReputationEnabled = false;
  bool GeoLocationEnabled = false;
};

// The state in force (a per-thread reference; valid until this thread asks
// again after a new state was published).
const std::shared_ptr<const IpReputationStateType>& IpReputationState();

bool ipReputationInit();
// Rebuilds the tree and re-reads actions and rule ids. False when the
// reputation list could not be loaded: the tree in force is kept.
bool ipReputationGlobalPolicyUpdate(const SystemPolicyObject& global);
IpGeoReputationPerAppPolicyObjType ipReputationAppPolicyUpdate(const SystemPolicyObject& app);
// The vote for one record; `app` null when the application has no object.
ModuleReturn ipReputationDataHandler(NormalizedMsgInfo& rec, const IpGeoReputationPerAppPolicyObjType* app);

// The tree value for the record's client address: (2, value) when found,
// (0, null) when not. The value lives as long as `state`.
std::pair<int, const treeMetaDataType*> actionGeoIP(const NormalizedMsgInfo& rec, const IpReputationStateType& state);

// Appends one finding to the record.
void ipReputationRaiseAlert(NormalizedMsgInfo& rec, ModuleAction action, uint64_t ruleID, std::string auditText);
// The audit texts of the two findings.
std::string IpReputationAuditText(uint64_t ruleID);
std::string GeoLocationAuditText(uint64_t ruleID, std::string_view countryCode);

// The steps of a global update, for tests.
bool actionProcessGeoIPLocFile(const std::string& path, const std::vector<std::string>& countries,
                               std::vector<countryDataType>& out);
bool actionProcessIPBlocksFile(const std::string& path, const std::vector<countryDataType>& countries,
                               IPReputationTree& tree);
bool readIPReputationFile(const std::string& path, IPReputationTree& tree);

// The row's slots, handed to the module registry.
void RegisterIpReputationModule();

// Tests: forget the state in force.
void ResetIpReputationForTest();

}  // namespace dorrik
