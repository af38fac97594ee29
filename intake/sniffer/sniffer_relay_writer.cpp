#include "intake/sniffer/sniffer_relay_writer.h"

#include <memory>
#include <mutex>
#include <vector>

#include "intake/kong/kong_log_writer.h"

namespace dorrik {
namespace {

// Buffers whose batch has been sent, kept for the next batches: as many as
// the connector holds at once, in the common case. Never destroyed: a batch
// may be released by the queue during the exit's static destruction.
struct RelayBuffers {
  std::mutex mu;
  std::vector<std::string> free;
};
RelayBuffers& Buffers() {
  static auto* buffers = std::make_unique<RelayBuffers>().release();
  return *buffers;
}
constexpr size_t kPoolBuffers = 8;
// A buffer grown by a batch of very large records is not kept.
constexpr size_t kPoolBufferBytes = 1 << 20;

}  // namespace

std::string SnifferRelayBuffer() {
  RelayBuffers& b = Buffers();
  std::lock_guard g(b.mu);
  if (b.free.empty()) return {};
  std::string s = std::move(b.free.back());
  b.free.pop_back();
  return s;
}

namespace {

// Frees a batch's bytes by keeping their buffer for a later batch.
struct GiveBack {
  void operator()(std::string* s) const {
    std::unique_ptr<std::string> owned(s);
    if (owned->capacity() > kPoolBufferBytes) return;
    owned->clear();
    RelayBuffers& b = Buffers();
    std::lock_guard g(b.mu);
    if (b.free.size() < kPoolBuffers) b.free.push_back(std::move(*owned));
  }
};

}  // namespace

std::shared_ptr<const std::string> SnifferRelayBytes(std::string bytes) {
  return std::unique_ptr<std::string, GiveBack>(new std::string(std::move(bytes)));
}

SnifferRelayList::SnifferRelayList() : out_(SnifferRelayBuffer()) { out_.push_back('['); }

std::string SnifferRelayList::Take() {
  out_.push_back(']');
  std::string done = std::move(out_);
  out_ = SnifferRelayBuffer();
  // Room for a batch like the last one, so that a fresh buffer (none
  // released yet while the connector is behind) is not regrown record by
  // record.
  if (out_.capacity() < done.size() + done.size() / 8) out_.reserve(done.size() + done.size() / 8);
  out_.push_back('[');
  count_ = 0;
  return done;
}

void SnifferRelayList::AppendLog(const kong_log& log) {
  if (count_++ > 0) out_.push_back(',');
  AppendKongLogJson(out_, log);
}

}  // namespace dorrik
