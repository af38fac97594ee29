// HTTP header fields as they travelled: names keep their text and order,
// look-ups ignore ASCII case.
//
//   Headers h;
//   h.Add("Content-Type", "application/json");
//   if (auto v = h.Get("content-type")) ...   // first value, or nullopt
//   h.Set("X-Qz-Logging-Level", "default");   // replaces every value
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings/parse.h"

namespace dorrik::http {

using settings::EqualsIgnoreCase;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;  // name as sent, value

  // Appends one field; an existing field of the same name is kept.
  void Add(std::string name, std::string value);
  // Removes every field of that name, then adds one.
  void Set(std::string name, std::string value);
  // Removes every field of that name; answers how many were removed.
  size_t Remove(std::string_view name);

  // The first value of the name, in any case.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value, or empty text when absent.
  std::string_view Value(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Field>& Fields() const { return fields_; }
  size_t Size() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }
  // Room for `n` fields, so that adding them one by one allocates once.
  void Reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

// The bytes that may stand in an HTTP token (a header name, a cookie
// name): letters, digits and !#$%&'*+-.^_`|~. A table, since every byte of
// every header name is looked up in it.
inline constexpr std::array<bool, 256> kHttpTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();
inline bool IsHttpTokenByte(unsigned char c) { return kHttpTokenBytes[c]; }

// The canonical form of a header name: the first letter and every letter
// after a '-' upper case, the others lower case ("content-type" becomes
// "Content-Type"). A name holding a space or a byte that is not allowed in
// a header name is returned unchanged. The one form for both sides of a
// look-up: the keys of a record's canonical header maps and every header
// name an operator configures.
std::string CanonicalHeaderName(std::string_view name);

// The same form written over `out`, which has room for name.size() bytes,
// in one pass; false (and `out` left partly written) when the name holds a
// byte that makes it stay unchanged. For callers that look a name up
// before they keep it:
//
//   char buf[64];
//   std::string_view key = name;
//   if (name.size() <= sizeof buf && CanonicalHeaderNameTo(name, buf)) key = {buf, name.size()};
bool CanonicalHeaderNameTo(std::string_view name, char* out);

}  // namespace dorrik::http
