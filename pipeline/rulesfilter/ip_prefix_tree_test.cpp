/*
 * Checks the address parser, the value map and the network set against tables of named cases and
 * against independent answers. Random IPv4 texts are compared with inet_pton, and a frozen map is
 * compared with an unfrozen one holding the same networks. The generators use fixed seeds, so a
 * failure repeats on the next run. Net and Addr turn literals into parsed values for the tables.
 */
#include "pipeline/rulesfilter/ip_prefix_tree.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace dorrik::rulesfilter {
namespace {

// A literal that does not parse fails the test but still yields a default value, so the remaining
// cases run on.
IPNetwork Net(std::string_view cidr) {
  auto n = ParseIPNetwork(cidr);
  EXPECT_TRUE(n) << cidr;
  return n.value_or(IPNetwork{});
}

IPAddress Addr(std::string_view text) {
  auto a = ParseIPAddress(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IPAddress{});
}

// IPv4 texts are read exactly as the C library's inet_pton reads them: the
// edge cases by name, then many texts made of digits, dots and a few other
// bytes.
TEST(IPPrefixMapTest, IPv4TextsReadAsInetPtonReadsThem) {
  // Compares one text with inet_pton, both for acceptance and for the four bytes. Texts with a
  // colon are skipped because ParseIPAddress reads them as IPv6, which AF_INET does not.
  auto same = [](const std::string& text) {
    uint8_t want[4];
    const bool ok = inet_pton(AF_INET, text.c_str(), want) == 1;
    auto got = ParseIPAddress(text);
    if (text.find(':') != std::string::npos || text.empty()) return;
    ASSERT_EQ(got.has_value(), ok) << text;
    if (ok) {
      EXPECT_FALSE(got->v6) << text;
      EXPECT_EQ(std::memcmp(got->bytes.data(), want, 4), 0) << text;
    }
  };
  for (const char* t : {"0.0.0.0", "255.255.255.255", "192.0.2.10", "256.0.0.1", "1.2.3", "1.2.3.4.", ".1.2.3.4",
                        "1..2.3", "01.2.3.4", "1.2.3.04", "1.2.3.0", "0.0.0.00", "1.2.3.4 ", " 1.2.3.4", "1.2.3.-4",
                        "1.2.3.4x", "1234.1.1.1", "1.2.3.4.5", "999.1.1.1", "1.2.3.255", "1.2.3.256", "a.b.c.d"})
    same(t);
  // The length is given because the literal would otherwise end at the NUL: 7 characters, the NUL
  // and "junk" make 12.
  same(std::string("1.2.3.4\0junk", 12));  // the text ends at a NUL, as there
  std::mt19937 rng(7);
  // The dot is repeated to make texts with several parts more likely; "x" and the space bring in
  // characters that must be refused.
  const std::string alphabet = "0123456789.....0x ";
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 1 to 16, just past the 15 characters of the longest dotted quad.
    std::string t(1 + rng() % 16, '0');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    same(t);
  }
}

TEST(IPPrefixMapTest, LongestMatchPerAddress) {
  IPPrefixMap<std::string> m;
  m.Insert(Net("10.0.0.0/8"), "ten");
  m.Insert(Net("10.1.0.0/16"), "ten-one");
  m.Insert(Net("10.1.2.3/32"), "host");
  m.Insert(Net("2001:db8::/32"), "doc6");
  m.Insert(Net("2001:db8::1/128"), "host6");
  m.Insert(Net("0.0.0.0/0"), "any4");
  struct Case {
    const char* addr;
    const char* want;  // nullptr: no network holds it
  } cases[] = {
      {"10.1.2.3", "host"},      {"10.1.2.4", "ten-one"}, {"10.2.0.0", "ten"},
      {"11.0.0.1", "any4"},      {"2001:db8::1", "host6"}, {"2001:db8::2", "doc6"},
      {"2001:db9::1", nullptr},  {"::ffff:10.1.2.3", nullptr},
  };
  for (const auto& c : cases) {
    const std::string* got = m.LongestMatch(Addr(c.addr));
    // A null `want` stands for no match, so it is tested before anything is dereferenced.
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.addr;
    } else {
      ASSERT_NE(got, nullptr) << c.addr;
      EXPECT_EQ(*got, c.want) << c.addr;
    }
  }
  EXPECT_EQ(m.size(), 6u);
}

