// The buffered request or response body of one transaction. The body stays
// in memory up to MemoryLimit and moves whole to a temporary file beyond
// that; nothing past Limit is accepted. Readers re-read the body from the
// start without consuming it, so the body processors and the body
// variables can each read it. One task at a time: there is no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/internal/bodyprocessors/reader.h"

namespace brackwin::brackwinwaf {

struct BodyBufferOptions {
  std::string TmpPath;      // directory of the temporary file; empty: TMPDIR or /tmp
  int64_t MemoryLimit = 0;  // bytes kept in memory
  int64_t Limit = 0;        // bytes accepted in all
};

struct BodyWriteResult {
  size_t count = 0;
  std::string error;
};

class BodyBuffer {
 public:
  explicit BodyBuffer(BodyBufferOptions options);
  // Removes the temporary file, if any.
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Appends `data`. A write that would pass Limit fails with "limit reached
  // while writing" and stores nothing; file errors are passed on.
  BodyWriteResult Write(std::string_view data);
  // A new reader at the start of the body; it reads nothing after Reset.
  // With a release set, its LastingView hands out the body in memory, and
  // `release` is called before the bytes next change or go (Write, Reset),
  // so that the holders of those views copy what they keep.
  std::unique_ptr<bodyprocessors::Reader> Reader();
  void SetRelease(std::function<void()> release) { release_ = std::move(release); }
  int64_t Size() const { return length_; }
  // The hard limit from now on: a transaction's own limit (ctl) may lie
  // above or below the instance's. The memory limit stays, so a larger
  // body goes on in the temporary file.
  void SetLimit(int64_t limit) { options_.Limit = limit; }
  // Empties the buffer, detaches every reader and deletes the temporary
  // file; returns the close or delete error.
  std::string Reset();

  // Bytes of memory held for the body, also while empty.
  size_t MemoryCapacity() const { return memory_.capacity(); }
  // What Reset keeps of the memory of a larger body.
  static constexpr size_t kRetainedMemory = 64 * 1024;

  // The path of the temporary file, empty while the body is in memory.
  const std::string& FilePath() const { return path_; }
  const BodyBufferOptions& Options() const { return options_; }

  struct ReaderState {
    int64_t pos = 0;
    BodyBuffer* buffer = nullptr;  // null once detached
  };

 private:
  class BufferReader;
  bodyprocessors::ReadResult ReadAt(ReaderState& state, char* dst, size_t size);
  // Calls release_ once for the lasting views handed out since the last call.
  void Release() {
    if (!lent_) return;
    lent_ = false;
    release_();
  }

  BodyBufferOptions options_;
  std::string memory_;
  int fd_ = -1;  // the temporary file, -1 while in memory
  std::string path_;
  int64_t length_ = 0;
  std::vector<std::shared_ptr<ReaderState>> readers_;
  std::function<void()> release_;
  bool lent_ = false;  // a lasting view is out
};

}  // namespace brackwin::brackwinwaf
