// Whole-buffer gzip for request bodies, with the set-up done once.
//
// A `GzipCompressor` owns its compressor state and an output buffer and
// reuses both for every body, so compressing a batch allocates nothing
// once the buffer has grown to the largest batch seen, and no buffer is
// zero-filled before it is written. One per task: it is not shared between
// threads.
//
//   http::GzipCompressor gz;                  // once per task
//   auto z = gz.Compress(body);               // per body
//   if (!z) ...                               // failure: nothing to send
//   send(*z);                                 // valid until the next Compress
//
// The output is one gzip member at the default compression level (6), as
// any gzip reader inflates it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

struct libdeflate_compressor;

namespace dorrik::http {

class GzipCompressor {
 public:
  GzipCompressor();
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // The gzip bytes of `data`, a view of this compressor's own buffer that
  // stays valid until the next call; empty optional on failure.
  std::optional<std::string_view> Compress(std::string_view data);

 private:
  struct Free {
    void operator()(libdeflate_compressor* c) const;
  };
  std::unique_ptr<libdeflate_compressor, Free> compressor_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
};

}  // namespace dorrik::http
