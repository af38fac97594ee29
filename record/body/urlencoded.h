// The URL-encoded pair parser of form bodies: pairs split at '&', key and
// value at the first '=', both percent-decoded with '+' as a blank.
//
// It reports the first error it meets (a pair holding ';', a '%' that is
// not followed by two hexadecimal digits) together with every pair that did
// parse: a caller that refuses a form with an error and a caller that takes
// what parsed read the same result. Empty pairs are skipped silently; a pair
// with an error is left out.
//
//   UrlEncodedPairs p = ParseUrlEncodedPairs("a=1&b=%zz&c");
//   // p.pairs == {{"a","1"},{"c",""}}, p.error == "invalid URL escape \"%zz\""
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorrik {

struct UrlEncodedPairs {
  std::vector<std::pair<std::string, std::string>> pairs;  // in text order
  std::string error;                                       // the first error; empty: none
};

UrlEncodedPairs ParseUrlEncodedPairs(std::string_view text);

// The same parse without a string per pair: each key and value is a view
// into `text` when it needs no decoding, else into `scratch`, which is
// reserved once and so never moves; both must outlive the views. Returns
// the first error, empty when there is none.
using UrlEncodedViewPairs = std::vector<std::pair<std::string_view, std::string_view>>;
std::string ParseUrlEncodedViews(std::string_view text, std::string& scratch, UrlEncodedViewPairs& out);

// True when ParseUrlEncodedPairs would report no error; allocates nothing.
bool UrlEncodedWithoutError(std::string_view text);

// Appends a name or value of a rebuilt query or form with "%", "&", "=",
// "+" and ";" percent-encoded and every other byte as it is, so that the
// rebuilt text splits into the same pairs as the ones it was built from.
void AppendQueryComponent(std::string& out, std::string_view text);
// Appends the pair "name=value", both parts as above, after a "&" unless
// `out` is still empty: the one way queries and forms are written again.
void AppendQueryPair(std::string& out, std::string_view name, std::string_view value);

}  // namespace dorrik
