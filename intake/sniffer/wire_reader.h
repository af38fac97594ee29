// A reader of protocol-buffers wire data over a view: the fields of one
// message in turn, each with its number, wire type and, for
// length-delimited ones, its bytes (a view into the message).
//
//   WireReader r(msg);
//   while (!r.done()) { if (!r.Next(field, type, bytes, value)) return false; ... }
//
// A group (wire type 3, which no field of these messages has) is stepped
// over whole, as the protocol-buffers library skips an unknown one: up to
// its end tag of the same number, groups inside it included, at most 100
// deep. An end tag without its start is malformed.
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
      case 3:
        bytes = {};
        return SkipGroup(field);
      default: return false;  // an end of group here, or no wire type at all
    }
  }

 private:
  static constexpr int kMaxGroupDepth = 100;  // the library's recursion limit

  // Past the end tag of the group `field` whose start tag was just read.
  bool SkipGroup(uint32_t field) {
    uint32_t open[kMaxGroupDepth];
    int depth = 0;
    open[depth++] = field;
    while (depth > 0) {
      uint64_t tag, v;
      if (!Varint(tag) || tag >> 32 || (tag >> 3) == 0) return false;
      const auto f = static_cast<uint32_t>(tag >> 3);
      switch (tag & 7) {
        case 0:
          if (!Varint(v)) return false;
          break;
        case 1:
          if (!Skip(8)) return false;
          break;
        case 5:
          if (!Skip(4)) return false;
          break;
        case 2:
          if (!Varint(v) || v > static_cast<uint64_t>(end_ - p_)) return false;
          p_ += v;
          break;
        case 3:
          if (depth == kMaxGroupDepth) return false;
          open[depth++] = f;
          break;
        case 4:
          if (open[depth - 1] != f) return false;
          --depth;
          break;
        default: return false;
      }
    }
    return true;
  }

  bool Skip(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }
  const char* p_;
  const char* end_;
};

}  // namespace dorrik
