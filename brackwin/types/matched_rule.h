// One rule's match inside one transaction, with the values it matched, and
// its two log lines in the ModSecurity style. The record is filled once by
// the transaction and never changed afterwards; it stays valid after the
// transaction closes, and keeps the rule it points at alive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "brackwin/types/match_data.h"
#include "brackwin/types/rule_metadata.h"

namespace brackwin::types {

struct MatchedRule {
  // Where the transaction stood when the rule matched. Never changed once
  // made, so the records of one transaction share it until the URI or an
  // address changes.
  struct Origin {
    std::string URI;
    std::string TransactionID;
    std::string ServerIPAddress;
    std::string ClientIPAddress;
  };

  std::string Message_;
  std::string Data_;
  bool Disruptive_ = false;
  bool Log_ = false;
  std::shared_ptr<const Origin> Origin_;  // null reads as all empty
  std::vector<MatchData> MatchedDatas_;
  std::shared_ptr<const RuleMetadata> Rule_;

  // One line per match datum: client, outcome, "Matched." (or the operator
  // clause when the rule has an operator description), then the bracketed
  // details. Empty when there are no match data.
  std::string AuditLog() const;
  // One line for the rule: client, outcome, message, the details of the
  // first datum and the msg/data of the later ones. Empty when there are no
  // match data.
  std::string ErrorLog() const;

  const std::string& ClientIPAddress() const { return Where().ClientIPAddress; }
  const std::string& Data() const { return Data_; }
  bool Disruptive() const { return Disruptive_; }
  bool Log() const { return Log_; }
  const std::vector<MatchData>& MatchedDatas() const { return MatchedDatas_; }
  const std::string& Message() const { return Message_; }
  const RuleMetadata& Rule() const;
  const std::string& ServerIPAddress() const { return Where().ServerIPAddress; }
  const std::string& TransactionID() const { return Where().TransactionID; }
  const std::string& URI() const { return Where().URI; }

 private:
  const Origin& Where() const;
};

}  // namespace brackwin::types
