// A pull reader over a body: the body buffer hands these out and the body
// processors consume them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brackwin::bodyprocessors {

struct ReadResult {
  size_t count = 0;
  bool eof = false;   // no more data after these `count` bytes
  std::string error;  // a read failure; empty when none
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to `size` bytes of `dst`.
  virtual ReadResult Read(char* dst, size_t size) = 0;
  // The bytes still to come, when the reader knows; -1 otherwise.
  virtual int64_t Remaining() const { return -1; }
  // The bytes still to come as one view, when the reader has them in
  // memory: true, and `rest` stays valid while the body is neither written
  // nor reset. Nothing is consumed.
  virtual bool View(std::string_view* rest) const {
    (void)rest;
    return false;
  }
  // View's bytes for a reader whose body outlives what is made of it: true
  // when `rest` stays valid until the body's owner has every holder of
  // such views copy what it keeps (before the body is written again or
  // reset), so the caller may store views of it. Nothing is consumed.
  virtual bool LastingView(std::string_view* rest) {
    (void)rest;
    return false;
  }
};

// Reads everything left into `out`; returns the first read error.
std::string ReadAll(Reader& reader, std::string& out);
// Everything left as one view: the reader's own bytes where it has them
// in memory, else read into `storage`. Returns the first read error.
std::string ReadView(Reader& reader, std::string& storage, std::string_view* out);

// A reader over bytes that outlive it.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  ReadResult Read(char* dst, size_t size) override;
  int64_t Remaining() const override { return static_cast<int64_t>(data_.size()); }
  bool View(std::string_view* rest) const override {
    *rest = data_;
    return true;
  }

 private:
  std::string_view data_;
};

}  // namespace brackwin::bodyprocessors
