#include "core/http/headers.h"

#include <algorithm>
#include <cstdint>

namespace dorrik::http {

namespace {

// For each byte: 0 when it is not a token byte, else the byte itself with
// bit 0x100 set for letters (which change case) and 0x200 for '-'.
constexpr std::array<uint16_t, 256> kNameBytes = [] {
  std::array<uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kHttpTokenBytes[c]) continue;
    t[c] = static_cast<uint16_t>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) t[c] |= 0x100;
    if (c == '-') t[c] |= 0x200;
  }
  return t;
}();

}  // namespace

bool CanonicalHeaderNameTo(std::string_view name, char* out) {
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    const uint16_t b = kNameBytes[static_cast<unsigned char>(name[i])];
    if (b == 0) return false;
    char c = static_cast<char>(b);
    // a letter's case is its 0x20 bit: clear for upper, set for lower
    if (b & 0x100) c = upper ? static_cast<char>(c & ~0x20) : static_cast<char>(c | 0x20);
    out[i] = c;
    upper = (b & 0x200) != 0;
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
