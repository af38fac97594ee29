/*
 * Parses and formats addresses and networks, and keeps networks in a binary trie per address
 * family where the depth of a node is its prefix length. Slot creates the path to a network and
 * Longest walks down it, remembering the last value seen. For IPv4, BuildIndex flattens the trie
 * into sorted ranges that Longest searches instead. The index is a copy of the trie's answers, so
 * Slot and Remove drop it before a change and lookups return to the walk until it is built again.
 */
#include "pipeline/rulesfilter/ip_prefix_tree.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace dorrik::rulesfilter {

namespace {

// Dotted decimal as inet_pton(AF_INET) reads it, which every record's
// client address goes through: four parts of one to three digits, each at
// most 255 and without a leading zero. As there, the text ends at a NUL.
bool ParseIPv4(std::string_view text, uint8_t* out) {
  text = text.substr(0, text.find('\0'));
  uint8_t parts[4];
  int part = 0;
  unsigned value = 0;
  bool digits = false;
  for (const char ch : text) {
    if (ch >= '0' && ch <= '9') {
      if (digits && value == 0) return false;  // a leading zero
      value = value * 10 + static_cast<unsigned>(ch - '0');
      // Tested after every digit, so `value` never exceeds 2559 and a long run of digits cannot
      // overflow it.
      if (value > 255) return false;
      digits = true;
    } else if (ch == '.' && digits && part < 3) {
      // Only three dots are accepted, so this writes parts 0 to 2; the fourth part has no dot
      // after it and is stored after the loop.
      parts[part++] = static_cast<uint8_t>(value);
      value = 0;
      digits = false;
    } else {
      return false;
    }
  }
  if (!digits || part != 3) return false;
  parts[3] = static_cast<uint8_t>(value);
  std::memcpy(out, parts, 4);
  return true;
}

}  // namespace

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than the longest
  // IPv6 text is not an address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  IPAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (!ParseIPv4(text, a.bytes.data())) return std::nullopt;
    return a;
  }
  // The view need not end in a NUL, so inet_pton gets a terminated copy. The length test above
  // leaves room for the terminator.
  char buf[INET6_ADDRSTRLEN];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IPNetwork> ParseIPNetwork(std::string_view cidr, std::string* error) {
  auto fail = [&](std::string_view why) -> std::optional<IPNetwork> {
    if (error) *error = "invalid prefix \"" + std::string(cidr) + "\": " + std::string(why);
    return std::nullopt;
  };
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = ParseIPAddress(cidr.substr(0, slash));
  if (!addr) return fail("bad address");
  std::string_view bits_text = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  const int max_bits = addr->v6 ? 128 : 32;
  // from_chars stops at the first character it cannot use and accepts a minus sign, hence the
  // tests for the end position and for negative values. A leading zero is refused, so "/08" fails
  // while "/0" passes.
  if (bits_text.empty() || ec != std::errc{} || end != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > max_bits || (bits_text.size() > 1 && bits_text.front() == '0')) {
    return fail("bad bits after slash: \"" + std::string(bits_text) + "\"");
  }
  return IPNetwork{*addr, bits};
}

IPNetwork CanonicalNetwork(const IPNetwork& net) {
  IPNetwork c = net;
  const int total = net.addr.v6 ? 16 : 4;
  for (int i = 0; i < 16; ++i) {
    const int keep = net.bits - i * 8;  // bits of byte i inside the prefix
    if (i >= total || keep <= 0) {
      c.addr.bytes[i] = 0;
    } else if (keep < 8) {
      c.addr.bytes[i] &= static_cast<uint8_t>(0xff << (8 - keep));
    }
  }
  return c;
}

