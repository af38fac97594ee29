/*
 * Counts a body over the cap and logs it when a line is due.
 */
#include "core/http/body_cap.h"

#include "core/log/log.h"

namespace dorrik::http {

void BodyCapNotes::Note(Case c) {
  std::atomic<uint64_t>* counter = c == kPartial ? counters_.partial : counters_.refused;
  // A listener may have no counter for this case.
  if (counter) counter->fetch_add(1, std::memory_order_relaxed);
  const uint64_t total = total_[c].fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t n = line_[c].Add();
  // No line is due yet; a later one includes this body.
  if (n == 0) return;
  LError(nullptr, label_, "request bodies over the cap of ", static_cast<uint64_t>(limit_), " bytes ",
         c == kPartial ? "judged on their first bytes: " : "refused (413): ", n, ", ", total, " since start");
}

}  // namespace dorrik::http
