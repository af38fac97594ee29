/*
 * Keeps one process-wide table that callers get by reference.
 */
#include "pipeline/seams.h"

namespace dorrik {

PipelineSeams& Seams() {
  static PipelineSeams seams;
  return seams;
}

void ResetSeamsForTest() { Seams() = PipelineSeams{}; }

}  // namespace dorrik
