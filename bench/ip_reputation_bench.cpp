// The IP-reputation module's data handler on a tree of 300,000 networks:
// a reputation list of IPv4 addresses and networks (/16 to /32) and IPv6
// networks, loaded through the global policy update as the daemon does.
//   Miss: random client addresses, almost none listed (the common case).
//   Hit:  listed client addresses; each adds a finding and votes Block.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/log/log.h"
#include "core/policy/policy.h"
#include "detection/ipreputation/ip_reputation.h"
#include "record/normalized_msg_info.h"

namespace {

namespace fs = std::filesystem;
using namespace dorrik;

// Measures ipReputationDataHandler against a list that Fixture writes to a temporary folder and
// loads through ipReputationGlobalPolicyUpdate. TheFixture builds that state once, and both
// benchmarks share it, since the loaded list belongs to the module and not to a run. Run copies
// addresses from one of the two text vectors into 1024 records and cycles through them, so making
// records stays outside the timed loop.
std::string V4Text(uint32_t x) {
  char buf[INET_ADDRSTRLEN];
  const uint32_t n = htonl(x);
  inet_ntop(AF_INET, &n, buf, sizeof buf);
  return buf;
}

struct Fixture {
  std::vector<std::string> listed, random;

  Fixture() {
    log::SetLevel(log::Level::Panic);
    const fs::path dir = fs::temp_directory_path() / ("ipreputation_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "ipreputation");
    std::mt19937 rng(3);
    {
      // The inner block closes the stream, so the whole list is on disk before the policy update
      // reads it.
      std::ofstream list(dir / "ipreputation/ip_blacklist.data");
      for (int i = 0; i < 300000; ++i) {
        const uint32_t x = rng();
        if (i % 10 == 9) {  // a tenth IPv6 networks
          char buf[64];
          // The two halves of x fill the second and third groups, which with 2001 make up the 48
          // prefix bits: 0x0a0b0c0d gives 2001:a0b:c0d::/48.
          std::snprintf(buf, sizeof buf, "2001:%x:%x::/48", x >> 16, x & 0xffff);
          list << buf << "\n";
          continue;
        }
        const int bits = 16 + static_cast<int>(rng() % 17);
        if (bits == 32) {
          list << V4Text(x) << "\n";
        } else {
          list << V4Text(x) << "/" << bits << "\n";
        }
        // The address itself is kept, so it lies inside the network just written whatever its
        // prefix length.
        if (listed.size() < 65536 && bits >= 24) listed.push_back(V4Text(x));
      }
    }
    for (int i = 0; i < 65536; ++i) random.push_back(V4Text(rng()));

    SystemPolicyObject global;
    global.AppName = "global";
    global.AppConfig = boost::json::parse(R"({"localpolicydir": ")" + dir.string() +
                                          R"(/", "ip_reputation": {"action": "ModuleActionBlock", "enabled": "yes"}})")
                           .as_object();
    create_policy_object(global.AppConfig, "global", global.Obj);
    if (!ipReputationGlobalPolicyUpdate(global)) std::fprintf(stderr, "the list did not load\n");
    fs::remove_all(dir);
  }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const std::vector<std::string>& ips) {
  std::vector<NormalizedMsgInfo> recs(1024);
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].ValidHTTPReq = true;
    // 61 steps across the vector: with 65536 addresses, record 1023 takes index 62403, so no
    // address is used twice.
    recs[i].DownstreamL3L4.SourceIP = ips[i * 61 % ips.size()];
  }
  const IpGeoReputationPerAppPolicyObjType app{true, true};
  size_t i = 0, blocked = 0;
  for (auto _ : state) {
    NormalizedMsgInfo& rec = recs[i++ & 1023];
    // Records come round again every 1024 iterations, and findings from earlier rounds would pile
    // up without this.
    rec.WAFMatchedRules.clear();
    blocked += ipReputationDataHandler(rec, &app).action == ModuleAction::Block;
  }
  state.counters["blocked"] = benchmark::Counter(static_cast<double>(blocked) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

void BM_DataHandlerMiss(benchmark::State& state) { Run(state, TheFixture().random); }
void BM_DataHandlerHit(benchmark::State& state) { Run(state, TheFixture().listed); }
BENCHMARK(BM_DataHandlerMiss);
BENCHMARK(BM_DataHandlerHit);

}  // namespace
