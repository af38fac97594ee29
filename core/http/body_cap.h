// The count and the log of the request bodies that outgrow a listener's
// cap: those cut to the cap and handled (routes that take partial bodies)
// and those answered 413. Each case adds to the listener's counter and has
// its own error line, said at most once a second with the count since the
// last one (core/log/summed_line.h).
//
//   BodyCapNotes notes("init_kong_downstream: ", o.body_limit, o.body_cap_counters);
//   notes.Note(BodyCapNotes::kRefused);
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/http/server.h"
#include "core/log/summed_line.h"

namespace dorrik::http {

class BodyCapNotes {
 public:
  enum Case { kPartial, kRefused };

  BodyCapNotes(std::string label, size_t limit, BodyCapCounters counters)
      : label_(std::move(label)), limit_(limit), counters_(counters) {}

  void Note(Case c);

 private:
  const std::string label_;
  const size_t limit_;
  const BodyCapCounters counters_;
  std::atomic<uint64_t> total_[2]{};  // since this listener started
  SummedLine line_[2];
};

}  // namespace dorrik::http
