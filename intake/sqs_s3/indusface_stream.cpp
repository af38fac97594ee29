/*
 * Reads the events of one S3 object piece by piece. Bytes go from EachPiece, which inflates gzip
 * or passes plain content on whole, into JsonArrayElements::Feed, which cuts the array into
 * element texts, and each completed text is decoded into an event. ForEachIndusfaceEvent runs this
 * path once to check and once more to hand the events out, and turns to the whole decoder when the
 * input does not open with "[". The splitter keeps its state between pieces, so a cut may fall
 * anywhere, even within a string or an escape.
 */
#include "intake/sqs_s3/indusface_stream.h"

#include <algorithm>
#include <vector>

#include "intake/decode/body_decode.h"

namespace dorrik::sqs_s3 {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool Gzipped(std::string_view content) {
  return content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0x1f &&
         static_cast<unsigned char>(content[1]) == 0x8b;
}

// The object's decoded bytes, piece by piece; answers the gzip error text.
std::string EachPiece(std::string_view content, size_t max_decoded,
                      const std::function<void(std::string_view)>& sink) {
  if (Gzipped(content)) return GunzipEach(content, max_decoded, sink);
  sink(content);
  return {};
}

}  // namespace

bool JsonArrayElements::Fail(const char* why) {
  state_ = State::kFailed;
  error_ = std::string("invalid JSON: ") + why;
  return false;
}

bool JsonArrayElements::Emit(const std::function<bool(std::string_view)>& on_element) {
  peak_ = std::max(peak_, element_.size());
  const bool go_on = on_element(element_);
  element_.clear();
  first_ = false;
  // kStopped leaves error_ empty: the reason lies with the callback, and its owner has to keep it.
  if (!go_on) state_ = State::kStopped;
  return go_on;
}

bool JsonArrayElements::Feed(std::string_view piece, const std::function<bool(std::string_view)>& on_element) {
  size_t i = 0;
  while (i < piece.size()) {
    const char c = piece[i];
    switch (state_) {
      case State::kStart:
        ++i;
        if (Blank(c)) break;
        if (c != '[') {
          state_ = State::kNotArray;
          return false;
        }
        state_ = State::kBeforeElement;
        break;
      case State::kBeforeElement:
        if (Blank(c)) {
          ++i;
          break;
        }
        if (c == ']') {
          ++i;
          if (!first_) return Fail("syntax error");  // a comma before the end
          state_ = State::kDone;
          break;
        }
        if (c == ',') return Fail("syntax error");
        // The character is not consumed here: kInElement reads it again, so that an opening quote
        // or bracket counts.
        depth_ = 0;
        in_string_ = escape_ = false;
        state_ = State::kInElement;
        break;
      case State::kInElement: {
        // Copy the run of the element that ends at the next character that
        // may change the state.
        size_t j = i;
        bool done = false;
        bool closes_array = false;
        // Strings are tracked so that brackets and commas inside them do not count. Bracket kinds
        // are not matched: "{]" comes out as one element and is left to the JSON parser.
        for (; j < piece.size(); ++j) {
          const char d = piece[j];
          if (in_string_) {
            if (escape_) {
              escape_ = false;
            } else if (d == '\\') {
              escape_ = true;
            } else if (d == '"') {
              in_string_ = false;
              if (depth_ == 0) {
                ++j;
                done = true;
                break;
              }
            }
            continue;
          }
          if (d == '"') {
            in_string_ = true;
          } else if (d == '{' || d == '[') {
            ++depth_;
          } else if (d == '}' || d == ']') {
            if (depth_ == 0) {  // ends a bare value and the array
              // In [1,2] the element 2 has no end mark of its own, so the "]" met at depth 0 both
              // ends it and closes the array. j stays on the bracket, which keeps it out of the
              // element's text.
              done = closes_array = d == ']';
              if (!done) return Fail("syntax error");
              break;
            }
            if (--depth_ == 0) {
              ++j;
              done = true;
              break;
            }
          } else if (depth_ == 0 && (d == ',' || Blank(d))) {
            done = true;  // ends a bare value
            break;
          }
        }
        element_.append(piece.substr(i, j - i));
        i = j;
        // The piece ran out within the element: its text stays in element_, and the next piece
        // goes on with the same depth and string flags.
        if (!done) break;
        if (element_.empty()) return Fail("syntax error");
        if (!Emit(on_element)) return false;
        if (closes_array) {
          ++i;
          state_ = State::kDone;
        } else {
          state_ = State::kAfterElement;
        }
        break;
      }
      case State::kAfterElement:
        ++i;
        if (Blank(c)) break;
        if (c == ',') {
          state_ = State::kBeforeElement;
        } else if (c == ']') {
          state_ = State::kDone;
        } else {
          return Fail("syntax error");
        }
        break;
      case State::kDone:
        ++i;
        if (!Blank(c)) return Fail("extra data");
        break;
      case State::kNotArray:
      case State::kFailed:
      case State::kStopped:
        return false;
    }
  }
  peak_ = std::max(peak_, element_.size());
  return true;
}

bool JsonArrayElements::Finish() {
  if (state_ == State::kDone) return true;
  if (state_ == State::kFailed || state_ == State::kStopped || state_ == State::kNotArray) return false;
  // Empty or blank input is still in kStart here, so it is reported as incomplete and not as "not
  // an array".
  return Fail("incomplete JSON");
}

std::string ForEachIndusfaceEvent(std::string_view content, size_t max_decoded,
                                  const std::function<void(const indusfaceEvent&)>& each, size_t* peak_buffered) {
  indusfaceEvent ev;
  std::string event_error;
  // One pass over the object: every element decoded into `ev`, and handed
  // to `each` on the second pass.
  auto pass = [&](bool hand_out, bool* not_array) -> std::string {
    JsonArrayElements elements;
    auto on_element = [&](std::string_view text) {
      if (!DecodeIndusfaceEvent(text, ev, event_error)) return false;
      if (hand_out) each(ev);
      return true;
    };
    // Feed's answer is not used, as the sink has no way to stop the inflating. After a stop or a
    // failure the state alone turns further pieces away.
    std::string gzip_error = EachPiece(content, max_decoded, [&](std::string_view piece) {
      elements.Feed(piece, on_element);
    });
    if (peak_buffered) *peak_buffered = std::max(*peak_buffered, elements.PeakBuffered());
    *not_array = elements.NotAnArray();
    // The order matters: a bad event stops the splitter without an error text, so its own reason
    // comes first. A gzip error goes before Finish, which would report an object cut short as
    // incomplete JSON.
    if (!event_error.empty()) return event_error;
    if (!gzip_error.empty()) return gzip_error;
    if (*not_array) return {};
    if (!elements.Finish()) return elements.Error();
    return {};
  };
  if (peak_buffered) *peak_buffered = 0;
  bool not_array = false;
  std::string err = pass(false, &not_array);
  if (!err.empty()) return err;
  if (not_array) {
    // Not an array: the whole decoder gives the answer (null reads as no
    // events, anything else is an error).
    std::string whole;
    // Unlike the passes, this path holds the whole decoded text and then the list of its events.
    err = EachPiece(content, max_decoded, [&](std::string_view piece) { whole.append(piece); });
    if (!err.empty()) return err;
    std::vector<indusfaceEvent> events;
    if (!DecodeIndusfaceEvents(whole, events, err)) return err;
    for (const auto& e : events) each(e);
    return {};
  }
  return pass(true, &not_array);
}

}  // namespace dorrik::sqs_s3
