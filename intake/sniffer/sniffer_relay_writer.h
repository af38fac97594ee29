// The relay's JSON list of kong_log, one batch at a time: each record is
// written as the controller's log route reads it (the Kong list writer),
// into one buffer per batch that later batches reuse.
//
//   SnifferRelayList list;
//   list.AppendLog(convertProtoToKong(tx, mode, options));
//   if (list.size() == kSnifferBatchSize) Send(list.Take());
//
// Not thread-safe: one list per reading loop.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "intake/kong/kong_log.h"

namespace dorrik {

class SnifferRelayList {
 public:
  SnifferRelayList();

  // The next record.
  void AppendLog(const kong_log& log);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The list's JSON text ("[...]"); the list starts empty again.
  std::string Take();

 private:
  std::string out_;
  size_t count_ = 0;
};

// The records of one batch: the list's text waits in a buffer that a
// later batch reuses once the connector has sent it, so a batch's bytes
// never land on freshly mapped pages. Thread-safe.
std::shared_ptr<const std::string> SnifferRelayBytes(std::string bytes);
std::string SnifferRelayBuffer();

}  // namespace dorrik
