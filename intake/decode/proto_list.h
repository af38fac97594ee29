// Reading a protobuf message's long lists one element at a time.
//
// A gRPC message of a million access-log entries or spans costs ten times
// its wire size once parsed whole. These helpers walk the message on the
// wire instead and parse only the element at hand into one scratch message
// that is reused, so that memory stays near the wire size whatever the list.
//
//   grpc::ProtoBufferReader raw(&frame);           // or ArrayInputStream
//   CodedInputStream in(&raw);
//   bool ok = proto_list::WalkFields(in, [&](uint32_t tag) {
//     if (proto_list::Is(tag, 2)) return proto_list::Nested(in, [&] { ... });
//     return proto_list::Skip(in, tag);
//   }) && proto_list::AtEnd(in);
//
// A walk answers false for input that a whole parse would refuse in the
// same place: a bad tag, a length past the end, an element that does not
// parse (bad UTF-8 in a text field included). Not thread-safe: one stream,
// one thread.
#pragma once

#include <cstdint>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/wire_format_lite.h>

namespace dorrik::proto_list {

using google::protobuf::io::CodedInputStream;
using WireFormat = google::protobuf::internal::WireFormatLite;

// The field number of `tag` is `number` and it holds a length-delimited
// value (a message, a text or packed numbers).
inline bool Is(uint32_t tag, int number) {
  return tag == WireFormat::MakeTag(number, WireFormat::WIRETYPE_LENGTH_DELIMITED);
}

inline bool Skip(CodedInputStream& in, uint32_t tag) { return WireFormat::SkipField(&in, tag); }

// Calls `on_field(tag)` for each field of the message at hand, up to the
// current limit or the end of the input; `on_field` reads or skips the
// field and answers false to end the walk as failed.
template <class F>
bool WalkFields(CodedInputStream& in, F&& on_field) {
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return in.ConsumedEntireMessage();
    if (WireFormat::GetTagWireType(tag) == WireFormat::WIRETYPE_END_GROUP) return false;
    if (!on_field(tag)) return false;
  }
}

// True when the whole input (or the current limit) was read.
inline bool AtEnd(CodedInputStream& in) { return in.BytesUntilLimit() <= 0 && in.ConsumedEntireMessage(); }

// The length-delimited message that follows: `body()` walks it within its
// limit; false when its length is bad, the input ends inside it, or
// `body()` fails.
template <class F>
bool Nested(CodedInputStream& in, F&& body) {
  uint32_t length = 0;
  if (!in.ReadVarint32(&length)) return false;
  if (!in.IncrementRecursionDepth()) return false;
  const CodedInputStream::Limit limit = in.PushLimit(static_cast<int>(length));
  const bool ok = body() && in.BytesUntilLimit() == 0 && in.ConsumedEntireMessage();
  in.PopLimit(limit);
  in.DecrementRecursionDepth();
  return ok;
}

// Parses the length-delimited message that follows into `scratch`,
// cleared first (or merged into it with `merge`, as a field that occurs
// twice is).
inline bool ReadElement(CodedInputStream& in, google::protobuf::MessageLite* scratch, bool merge = false) {
  if (!merge) scratch->Clear();
  return Nested(in, [&] { return scratch->MergePartialFromCodedStream(&in); });
}

}  // namespace dorrik::proto_list