TEST(IPPrefixMapTest, InsertReplacesAndCoveringLookup) {
  IPPrefixMap<int> m;
  m.Insert(Net("192.0.2.0/24"), 1);
  m.Insert(Net("192.0.2.0/24"), 2);  // the same network: replaced
  m.Insert(Net("192.0.2.99/24"), 3);  // host bits do not make another network
  EXPECT_EQ(m.size(), 1u);
  ASSERT_NE(m.LongestMatch(Addr("192.0.2.1")), nullptr);
  EXPECT_EQ(*m.LongestMatch(Addr("192.0.2.1")), 3);

  struct Case {
    const char* net;
    int want;  // 0: nothing covers it
  } cases[] = {
      {"192.0.2.0/24", 3},   // equal
      {"192.0.2.128/25", 3},  // inside
      {"192.0.2.7/32", 3},
      {"192.0.0.0/16", 0},   // wider than anything stored
      {"198.51.100.0/24", 0},
  };
  for (const auto& c : cases) {
    const int* got = m.LongestCovering(Net(c.net));
    if (c.want == 0) {
      EXPECT_EQ(got, nullptr) << c.net;
    } else {
      ASSERT_NE(got, nullptr) << c.net;
      EXPECT_EQ(*got, c.want) << c.net;
    }
  }
}

TEST(IPPrefixMapTest, UnmapIPv4) {
  EXPECT_FALSE(UnmapIPv4(Addr("::ffff:10.1.2.3")).v6);
  EXPECT_EQ(UnmapIPv4(Addr("::ffff:10.1.2.3")).bytes[3], 3);
  EXPECT_TRUE(UnmapIPv4(Addr("::1")).v6);
  // 104 - 96 leaves a /8. The /95 below also covers addresses outside the mapped block and so has
  // to stay IPv6.
  const IPNetwork n = UnmapIPv4(Net("::ffff:10.0.0.0/104"));
  EXPECT_FALSE(n.addr.v6);
  EXPECT_EQ(n.bits, 8);
  EXPECT_TRUE(UnmapIPv4(Net("::ffff:0:0/95")).addr.v6);  // wider than the mapped range
  EXPECT_TRUE(UnmapIPv4(Net("2001:db8::/32")).addr.v6);
}

TEST(IPPrefixMapTest, ParseNetworkErrors) {
  // Each text breaks one part of the form: no slash, too many bits for the family, an incomplete
  // address, or a bit count that is not plain digits without a leading zero.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0/8", "abc/8", "10.0.0.0/x", "::/129", "", "10.1.2.3/08",
                          "10.1.2.3/-1", "10.1.2.3/ 8"}) {
    std::string err;
    EXPECT_FALSE(ParseIPNetwork(bad, &err)) << bad;
    EXPECT_NE(err, "") << bad;
  }
}

}  // namespace
}  // namespace dorrik::rulesfilter

namespace dorrik::rulesfilter {
namespace {

// Each byte keeps the low 8 bits of the shifted value, highest byte first: 0x0a000001 becomes
// 10.0.0.1.
IPAddress V4(uint32_t x) {
  IPAddress a;
  a.bytes[0] = x >> 24;
  a.bytes[1] = x >> 16;
  a.bytes[2] = x >> 8;
  a.bytes[3] = x;
  return a;
}

// The frozen index answers exactly what the walk answers, for addresses
// at, next to and between network edges.
TEST(IPPrefixMapTest, FrozenIndexAgreesWithWalk) {
  std::mt19937 rng(11);
  // Both maps receive the same inserts and only one is frozen, so the plain walk serves as the
  // reference for the index.
  IPPrefixMap<int> walk, frozen;
  std::vector<uint32_t> edges = {0, 0xffffffffu};
  for (int i = 0; i < 3000; ++i) {
    const uint32_t x = rng();
    // Gives 0 to 32, so the whole address space and single hosts both occur.
    const int bits = static_cast<int>(rng() % 33);
    walk.Insert(IPNetwork{V4(x), bits}, i);
    frozen.Insert(IPNetwork{V4(x), bits}, i);
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 8 bits the
    // mask is 0xff000000.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    // The first and last address of each network are kept, since the answer can change only there.
    edges.push_back(x & mask);
    edges.push_back((x & mask) | ~mask);
  }
  frozen.Freeze();
  for (uint32_t e : edges) {
    // Unsigned arithmetic wraps, so the neighbours of 0 and 0xffffffff are valid addresses at the
    // other end of the space.
    for (uint32_t x : {e - 1, e, e + 1, static_cast<uint32_t>(rng())}) {
      const int* a = walk.LongestMatch(V4(x));
      const int* b = frozen.LongestMatch(V4(x));
      // Both must agree on having a match before the values are compared; the random address adds
      // points away from the edges.
      ASSERT_EQ(a == nullptr, b == nullptr) << x;
      if (a) {
        ASSERT_EQ(*a, *b) << x;
      }
    }
  }
  // Inserting after freezing drops the index and stays right.
  frozen.Insert(IPNetwork{V4(0x0a000001), 32}, -5);
  ASSERT_NE(frozen.LongestMatch(V4(0x0a000001)), nullptr);
  // A /32 is the longest IPv4 prefix, so it wins over whatever the random networks hold there. The
  // value -5 cannot come from the loop, which inserts 0 and up.
  EXPECT_EQ(*frozen.LongestMatch(V4(0x0a000001)), -5);

  IPPrefixMap<int> empty;
  // Freezing an empty map builds no index, and the walk over an empty trie finds nothing.
  empty.Freeze();
  EXPECT_EQ(empty.LongestMatch(V4(1)), nullptr);
}

}  // namespace
}  // namespace dorrik::rulesfilter

