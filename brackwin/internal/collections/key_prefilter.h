// KeyPrefilter: a cheap first test for a key expression ("ARGS:/^id_/",
// "!REQUEST_COOKIES:/^_pk_ref/"), worked out from the expression's text
// once, when the rule is read.
//
// Most key expressions begin with, or consist of, plain text that every
// key they select must hold: "^header_name_" at the start, "paramcounter_"
// anywhere. A key without that text is passed over without running the
// expression, and a key with it is only run through the expression when
// the text alone does not settle the answer. Keys that are not plain
// lower-case ASCII always go to the expression: letter case is ignored
// with Unicode case folding ("s" also finds U+017F), which the plain
// comparison does not attempt.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace brackwin::collection {

class KeyPrefilter {
 public:
  // Passes every key to the expression.
  KeyPrefilter() = default;
  // The filter of a key expression written as `pattern` (the text between
  // the slashes), compiled to ignore letter case.
  explicit KeyPrefilter(std::string_view pattern);

  // Whether `expression`, the one the filter was made from, finds a match
  // anywhere in `key` (a lookup-form key).
  bool Selects(const re2::RE2& expression, std::string_view key) const {
    // Most keys of a large table (TX) already differ from a text that must
    // start them at their first byte: answered here, without a call.
    if (at_start_ && (key.size() < literal_.size() || (key[0] != literal_[0] && PlainFirstByte(key[0])))) {
      return false;
    }
    return SelectsAfterFirstByte(expression, key);
  }

  // For tests: the text every selected key holds ("" for none), whether it
  // must stand at the start and whether holding it is enough.
  const std::string& Literal() const { return literal_; }
  bool AtStart() const { return at_start_; }
  bool Sufficient() const { return sufficient_; }

 private:
  // A byte that is a whole character and folds to no other lower-case
  // character: ASCII other than the capitals.
  static bool PlainFirstByte(char c) { return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z'); }
  bool SelectsAfterFirstByte(const re2::RE2& expression, std::string_view key) const;

  std::string literal_;  // lower-case; empty: no first test
  bool at_start_ = false;
  bool sufficient_ = false;
};

}  // namespace brackwin::collection
