/*
 * Checks the names queried for a block list and the operator's verdicts. One test runs the real
 * resolver against a small UDP server on loopback that builds its responses byte by byte, so the
 * parsing of raw DNS messages is covered too. Another swaps in a resolver with fixed answers to
 * reach an empty success and to see an abandoned lookup cancelled. Both kinds of lookup run on
 * threads the operator starts, and the verdicts depend on its time limit.
 */
#include "brackwin/internal/operators/rbl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "brackwin/internal/brackwinwaf/testing/fake_transaction.h"

namespace brackwin::operators {
namespace {

using brackwinwaf::testing::FakeTransaction;

TEST(RblQueryName, ReversesAddresses) {
  EXPECT_EQ(RblQueryName("1.2.3.4", "bl.example"), "4.3.2.1.bl.example");
  // An address mapped into IPv6 is queried like the IPv4 address inside it.
  EXPECT_EQ(RblQueryName("::ffff:1.2.3.4", "bl.example"), "4.3.2.1.bl.example");
  EXPECT_EQ(RblQueryName("2001:db8::1", "z"),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.z");
  EXPECT_EQ(RblQueryName("spammer.example", "dbl.example"), "spammer.example.dbl.example");
}

// A DNS server on loopback answering A and TXT queries from a table.
class FakeDnsServer {
 public:
  struct Entry {
    std::vector<std::array<uint8_t, 4>> a;
    std::vector<std::string> txt;
    bool txt_fails = false;     // SERVFAIL for TXT
    int delay_ms = 0;           // before answering anything for the name
  };

  // Port 0 lets the system pick a free port, which getsockname reads back. The socket is bound
  // before the thread starts, so a query sent early waits in it instead of being lost.
  explicit FakeDnsServer(std::map<std::string, Entry> zone) : zone_(std::move(zone)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The descriptor is closed only after the join, since Serve polls it until it sees stop_.
  ~FakeDnsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to stop_ when no query comes.
      if (poll(&p, 1, 20) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // The shortest question: a 12-byte header, a one-byte root name, and two bytes each for type
      // and class.
      if (n < 17) continue;
      // Question name.
      std::string name;
      size_t pos = 12;
      while (pos < size_t(n) && q[pos] != 0) {
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<char*>(q + pos + 1), q[pos]);
        pos += 1 + q[pos];
      }
      // pos is at the name's closing zero; that byte plus type and class make 5.
      size_t qend = pos + 5;
      if (qend > size_t(n)) continue;
      int qtype = (q[pos + 1] << 8) | q[pos + 2];
      // The response starts as the query up to the end of its question, which keeps the ID and the
      // question the client compares.
      std::vector<unsigned char> r(q, q + qend);
      r[2] = 0x81;
      r[3] = 0x80;
      // Clears the answer, authority and additional counts; the query may have announced records
      // that were cut off above.
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      auto it = zone_.find(name);
      std::vector<std::vector<unsigned char>> rdatas;
      if (it == zone_.end()) {
        r[3] = 0x83;  // NXDOMAIN
      } else {
        if (it->second.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(it->second.delay_ms));
        // AAAA has no branch, so a listed name gets an empty success for it and the A answer alone
        // decides.
        if (qtype == 1) {
          for (auto& a : it->second.a) rdatas.emplace_back(a.begin(), a.end());
        } else if (qtype == 16) {
          if (it->second.txt_fails) r[3] = 0x82;  // SERVFAIL
          else
            for (auto& t : it->second.txt) {
              std::vector<unsigned char> d{static_cast<unsigned char>(t.size())};
              d.insert(d.end(), t.begin(), t.end());
              rdatas.push_back(d);
            }
        }
      }
      r[7] = static_cast<unsigned char>(rdatas.size());
      for (auto& d : rdatas) {
        // C0 0C points back to offset 12, the name in the question; then come type, class 1, a TTL
        // of 60 and the data length.
        unsigned char rr[] = {0xC0, 0x0C, 0, static_cast<unsigned char>(qtype), 0, 1, 0, 0, 0, 60,
                              0, static_cast<unsigned char>(d.size())};
        r.insert(r.end(), rr, rr + sizeof rr);
        r.insert(r.end(), d.begin(), d.end());
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::map<std::string, Entry> zone_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::shared_ptr<const Operator> MakeRbl(std::shared_ptr<RblResolver> resolver,
                                        std::chrono::milliseconds timeout = kRblTimeout) {
  OperatorOptions o;
  o.Arguments = "bl.test";
  auto r = NewRblWithResolver(o, std::move(resolver), timeout);
  EXPECT_TRUE(r.ok());
  return r.value;
}

TEST(RblOperator, AgainstALoopbackDnsServer) {
  FakeDnsServer dns({
      {"2.0.0.127.bl.test", {{{127, 0, 0, 2}}, {"listed for spam"}, false, 0}},
      {"3.0.0.127.bl.test", {{{127, 0, 0, 3}}, {}, true, 0}},
      {"4.0.0.127.bl.test", {{{127, 0, 0, 4}}, {}, false, 0}},
      {"5.0.0.127.bl.test", {{{127, 0, 0, 5}}, {"late"}, false, 800}},
  });
  auto resolver = NewDnsRblResolver("127.0.0.1", dns.port());
  FakeTransaction tx;
  tx.state.capturing = true;

  auto op = MakeRbl(resolver);
  EXPECT_TRUE(op->Evaluate(tx, "127.0.0.2"));
  EXPECT_EQ(tx.Tx("0"), "listed for spam");
  EXPECT_EQ(tx.Tx("httpbl_msg"), "listed for spam");

  EXPECT_FALSE(op->Evaluate(tx, "127.0.0.3"));  // addresses, but the TXT lookup fails
  EXPECT_FALSE(op->Evaluate(tx, "127.0.0.9"));  // not listed

  FakeTransaction quiet;
  EXPECT_TRUE(op->Evaluate(quiet, "127.0.0.4"));  // listed without a reason
  EXPECT_EQ(quiet.Tx("httpbl_msg"), "");

  // The server waits 800 ms before it answers, well past this limit of 100 ms.
  auto hurried = MakeRbl(resolver, std::chrono::milliseconds(100));
  FakeTransaction slow;
  EXPECT_FALSE(hurried->Evaluate(slow, "127.0.0.5"));  // the answer comes too late
  EXPECT_EQ(slow.Tx("httpbl_msg"), "");
}

// A resolver whose answers the test scripts, for the branches DNS cannot
// produce on demand.
class ScriptedResolver final : public RblResolver {
 public:
  Answer host, txt;
  std::chrono::milliseconds delay{0};
  std::atomic<bool> saw_cancel{false};
  Answer LookupHost(const std::string&, const std::atomic<bool>& cancelled) override {
    auto until = std::chrono::steady_clock::now() + delay;
    // Looks at the flag every 5 ms or so, so that an abandoned lookup ends long before its delay.
    while (std::chrono::steady_clock::now() < until) {
      if (cancelled) {
        saw_cancel = true;
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return host;
  }
  Answer LookupTXT(const std::string&, const std::atomic<bool>&) override { return txt; }
};

TEST(RblOperator, ResolutionWithoutAddressesIsListedAndTimeoutsCancel) {
  auto r = std::make_shared<ScriptedResolver>();
  // Success with no records is listed without LookupTXT being called.
  r->host = {true, {}};
  FakeTransaction tx;
  EXPECT_TRUE(MakeRbl(r)->Evaluate(tx, "1.2.3.4"));

  r->host = {false, {}};
  EXPECT_FALSE(MakeRbl(r)->Evaluate(tx, "1.2.3.4"));

  auto slow = std::make_shared<ScriptedResolver>();
  slow->host = {true, {"127.0.0.2"}};
  slow->txt = {true, {"why"}};
  slow->delay = std::chrono::milliseconds(2000);
  EXPECT_FALSE(MakeRbl(slow, std::chrono::milliseconds(50))->Evaluate(tx, "1.2.3.4"));
  // The abandoned lookup is told to stop and ends on its own.
  for (int i = 0; i < 200 && !slow->saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(slow->saw_cancel);
}

}  // namespace
}  // namespace brackwin::operators
