/*
 * Keeps the job values behind one atomic shared pointer: publishing swaps it, and a reader's
 * snapshot stays alive while held.
 */
#include "record/har_job.h"

#include <atomic>

namespace dorrik {
namespace {

std::atomic<std::shared_ptr<const HarJobValues>>& Values() {
  static std::atomic<std::shared_ptr<const HarJobValues>> values{std::make_shared<const HarJobValues>()};
  return values;
}

}  // namespace

std::shared_ptr<const HarJobValues> HarJobValuesNow() { return Values().load(std::memory_order_acquire); }

void PublishHarJobValues(std::shared_ptr<const HarJobValues> values) {
  // Null becomes empty values, so readers can dereference without a check.
  if (!values) values = std::make_shared<const HarJobValues>();
  Values().store(std::move(values), std::memory_order_release);
}

}  // namespace dorrik
