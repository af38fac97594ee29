// What a rule declares about itself. Every rule begins with this record, so
// a rule is its own metadata; match records point at the rule through it.
#pragma once

#include <string>
#include <vector>

#include "brackwin/types/rule_phase.h"
#include "brackwin/types/rule_severity.h"

namespace brackwin::types {

// The fields a rule's evaluation and its matches read (the tags, the
// marker name, the phase and the id) come last, in one cache line of a
// rule beside the evaluating fields that follow this record, so that a
// rule is read from few cache lines.
struct RuleMetadata {
  std::string File_;
  int Line_ = 0;
  std::string Rev_;
  RuleSeverity Severity_;  // 0 (emergency) when the rule sets none
  std::string Version_;
  std::string Raw_;  // the rule's source text
  int Maturity_ = 0;
  int Accuracy_ = 0;
  // Operator description for the log lines; rules read from rule files
  // leave it empty.
  std::string Operator_;
  std::vector<std::string> Tags_;
  std::string SecMark_;  // the marker name of a marker rule
  RulePhase Phase_ = PhaseUnknown;
  int ID_ = 0;  // 0 for the second and later rules of a chain

  int Accuracy() const { return Accuracy_; }
  const std::string& File() const { return File_; }
  int ID() const { return ID_; }
  int Line() const { return Line_; }
  int Maturity() const { return Maturity_; }
  const std::string& Operator() const { return Operator_; }
  RulePhase Phase() const { return Phase_; }
  const std::string& Raw() const { return Raw_; }
  const std::string& Revision() const { return Rev_; }
  const std::string& SecMark() const { return SecMark_; }
  RuleSeverity Severity() const { return Severity_; }
  const std::vector<std::string>& Tags() const { return Tags_; }
  const std::string& Version() const { return Version_; }
};

}  // namespace brackwin::types
