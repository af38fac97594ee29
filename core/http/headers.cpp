#include "core/http/headers.h"

#include <algorithm>
#include <cstdint>

namespace dorrik::http {

namespace {

// For each byte, its form after a '-' or at the start (row 1: upper case)
// and elsewhere (row 0: lower case); 0 for a byte that is not a token byte.
constexpr std::array<std::array<char, 256>, 2> kNameCase = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kHttpTokenBytes[c]) continue;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // a letter's case is its 0x20 bit: clear for upper, set for lower
    t[0][c] = static_cast<char>(letter ? (c | 0x20) : c);
    t[1][c] = static_cast<char>(letter ? (c & ~0x20) : c);
  }
  return t;
}();

}  // namespace

bool CanonicalHeaderNameTo(std::string_view name, char* out) {
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = kNameCase[upper][static_cast<unsigned char>(name[i])];
    if (c == 0) return false;
    out[i] = c;
    upper = c == '-';
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!CanonicalHeaderNameTo(name, out.data())) out.assign(name);
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

size_t Headers::Remove(std::string_view name) {
  auto it = std::remove_if(fields_.begin(), fields_.end(),
                           [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
  size_t n = static_cast<size_t>(fields_.end() - it);
  fields_.erase(it, fields_.end());
  return n;
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::string_view Headers::Value(std::string_view name) const {
  auto v = Get(name);
  return v ? *v : std::string_view();
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

}  // namespace dorrik::http