std::string FormatIPAddress(const IPAddress& addr) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(addr.v6 ? AF_INET6 : AF_INET, addr.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::string FormatIPNetwork(const IPNetwork& net) {
  std::string out = FormatIPAddress(net.addr);
  out.push_back('/');
  out += std::to_string(net.bits);
  return out;
}

namespace {

// True for ten zero bytes followed by 0xff 0xff, the ::ffff:0:0/96 block.
bool IsMappedIPv4(const IPAddress& a) {
  if (!a.v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// Bit 0 is the highest bit of the first byte, so walking i upwards follows the prefix from its
// widest part.
inline int Bit(const IPAddress& a, int i) { return (a.bytes[i >> 3] >> (7 - (i & 7))) & 1; }

}  // namespace

IPAddress UnmapIPv4(const IPAddress& addr) {
  if (!IsMappedIPv4(addr)) return addr;
  IPAddress v4;
  for (int i = 0; i < 4; ++i) v4.bytes[i] = addr.bytes[12 + i];
  return v4;
}

IPNetwork UnmapIPv4(const IPNetwork& net) {
  // A prefix shorter than 96 also covers addresses outside the mapped block, so no IPv4 network
  // equals it.
  if (net.bits < 96 || !IsMappedIPv4(net.addr)) return net;
  return IPNetwork{UnmapIPv4(net.addr), net.bits - 96};
}

namespace detail {

void PrefixTrie::DropIndex(bool v6) {
  // The index covers IPv4 only, so IPv6 changes leave it standing. An empty `top_` is the mark for
  // "no index", which Longest tests.
  if (v6 || top_.empty()) return;
  starts_.clear();
  range_values_.clear();
  top_.clear();
}

// The reference points into the node vector and lasts only until a later Slot call grows it; write
// the value at once. The index goes first because the caller may change the slot.
int32_t& PrefixTrie::Slot(const IPNetwork& net) {
  DropIndex(net.addr.v6);
  auto& trie = Trie(net.addr.v6);
  if (trie.empty()) trie.emplace_back();
  int32_t n = 0;
  for (int i = 0; i < net.bits; ++i) {
    const int b = Bit(net.addr, i);
    if (trie[n].child[b] < 0) {
      // The new node's index is stored before emplace_back, which may move all nodes; that is why
      // nodes are linked by index and not by pointer.
      trie[n].child[b] = static_cast<int32_t>(trie.size());
      trie.emplace_back();
    }
    n = trie[n].child[b];
  }
  return trie[n].value;
}

int32_t PrefixTrie::Remove(const IPNetwork& net) {
  auto& trie = Trie(net.addr.v6);
  if (trie.empty()) return -1;
  int32_t n = 0;
  for (int i = 0; i < net.bits; ++i) {
    n = trie[static_cast<size_t>(n)].child[Bit(net.addr, i)];
    if (n < 0) return -1;
  }
  const int32_t old = trie[static_cast<size_t>(n)].value;
  // A node that only lies on the way to a longer network holds -1; nothing changes then and the
  // index stays valid.
  if (old >= 0) {
    DropIndex(net.addr.v6);
    trie[static_cast<size_t>(n)].value = -1;
  }
  return old;
}

int32_t PrefixTrie::Longest(const IPAddress& addr, int bits) const {
  // The index answers for full addresses only. A shorter prefix must take the walk, which stops at
  // depth `bits` and so ignores narrower networks.
  if (!addr.v6 && bits == 32 && !top_.empty()) {
    const uint32_t x = (uint32_t{addr.bytes[0]} << 24) | (uint32_t{addr.bytes[1]} << 16) |
                       (uint32_t{addr.bytes[2]} << 8) | addr.bytes[3];
    const uint32_t h = x >> 16;
    // The answer lies between the range holding h << 16 and the one
    // holding (h + 1) << 16, both included.
    size_t lo = top_[h], hi = top_[h + 1];
    while (lo < hi) {  // the last range in [lo, hi] starting at or before x
      // Rounded up, so that `lo = mid` always makes progress when two ranges are left.
      const size_t mid = (lo + hi + 1) / 2;
      if (starts_[mid] <= x) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return range_values_[lo];
  }
  const auto& trie = Trie(addr.v6);
  if (trie.empty()) return -1;
  const Node* nodes = trie.data();
  int32_t best = -1;
  int32_t n = 0;
  for (int i = 0;; ++i) {
    const Node& node = nodes[n];
    // Read before the depth test, so a network exactly `bits` long counts as a match.
    if (node.value >= 0) best = node.value;
    if (i == bits) return best;
    n = node.child[Bit(addr, i)];
    if (n < 0) return best;
  }
}

void PrefixTrie::IndexEmit(uint32_t start, int32_t value) {
  // Neighbouring ranges with the same value merge into one. The first call always stores, so the
  // ranges start at address 0.
  if (!range_values_.empty() && range_values_.back() == value) return;
  starts_.push_back(start);
  range_values_.push_back(value);
}

void PrefixTrie::IndexWalk(int32_t n, int depth, uint32_t base, int32_t inherited) {
  const Node& node = v4_[n];
  const int32_t cur = node.value >= 0 ? node.value : inherited;
  if (depth == 32) {
    IndexEmit(base, cur);
    return;
  }
  for (int b = 0; b < 2; ++b) {
    const uint32_t child_base = base | (uint32_t(b) << (31 - depth));
    const int32_t c = node.child[b];
    if (c < 0) {
      IndexEmit(child_base, cur);
    } else {
      IndexWalk(c, depth + 1, child_base, cur);
    }
  }
}

void PrefixTrie::BuildIndex() {
  starts_.clear();
  range_values_.clear();
  top_.clear();
  if (v4_.empty()) return;
  IndexWalk(0, 0, 0, -1);
  // One entry more than there are /16 blocks, so that Longest can read `top_[h + 1]` for the last
  // block too.
  top_.resize((size_t{1} << 16) + 1);
  // Moves forward only: both the blocks and the starts ascend, so one pass over the ranges fills
  // the whole table.
  size_t r = 0;
  for (uint32_t h = 0; h < (1u << 16); ++h) {
    const uint32_t x = h << 16;
    while (r + 1 < starts_.size() && starts_[r + 1] <= x) ++r;
    top_[h] = static_cast<uint32_t>(r);
  }
  top_[1u << 16] = static_cast<uint32_t>(starts_.size() - 1);
}

}  // namespace detail

std::string IPPrefixTree::Insert(std::string_view cidr) {
  std::string error;
  auto net = ParseIPNetwork(cidr, &error);
  if (!net) return error;
  Insert(*net);
  return {};
}

void IPPrefixTree::Insert(const IPNetwork& net) {
  int32_t& slot = trie_.Slot(net);
  if (slot < 0) ++count_;
  // The set needs no values; any index from 0 up marks the network as present.
  slot = 0;
}

std::vector<IPNetwork> IPPrefixTree::Containing(const IPAddress& addr) const {
  std::vector<IPNetwork> out;
  trie_.ForEachHolding(addr, [&](int bits, int32_t) {
    // The trie stores no network text or address, so the network is rebuilt from the looked-up
    // address and the depth of the match.
    out.push_back(CanonicalNetwork(IPNetwork{addr, bits}));
    return true;
  });
  return out;
}

std::optional<IPNetwork> IPPrefixTree::WidestContaining(const IPAddress& addr) const {
  std::optional<IPNetwork> out;
  trie_.ForEachHolding(addr, [&](int bits, int32_t) {
    out = CanonicalNetwork(IPNetwork{addr, bits});
    // The walk goes from short to long prefixes, so stopping at the first hit gives the widest
    // network.
    return false;
  });
  return out;
}

bool IPPrefixTree::Remove(const IPNetwork& net) {
  if (trie_.Remove(net) < 0) return false;
  --count_;
  return true;
}

bool IPPrefixTree::Contains(const IPAddress& addr) const { return trie_.Longest(addr, addr.v6 ? 128 : 32) >= 0; }

bool IPPrefixTree::Contains(std::string_view address) const {
  auto a = ParseIPAddress(address);
  return a && Contains(*a);
}

}  // namespace dorrik::rulesfilter
