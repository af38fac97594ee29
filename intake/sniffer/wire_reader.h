// A reader of protocol-buffers wire data over a view: the fields of one
// message in turn, each with its number, wire type and, for
// length-delimited ones, its bytes (a view into the message).
//
//   WireReader r(msg);
//   while (!r.done()) { if (!r.Next(field, type, bytes, value)) return false; ... }
#pragma once

#include <cstdint>
#include <string_view>

namespace dorrik {

// Inlined wherever it is used: a message is read a field at a time, and a
// call per field costs as much as reading it.
class WireReader {
 public:
  explicit WireReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}
  bool done() const { return p_ == end_; }

  __attribute__((always_inline)) bool Varint(uint64_t& v) {
    // Tags and short lengths take one byte.
    if (p_ < end_ && !(static_cast<unsigned char>(*p_) & 0x80)) {
      v = static_cast<unsigned char>(*p_++);
      return true;
    }
    v = 0;
    for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
      auto c = static_cast<unsigned char>(*p_++);
      v |= static_cast<uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  // The next field: number, wire type and, for length-delimited ones, the
  // bytes. False on malformed input.
  bool Next(uint32_t& field, int& type, std::string_view& bytes) {
    uint64_t value;
    return Next(field, type, bytes, value);
  }
  // Also the value of a varint field. A tag beyond 32 bits is malformed.
  __attribute__((always_inline)) bool Next(uint32_t& field, int& type, std::string_view& bytes, uint64_t& value) {
    uint64_t tag;
    if (!Varint(tag) || tag >> 32) return false;
    field = static_cast<uint32_t>(tag >> 3);
    type = static_cast<int>(tag & 7);
    uint64_t v;
    switch (type) {
      case 0: return Varint(value);
      case 1: return Skip(8);
      case 5: return Skip(4);
      case 2:
        if (!Varint(v) || v > static_cast<uint64_t>(end_ - p_)) return false;
        bytes = std::string_view(p_, v);
        p_ += v;
        return true;
      default: return false;  // groups are not used by these messages
    }
  }

 private:
  bool Skip(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }
  const char* p_;
  const char* end_;
};

}  // namespace dorrik
