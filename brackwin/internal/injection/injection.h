// SQL-injection and cross-site-scripting detection for single values.
//
// DetectSQLi reads the value as an SQL fragment in each quoting context it
// could have been pasted into (bare, after a single quote, after a double
// quote), folds the tokens of each reading into a short fingerprint of
// token-type letters and judges the fingerprint. DetectXSS reads the value
// as an HTML5 tokenizer would, in each context it could land in, and flags
// executable tags, event-handler attributes and dangerous URL schemes.
//
// Both run in time linear in the input, allocate nothing, keep no state
// between calls and are safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <string_view>

namespace brackwin::injection {

struct SQLiResult {
  bool injection = false;
  char fingerprint[8] = {};  // token-type letters, NUL-padded
  uint8_t fingerprint_len = 0;
  std::string_view Fingerprint() const { return {fingerprint, fingerprint_len}; }
};

// Judges `input` as a possible SQL injection. When flagged, the fingerprint
// of the reading that was judged an injection is filled in.
SQLiResult DetectSQLi(std::string_view input);

// Judges `input` as a possible cross-site-scripting payload.
bool DetectXSS(std::string_view input);

}  // namespace brackwin::injection
