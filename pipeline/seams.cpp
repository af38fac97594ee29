#include "pipeline/seams.h"

namespace dorrik {
namespace {

PipelineSeams MakeDefaults() {
  PipelineSeams s;
  s.getAPIPathParams = [](const NormalizedMsgInfo&, const std::string&) {
    return std::pair<std::string, std::map<std::string, std::string>>{};
  };
  s.ApplyPostMergeOverrideResponseCodeIfNeeded = [](NormalizedMsgInfo*, PSrcInfo_PSourceType) {};
  return s;
}

}  // namespace

PipelineSeams& Seams() {
  static PipelineSeams seams = MakeDefaults();
  return seams;
}

void ResetSeamsForTest() { Seams() = MakeDefaults(); }

}  // namespace dorrik
