// IPv4 and IPv6 networks (CIDR notation) in one binary trie per address
// family, walked bit by bit.
//
//   IPPrefixTree    a set with a containment test, the networks holding an
//                   address (widest first) and removal (the rules
//                   filter's upstream-IP rules, the action enforcer's
//                   IP lists);
//   IPPrefixMap<V>  a value per network: insert or replace, the value of
//                   the longest network holding an address, and of the
//                   longest network equal to or holding a network (the IP
//                   reputation tree).
//
// An IPv4 network never holds an IPv6 address (an IPv4-mapped one
// included) and the other way round; callers that want mapped addresses
// treated as IPv4 pass them through UnmapIPv4 first.
//
// Filled by one task, then read by many at once. A trie that is changed
// while shared (the action enforcer removes expired networks) needs its
// owner's reader/writer lock around every call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorrik::rulesfilter {

// A parsed address: 4 or 16 bytes in network order.
struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// An address with a prefix length; host bits are kept as parsed (the trie
// only reads the first `bits` bits).
struct IPNetwork {
  IPAddress addr;
  int bits = 0;
};

// Parses an IPv4 (dotted quad) or IPv6 address; nothing for any other text
// (zones, brackets and ports included).
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// Parses "address/bits" ("10.0.0.0/8", "2001:db8::/32"); nothing, with the
// reason in `error` when given, for any other text.
std::optional<IPNetwork> ParseIPNetwork(std::string_view cidr, std::string* error = nullptr);

// The network with its host bits cleared: 10.1.2.3/8 gives 10.0.0.0/8.
IPNetwork CanonicalNetwork(const IPNetwork& net);
// "10.0.0.0/8", "2001:db8::/32": the address as inet_ntop writes it, "/"
// and the prefix length. Host bits are written as they are; pass the
// network through CanonicalNetwork for the canonical text.
std::string FormatIPNetwork(const IPNetwork& net);
// The address as inet_ntop writes it.
std::string FormatIPAddress(const IPAddress& addr);

// ::ffff:a.b.c.d becomes a.b.c.d, a network ::ffff:a.b.c.d/n (n >= 96) the
// IPv4 network a.b.c.d/(n - 96); anything else is returned unchanged.
IPAddress UnmapIPv4(const IPAddress& addr);
IPNetwork UnmapIPv4(const IPNetwork& net);

namespace detail {

// The trie shared by the set and the map: nodes carry the index of their
// network's value, or -1.
class PrefixTrie {
 public:
  // The value slot of the network, made on first use (holding -1).
  int32_t& Slot(const IPNetwork& net);
  // The value index of the longest network holding the first `bits` bits
  // of `addr` (all of them for a plain address lookup), or -1.
  int32_t Longest(const IPAddress& addr, int bits) const;
  // Calls fn(prefix length, value index) for every network holding the
  // address, widest first; stops early when fn returns false.
  template <class Fn>
  void ForEachHolding(const IPAddress& addr, Fn&& fn) const {
    const auto& trie = Trie(addr.v6);
    if (trie.empty()) return;
    const int bits = addr.v6 ? 128 : 32;
    int32_t n = 0;
    for (int i = 0;; ++i) {
      const Node& node = trie[static_cast<size_t>(n)];
      if (node.value >= 0 && !fn(i, node.value)) return;
      if (i == bits) return;
      n = node.child[(addr.bytes[i >> 3] >> (7 - (i & 7))) & 1];
      if (n < 0) return;
    }
  }
  // Clears the network's value slot (its nodes stay, for a later insert)
  // and answers the index it held, or -1 when the network was not set.
  int32_t Remove(const IPNetwork& net);
  // Builds the flat IPv4 lookup index (see below) from the trie as it
  // stands; the next Slot drops it again.
  void BuildIndex();

