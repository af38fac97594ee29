#include "brackwin/internal/url/query.h"

#include <array>
#include <cstddef>
#include <memory_resource>

namespace brackwin::url {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `text` with "+" as a space and "%XX" decoded; a "%" without two
// hex digits stays as it is.
void AppendUnescaped(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(char(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `fn(name, value)` for each non-empty piece between separators, in
// order, both still escaped; a piece without "=" is a name with an empty
// value. With `kTrimNames` (cookies) the blanks around a name are not
// part of it, and a piece of blanks alone is an empty one.
template <bool kTrimNames = false, class Fn>
void ForEachPair(std::string_view text, char separator, Fn fn) {
  while (!text.empty()) {
    std::string_view piece;
    size_t cut = text.find(separator);
    if (cut == std::string_view::npos) {
      piece = text;
      text = {};
    } else {
      piece = text.substr(0, cut);
      text.remove_prefix(cut + 1);
    }
    if (piece.empty()) continue;
    std::string_view name = piece, value;
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    if constexpr (kTrimNames) {
      name = TrimBlanks(name);
      if (name.empty() && eq == std::string_view::npos) continue;
    }
    fn(name, value);
  }
}

}  // namespace

std::string QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendUnescaped(text, out);
  return out;
}

Values ParseQuery(std::string_view text, char separator) {
  Values out;
  ForEachPair(text, separator, [&out](std::string_view name, std::string_view value) {
    out[QueryUnescape(name)].push_back(QueryUnescape(value));
  });
  return out;
}

std::string_view QueryPairs::Decoded(std::string_view text) {
  if (text.find_first_of("%+") == std::string_view::npos) return text;
  // decoded_ holds room for the whole input, so it never moves while
  // views of it are handed out.
  const size_t at = decoded_.size();
  AppendUnescaped(text, decoded_);
  return std::string_view(decoded_).substr(at);
}

void QueryPairs::Clear() {
  constexpr size_t kKeptBytes = 64 * 1024;
  constexpr size_t kKeptPairs = 1024;
  names_.clear();
  values_.clear();
  pairs_.clear();
  ordered_.clear();
  decoded_.clear();
  if (decoded_.capacity() > kKeptBytes) std::string().swap(decoded_);
  if (pairs_.capacity() > kKeptPairs) {
    std::vector<Name>().swap(names_);
    std::vector<std::string_view>().swap(values_);
    std::vector<Pair>().swap(pairs_);
    std::vector<Name>().swap(ordered_);
  }
}

void QueryPairs::Parse(std::string_view text, char separator) { Split<false>(text, separator); }

void QueryPairs::ParseCookies(std::string_view text) { Split<true>(text, ';'); }

template <bool kTrimNames>
void QueryPairs::Split(std::string_view text, char separator) {
  Clear();
  // Decoding never lengthens a text.
  decoded_.reserve(text.size());
  // ParseQuery's map, keyed the same way (the same hash of the same names,
  // filled in the same order), gives the same iteration order; its nodes
  // come from a buffer on the stack, and from the heap only past it.
  std::array<std::byte, 8192> buf;
  std::pmr::monotonic_buffer_resource arena(buf.data(), buf.size());
  std::pmr::unordered_map<std::string_view, size_t> index(&arena);
  ForEachPair<kTrimNames>(text, separator, [this, &index](std::string_view name, std::string_view value) {
    name = Decoded(name);
    value = Decoded(value);
    auto [it, fresh] = index.try_emplace(name, names_.size());
    if (fresh) names_.push_back(Name{name, 0, 0});
    ++names_[it->second].count;
    pairs_.push_back(Pair{it->second, value});
  });
  // Each name's values together, in the order of the text.
  size_t next = 0;
  for (auto& n : names_) {
    n.first = next;
    next += n.count;
    n.count = 0;
  }
  values_.resize(next);
  for (const auto& p : pairs_) {
    Name& n = names_[p.name];
    values_[n.first + n.count++] = p.value;
  }
  // And the names in the map's order.
  ordered_.clear();
  for (const auto& entry : index) ordered_.push_back(names_[entry.second]);
  names_.swap(ordered_);
}

}  // namespace brackwin::url
