// The HAR job being replayed in HAR-runner mode: what its upload carried.
//
// The HAR runner (commands/har_runner.h) publishes the values when it
// accepts an upload; the normalization names each record's application
// after the job, and the upload sends with the job's key, organisation
// and application domain. Readers take one snapshot per use, without a
// lock; the values are never changed in place.
#pragma once

#include <memory>
#include <string>

namespace dorrik {

struct HarJobValues {
  std::string api_key;     // "apikey" header
  std::string org;         // "org"
  std::string app;         // "app"
  std::string app_domain;  // "app-domain"
};

// The values of the last accepted upload (empty texts before any); never
// null.
std::shared_ptr<const HarJobValues> HarJobValuesNow();

// Replaces them as one whole value.
void PublishHarJobValues(std::shared_ptr<const HarJobValues> values);

}  // namespace dorrik