namespace dorrik::rulesfilter {
namespace {

std::vector<std::string> Texts(const std::vector<IPNetwork>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(FormatIPNetwork(n));
  return out;
}

TEST(IPPrefixTreeTest, ContainingWidestFirstAndRemoval) {
  IPPrefixTree t;
  for (const char* n : {"10.1.0.0/16", "10.1.2.3/8", "10.1.2.0/24", "2001:db8::/32", "2001:db8:1::/48"}) {
    EXPECT_EQ(t.Insert(n), "") << n;
  }
  struct Case {
    const char* addr;
    std::vector<std::string> want;
  } cases[] = {
      {"10.1.2.9", {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24"}},
      {"10.1.3.1", {"10.0.0.0/8", "10.1.0.0/16"}},
      {"10.200.0.1", {"10.0.0.0/8"}},
      {"11.0.0.1", {}},
      {"2001:db8:1::5", {"2001:db8::/32", "2001:db8:1::/48"}},
      {"::ffff:10.1.2.9", {}},  // mapped addresses are the caller's to unmap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(t.Containing(Addr(c.addr))), c.want) << c.addr;
    auto widest = t.WidestContaining(Addr(c.addr));
    EXPECT_EQ(widest.has_value(), !c.want.empty()) << c.addr;
    if (widest) {
      // The short cut has to agree with the first entry of the full list.
      EXPECT_EQ(FormatIPNetwork(*widest), c.want.front()) << c.addr;
    }
  }

  EXPECT_EQ(t.size(), 5u);
  EXPECT_TRUE(t.Remove(Net("10.9.9.9/8")));  // host bits ignored, as on insert
  EXPECT_FALSE(t.Remove(Net("10.0.0.0/8")));
  EXPECT_FALSE(t.Remove(Net("10.1.2.0/23")));  // not a listed network, though inside one
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(Texts(t.Containing(Addr("10.1.2.9"))), (std::vector<std::string>{"10.1.0.0/16", "10.1.2.0/24"}));
  // Only the removed /8 held this address; inserting it again reuses the nodes left behind.
  EXPECT_FALSE(t.Contains("10.200.0.1"));
  t.Insert(Net("10.0.0.0/8"));
  EXPECT_TRUE(t.Contains("10.200.0.1"));

  IPPrefixTree all;
  // A /0 network sits at the root of the trie, so this covers insert, lookup and removal without a
  // single step down.
  all.Insert(Net("0.0.0.0/0"));
  EXPECT_EQ(Texts(all.Containing(Addr("1.2.3.4"))), (std::vector<std::string>{"0.0.0.0/0"}));
  EXPECT_TRUE(all.Remove(Net("0.0.0.0/0")));
  EXPECT_FALSE(all.Contains("1.2.3.4"));
}

TEST(IPPrefixTreeTest, CanonicalNetworkText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},       {"192.0.2.7/32", "192.0.2.7/32"}, {"192.0.2.255/25", "192.0.2.128/25"},
      {"1.2.3.4/0", "0.0.0.0/0"},         {"2001:db8::1/32", "2001:db8::/32"},
      {"2001:db8:ffff::1/47", "2001:db8:fffe::/47"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIPNetwork(CanonicalNetwork(Net(c.in))), c.want) << c.in;
}

TEST(IPPrefixMapTest, RemoveKeepsOthersAndReusesSlots) {
  IPPrefixMap<int> m;
  m.Insert(Net("10.0.0.0/8"), 1);
  m.Insert(Net("10.1.0.0/16"), 2);
  // Frozen before the removal, so a stale index would still answer 2 for 10.1.0.1.
  m.Freeze();
  EXPECT_TRUE(m.Remove(Net("10.1.0.0/16")));
  EXPECT_FALSE(m.Remove(Net("10.1.0.0/16")));
  ASSERT_NE(m.LongestMatch(Addr("10.1.0.1")), nullptr);  // the frozen index is dropped
  EXPECT_EQ(*m.LongestMatch(Addr("10.1.0.1")), 1);
  EXPECT_EQ(m.size(), 1u);
  m.Insert(Net("192.0.2.0/24"), 3);
  EXPECT_EQ(m.size(), 2u);
  auto held = m.Containing(Addr("10.1.0.1"));
  // The removed /16 must not appear, not even as a null entry.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(*held[0], 1);
}

}  // namespace
}  // namespace dorrik::rulesfilter
