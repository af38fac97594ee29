// Lenient splitting and decoding of query strings, form bodies and cookie
// headers. Nothing is rejected: a malformed escape stays as written.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brackwin::url {

using Values = std::unordered_map<std::string, std::vector<std::string>>;

// Splits at `separator` ('&' for queries and forms, ';' for cookies), then
// each non-empty piece at its first '='; names and values are decoded with
// QueryUnescape. Names are case-sensitive; a repeated name collects all its
// values in order.
Values ParseQuery(std::string_view text, char separator);

// ParseQuery's result without its map of strings: the same names in the
// order in which iterating ParseQuery's map gives them, each with its
// values in order. Texts view the input where nothing is decoded, else
// the pairs' own buffer. Kept by its user and refilled text after text,
// so splitting allocates nothing once it has seen a text as large.
class QueryPairs {
 public:
  struct Name {
    std::string_view name;
    size_t first = 0;  // its values in Values()
    size_t count = 0;
  };
  // Splits `text` as ParseQuery does; `text` must outlive the views.
  void Parse(std::string_view text, char separator);
  // A Cookie header's value: split at ";" as Parse does, each name
  // without the blanks around it (browsers write "a=1; b=2"), the values
  // as written. A piece of blanks alone adds nothing.
  void ParseCookies(std::string_view text);
  // Forgets the last text; storage past a small size is given back, so a
  // kept QueryPairs does not pin the memory of one large text.
  void Clear();
  const std::vector<Name>& Names() const { return names_; }
  std::span<const std::string_view> Values(const Name& n) const { return {values_.data() + n.first, n.count}; }

 private:
  // A piece of the text: its decoded name's index in names_ and value.
  struct Pair {
    size_t name;
    std::string_view value;
  };
  template <bool kTrimNames>
  void Split(std::string_view text, char separator);
  std::string_view Decoded(std::string_view text);
  std::vector<Name> names_;
  std::vector<std::string_view> values_;
  std::vector<Pair> pairs_;
  std::vector<Name> ordered_;  // names_ being put in the map's order
  std::string decoded_;        // decoded texts, one after the other
};

// "+" becomes a blank and "%" with two hex digits the byte they encode; any
// other "%" is kept. The result may hold any byte, NUL included.
std::string QueryUnescape(std::string_view text);

}  // namespace brackwin::url
