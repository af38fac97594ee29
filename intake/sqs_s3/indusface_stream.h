// The events of one S3 object read piece by piece: the object is inflated
// as it is read and its JSON array split into elements, so that only one
// event's text and one decoded event are held at a time, never the
// decoded object nor the list of its events (an object of 1 MB gzip may
// hold a million events).
//
//   std::string err = ForEachIndusfaceEvent(content, max_decoded,
//                                           [](const indusfaceEvent& ev) { ... });
//
// Not thread-safe; one reader per object.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "intake/sqs_s3/indusface_event.h"

namespace dorrik::sqs_s3 {

// Splits a JSON array given piece by piece into the texts of its elements.
// Only the structure is checked here (brackets, commas, strings); each
// element's text is for a JSON parser to read.
class JsonArrayElements {
 public:
  // Takes the next piece; `on_element` gets each element completed in it
  // (a view valid during the call) and answers false to stop. False once
  // the input is not an array of elements, or `on_element` said stop.
  bool Feed(std::string_view piece, const std::function<bool(std::string_view)>& on_element);
  // After the last piece: false unless the array was closed and only
  // blanks followed.
  bool Finish();

  // The input's first character was not "[" (nothing was handed out).
  bool NotAnArray() const { return state_ == State::kNotArray; }
  const std::string& Error() const { return error_; }
  // The most that one element's text held: the reader's own memory.
  size_t PeakBuffered() const { return peak_; }

 private:
  enum class State { kStart, kBeforeElement, kInElement, kAfterElement, kDone, kNotArray, kFailed, kStopped };
  bool Fail(const char* why);
  bool Emit(const std::function<bool(std::string_view)>& on_element);

  State state_ = State::kStart;
  bool first_ = true;       // no element yet
  int depth_ = 0;           // brackets open within the element
  bool in_string_ = false;
  bool escape_ = false;
  std::string element_;
  size_t peak_ = 0;
  std::string error_;
};

// Reads the events of one object (gzip when it starts with the gzip magic,
// at most `max_decoded` bytes decoded) and calls `each` for every event in
// array order, but only when the whole object decodes: it is read twice,
// first to check every event, then to hand them out, so an object with one
// bad event gives none. Answers the error text; empty on success.
// `peak_buffered`, when given, receives the most that one element's text
// held.
std::string ForEachIndusfaceEvent(std::string_view content, size_t max_decoded,
                                  const std::function<void(const indusfaceEvent&)>& each,
                                  size_t* peak_buffered = nullptr);

}  // namespace dorrik::sqs_s3
