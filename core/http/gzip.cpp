#include "core/http/gzip.h"

#include <libdeflate.h>

namespace dorrik::http {

namespace {
// zlib's Z_DEFAULT_COMPRESSION.
constexpr int kDefaultLevel = 6;
}  // namespace

void GzipCompressor::Free::operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }

GzipCompressor::GzipCompressor() : compressor_(libdeflate_alloc_compressor(kDefaultLevel)) {}

GzipCompressor::~GzipCompressor() = default;

std::optional<std::string_view> GzipCompressor::Compress(std::string_view data) {
  if (!compressor_) return std::nullopt;
  size_t bound = libdeflate_gzip_compress_bound(compressor_.get(), data.size());
  if (bound > capacity_) {
    // Grown, never shrunk: the next batch of this size reuses it. Not
    // zero-filled: the compressor writes what is sent.
    buffer_ = std::make_unique_for_overwrite<char[]>(bound);
    capacity_ = bound;
  }
  size_t n = libdeflate_gzip_compress(compressor_.get(), data.data(), data.size(), buffer_.get(), capacity_);
  if (n == 0) return std::nullopt;
  return std::string_view(buffer_.get(), n);
}

}  // namespace dorrik::http
