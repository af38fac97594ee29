#include "core/http/gzip.h"

#include <libdeflate.h>

#include <mutex>
#include <vector>

namespace dorrik::http {

namespace {
// zlib's Z_DEFAULT_COMPRESSION.
constexpr int kDefaultLevel = 6;

// The process's idle compressor states, the last given back on top. A
// state is made when none is idle and kept for the process's life: there
// are never more than bodies were compressed at once.
class StateStock {
 public:
  libdeflate_compressor* Take() {
    {
      std::lock_guard g(mu_);
      if (!idle_.empty()) {
        libdeflate_compressor* c = idle_.back();
        idle_.pop_back();
        return c;
      }
      // Room for every state there will be, so that giving one back never
      // allocates.
      idle_.reserve(made_ + 1);
      ++made_;
    }
    libdeflate_compressor* c = libdeflate_alloc_compressor(kDefaultLevel);
    if (!c) {
      std::lock_guard g(mu_);
      --made_;
    }
    return c;
  }
  void GiveBack(libdeflate_compressor* c) noexcept {
    std::lock_guard g(mu_);
    idle_.push_back(c);  // within the room reserved when it was made
  }
  size_t Idle() {
    std::lock_guard g(mu_);
    return idle_.size();
  }

 private:
  std::mutex mu_;
  std::vector<libdeflate_compressor*> idle_;
  size_t made_ = 0;
};

// Never destroyed: a task may still compress while the process exits.
StateStock& Stock() {
  static auto* stock = new StateStock();
  return *stock;
}

}  // namespace

GzipCompressor::GzipCompressor() = default;

GzipCompressor::~GzipCompressor() = default;

size_t GzipCompressor::IdleStates() { return Stock().Idle(); }

std::optional<std::string_view> GzipCompressor::Compress(std::string_view data) {
  libdeflate_compressor* c = Stock().Take();
  if (!c) return std::nullopt;
  // Given back however the call ends, a failed allocation included.
  struct Back {
    libdeflate_compressor* c;
    ~Back() { Stock().GiveBack(c); }
  } back{c};
  size_t bound = libdeflate_gzip_compress_bound(c, data.size());
  if (bound > capacity_) {
    // Grown, never shrunk: the next batch of this size reuses it. Not
    // zero-filled: the compressor writes what is sent.
    buffer_ = std::make_unique_for_overwrite<char[]>(bound);
    capacity_ = bound;
  }
  size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), buffer_.get(), capacity_);
  if (n == 0) return std::nullopt;
  return std::string_view(buffer_.get(), n);
}

}  // namespace dorrik::http
