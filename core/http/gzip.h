// Whole-buffer gzip for request bodies, with the set-up done once.
//
// A `GzipCompressor` owns an output buffer and reuses it for every body, so
// compressing a batch allocates nothing once the buffer has grown to the
// largest batch seen, and no buffer is zero-filled before it is written.
// One per task: it is not shared between threads.
//
// The compressor state itself (a few hundred KiB of match-finder tables)
// is not the task's: each Compress borrows one from a process-wide stock
// and gives it back at once, the one given back last going out first. So a
// process with fifty upload tasks holds about as many states as it
// compresses bodies at once (near its processor count), and the state a
// task borrows is the one that was just in use, still in the processor's
// caches, instead of its own, untouched since its last batch.
//
//   http::GzipCompressor gz;                  // once per task
//   auto z = gz.Compress(body);               // per body
//   if (!z) ...                               // failure: nothing to send
//   send(*z);                                 // valid until the next Compress
//
// The output is one gzip member at the default compression level (6), as
// any gzip reader inflates it; which state compressed a body does not
// change its bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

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

  // Compressor states made so far and not in use now (for tests).
  static size_t IdleStates();

 private:
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
};

}  // namespace dorrik::http
