/*
 * Keeps a body in memory while it fits MemoryLimit and moves it whole to a temporary file when a
 * write would pass that, with Limit as the cap over both. Readers reach the buffer through a
 * shared state object, which Reset detaches, so they may outlive the body. Write and Reset call
 * Release before they touch bytes that a reader may have lent out.
 */
#include "brackwin/internal/brackwinwaf/body_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brackwin::brackwinwaf {
namespace {

// Reads errno, so it has to run before any other call can change it; Write makes the text before
// it closes and unlinks the file.
std::string ErrnoText(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

// write may take only part of the data, so the loop goes on with the rest and repeats a call that
// a signal broke off.
std::string WriteFully(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoText("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

class BodyBuffer::BufferReader final : public bodyprocessors::Reader {
 public:
  explicit BufferReader(std::shared_ptr<ReaderState> state) : state_(std::move(state)) {}
  bodyprocessors::ReadResult Read(char* dst, size_t size) override {
    if (state_->buffer == nullptr) return {0, true, {}};
    return state_->buffer->ReadAt(*state_, dst, size);
  }
  // Does not move the position. A body in a file has no bytes in memory to show, hence false.
  bool View(std::string_view* rest) const override {
    const BodyBuffer* b = state_->buffer;
    if (b == nullptr) {
      *rest = {};
      return true;
    }
    if (b->fd_ >= 0) return false;
    *rest = std::string_view(b->memory_).substr(std::min(b->memory_.size(), static_cast<size_t>(state_->pos)));
    return true;
  }
  bool LastingView(std::string_view* rest) override {
    BodyBuffer* b = state_->buffer;
    if (b == nullptr || !b->release_ || !View(rest)) return false;
    b->lent_ = true;
    return true;
  }

 private:
  std::shared_ptr<ReaderState> state_;
};

BodyBuffer::BodyBuffer(BodyBufferOptions options) : options_(std::move(options)) {}

// The owner is going too: nobody is left to hold views.
BodyBuffer::~BodyBuffer() {
  lent_ = false;
  Reset();
}

BodyWriteResult BodyBuffer::Write(std::string_view data) {
  if (data.empty()) return {};
  const auto n = static_cast<int64_t>(data.size());
  // The hard limit first, so it holds even with MemoryLimit above Limit.
  if (n > options_.Limit - length_) return {0, "limit reached while writing"};
  Release();
  // With a MemoryLimit of 10 and 8 bytes held, 2 more stay in memory and 3 more move everything to
  // the file. From then on fd_ keeps later writes there until Reset.
  if (fd_ < 0 && length_ + n <= options_.MemoryLimit) {
    memory_.append(data);
    length_ += n;
    return {data.size(), {}};
  }
  if (fd_ < 0) {
    std::string dir = options_.TmpPath;
    if (dir.empty()) {
      const char* env = std::getenv("TMPDIR");
      dir = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    std::string pattern = dir + "/bodyXXXXXX";
    // Replaces the X's in place, so `pattern` is the real path afterwards.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return {0, ErrnoText("create temporary file in", dir)};
    if (std::string err = WriteFully(fd, memory_, pattern); !err.empty()) {
      ::close(fd);
      ::unlink(pattern.c_str());
      return {0, err};
    }
    // Set only once the earlier bytes are in the file; a failure before this leaves memory_ and
    // length_ as they were.
    fd_ = fd;
    path_ = std::move(pattern);
    memory_.clear();
    memory_.shrink_to_fit();
  }
  if (std::string err = WriteFully(fd_, data, path_); !err.empty()) return {0, err};
  length_ += n;
  return {data.size(), {}};
}

std::unique_ptr<bodyprocessors::Reader> BodyBuffer::Reader() {
  auto state = std::make_shared<ReaderState>();
  state->buffer = this;
  readers_.push_back(state);
  return std::make_unique<BufferReader>(std::move(state));
}

bodyprocessors::ReadResult BodyBuffer::ReadAt(ReaderState& state, char* dst, size_t size) {
  if (state.pos >= length_) return {0, true, {}};
  if (fd_ >= 0) {
    for (;;) {
      // pread leaves the file offset alone, so writes still append and readers do not disturb each
      // other.
      ssize_t n = ::pread(fd_, dst, size, state.pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, false, ErrnoText("read", path_)};
      state.pos += n;
      return {static_cast<size_t>(n), n == 0 || state.pos >= length_, {}};
    }
  }
  // With 10 bytes held and the position at 6, a request for 8 gets 4, and the end is reported
  // along with them.
  size_t n = std::min(size, static_cast<size_t>(length_ - state.pos));
  std::memcpy(dst, memory_.data() + state.pos, n);
  state.pos += static_cast<int64_t>(n);
  return {n, state.pos >= length_, {}};
}

std::string BodyBuffer::Reset() {
  // A pooled buffer keeps its memory for the next body, but not the room
  // of one large body for ever.
  Release();
  if (memory_.capacity() > kRetainedMemory) std::string().swap(memory_);
  memory_.clear();
  length_ = 0;
  for (auto& r : readers_) {
    r->buffer = nullptr;
    r->pos = 0;
  }
  readers_.clear();
  if (fd_ < 0) return {};
  int fd = fd_;
  std::string path = std::move(path_);
  // Forgotten before close and unlink, so the buffer can be used again even if one of them fails.
  fd_ = -1;
  path_.clear();
  if (::close(fd) != 0) return ErrnoText("close", path);
  if (::unlink(path.c_str()) != 0) return ErrnoText("remove", path);
  return {};
}

}  // namespace brackwin::brackwinwaf