 private:
  struct Node {
    int32_t child[2] = {-1, -1};
    int32_t value = -1;
  };
  // Index 0 of each vector is the root; a vector is empty until its family
  // gets a network.
  std::vector<Node>& Trie(bool v6) { return v6 ? v6_ : v4_; }
  const std::vector<Node>& Trie(bool v6) const { return v6 ? v6_ : v4_; }

  void IndexWalk(int32_t n, int depth, uint32_t base, int32_t inherited);
  void DropIndex(bool v6);
  void IndexEmit(uint32_t start, int32_t value);

  std::vector<Node> v4_, v6_;

  // The IPv4 space as sorted, disjoint ranges with the value index of the
  // longest network over each: range i runs from starts_[i] to the next
  // start. `top_[h]` is the range holding the address h << 16, so a lookup
  // is one table read and a binary search over the few ranges of one /16,
  // instead of a walk of up to 32 scattered nodes.
  std::vector<uint32_t> starts_;
  std::vector<int32_t> range_values_;
  std::vector<uint32_t> top_;
};

}  // namespace detail

class IPPrefixTree {
 public:
  // Inserts a prefix such as "10.0.0.0/8" or "2001:db8::/32" (host bits are
  // ignored). Answers the empty text, or why the text is not a prefix.
  std::string Insert(std::string_view cidr);
  void Insert(const IPNetwork& net);
  bool Contains(const IPAddress& addr) const;
  // False for a text that is not an address.
  bool Contains(std::string_view address) const;
  // Every network holding the address, widest (shortest prefix) first, in
  // canonical form (host bits cleared).
  std::vector<IPNetwork> Containing(const IPAddress& addr) const;
  // The first of Containing, without building the list.
  std::optional<IPNetwork> WidestContaining(const IPAddress& addr) const;
  // Removes exactly this network (host bits ignored); false when it is not
  // in the tree. Networks inside or around it stay.
  bool Remove(const IPNetwork& net);
  size_t size() const { return count_; }

 private:
  detail::PrefixTrie trie_;
  size_t count_ = 0;
};

template <class V>
class IPPrefixMap {
 public:
  // Sets the value of exactly this network, replacing any it had.
  void Insert(const IPNetwork& net, V value) {
    int32_t& slot = trie_.Slot(net);
    if (slot >= 0) {
      values_[slot] = std::move(value);
      return;
    }
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
      values_[static_cast<size_t>(slot)] = std::move(value);
      return;
    }
    slot = static_cast<int32_t>(values_.size());
    values_.push_back(std::move(value));
  }
  // The value of the longest network that holds the address, or null.
  const V* LongestMatch(const IPAddress& addr) const {
    return At(trie_.Longest(addr, addr.v6 ? 128 : 32));
  }
  // The value of the longest network equal to or holding `net`, or null.
  const V* LongestCovering(const IPNetwork& net) const { return At(trie_.Longest(net.addr, net.bits)); }
  // The values of every network holding the address, widest first.
  std::vector<const V*> Containing(const IPAddress& addr) const {
    std::vector<const V*> out;
    trie_.ForEachHolding(addr, [&](int, int32_t i) {
      out.push_back(At(i));
      return true;
    });
    return out;
  }
  // Removes exactly this network and its value; false when it had none.
  bool Remove(const IPNetwork& net) {
    const int32_t i = trie_.Remove(net);
    if (i < 0) return false;
    values_[static_cast<size_t>(i)] = V{};
    free_.push_back(i);
    return true;
  }
  size_t size() const { return values_.size() - free_.size(); }
  // Call once filling is done and before sharing: makes IPv4 lookups a few
  // times faster. Inserting afterwards is allowed and falls back to the
  // plain walk.
  void Freeze() { trie_.BuildIndex(); }

 private:
  const V* At(int32_t i) const { return i < 0 ? nullptr : &values_[static_cast<size_t>(i)]; }

  detail::PrefixTrie trie_;
  std::vector<V> values_;
  std::vector<int32_t> free_;  // slots of removed networks, reused first
};

}  // namespace dorrik::rulesfilter
