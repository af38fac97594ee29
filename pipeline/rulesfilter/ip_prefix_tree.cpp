#include "pipeline/rulesfilter/ip_prefix_tree.h"

#include <arpa/inet.h>

#include <charconv>

namespace dorrik::rulesfilter {

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than the longest
  // IPv6 text is not an address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  IPAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

namespace {
bool Bit(const IPAddress& a, int i) { return (a.bytes[i / 8] >> (7 - i % 8)) & 1; }
}  // namespace

std::string IPPrefixTree::Insert(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return "invalid prefix \"" + std::string(cidr) + "\": no '/'";
  auto addr = ParseIPAddress(cidr.substr(0, slash));
  if (!addr) return "invalid prefix \"" + std::string(cidr) + "\": bad address";
  std::string_view bits_text = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  const int max_bits = addr->v6 ? 128 : 32;
  if (bits_text.empty() || ec != std::errc{} || end != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > max_bits || (bits_text.size() > 1 && bits_text.front() == '0')) {
    return "invalid prefix \"" + std::string(cidr) + "\": bad bits after slash: \"" + std::string(bits_text) + "\"";
  }
  auto& trie = Trie(addr->v6);
  if (trie.empty()) trie.emplace_back();
  int32_t n = 0;
  for (int i = 0; i < bits; ++i) {
    const int b = Bit(*addr, i);
    if (trie[n].child[b] < 0) {
      trie[n].child[b] = static_cast<int32_t>(trie.size());
      trie.emplace_back();
    }
    n = trie[n].child[b];
  }
  if (!trie[n].terminal) ++count_;
  trie[n].terminal = true;
  return {};
}

bool IPPrefixTree::Contains(const IPAddress& addr) const {
  const auto& trie = Trie(addr.v6);
  if (trie.empty()) return false;
  const int max_bits = addr.v6 ? 128 : 32;
  int32_t n = 0;
  for (int i = 0;; ++i) {
    if (trie[n].terminal) return true;
    if (i == max_bits) return false;
    n = trie[n].child[Bit(addr, i)];
    if (n < 0) return false;
  }
}

bool IPPrefixTree::Contains(std::string_view address) const {
  auto a = ParseIPAddress(address);
  return a && Contains(*a);
}

}  // namespace dorrik::rulesfilter
