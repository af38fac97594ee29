// The rule-set benchmarks' engine and traffic: the whole Core Rule Set at
// blocking paranoia level 1 under the production engine settings, and the
// three benign exchanges every one of them runs.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brackwin/waf.h"

namespace crs_exchanges {

namespace fs = std::filesystem;

// Builds a rule engine from directive files found under directories fixed at compile time, and
// plays ready-made HTTP exchanges through it. A caller loads an engine once, makes an exchange and
// passes both to Run as often as it likes; Run only reads the exchange and opens and closes its
// own transaction each time. Its result lets the caller check that the traffic logs no match
// before timing it.
inline const fs::path kCrs = fs::path(DORRIK_CRS_DIR);

// Engine settings as a production front end would run them.
inline const fs::path kSetup = fs::path(DORRIK_SOURCE_DIR) / "tests" / "support" / "modsecurity.conf";

// The order of the files matters: engine settings first, then the rule set's own setup, whose
// variables the rules read, then the rules. A failed load ends the program, so the returned
// pointer is not null.
inline std::shared_ptr<brackwin::WAF> Load() {
  auto cfg = brackwin::NewWAFConfig()->WithDirectivesFromFile(kSetup.string())->WithDirectivesFromFile(
      (kCrs / "crs-setup.conf.example").string());
  std::vector<std::string> rules;
  for (const auto& e : fs::directory_iterator(kCrs / "rules")) {
    if (e.path().extension() == ".conf") rules.push_back(e.path().string());
  }
  // Directory iteration has no defined order. Sorting by name restores the numeric order the rule
  // set relies on, with initialisation ahead of the detection rules and those ahead of the
  // blocking evaluation.
  std::sort(rules.begin(), rules.end());
  for (const auto& r : rules) cfg = cfg->WithDirectivesFromFile(r);
  std::string err;
  auto waf = brackwin::NewWAF(cfg, &err);
  if (!waf) {
    std::fprintf(stderr, "loading the Core Rule Set failed: %s\n", err.c_str());
    std::abort();
  }
  return waf;
}

// Headers are a list of pairs, so their order is kept and a name may repeat. An empty body means
// that none is written.
struct Exchange {
  std::string method, uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Holds no content headers; the POST builders append those to their own copy.
inline const std::vector<std::pair<std::string, std::string>> kBrowser = {
    {"Host", "shop.example.com"},
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.5"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"Cookie", "session=4f2a9c1e7b3d5a60; theme=dark"},
    {"Connection", "keep-alive"},
};

inline Exchange SmallGet() { return {"GET", "/catalog/item.php?id=42&lang=en", kBrowser, ""}; }

inline Exchange FormPost() {
  std::string body;
  const char* parts[] = {"name=Jane+Doe&", "email=jane.doe%40example.com&", "comment=Thanks+for+the+quick+delivery+",
                         "and+the+careful+packing&", "page=2&sort=asc&", "city=Springfield&zip=12345&"};
  // One round of the six parts is 148 bytes. Six rounds and five more parts make 1009, and the
  // next part brings 1036, which ends the loop.
  for (size_t i = 0; body.size() < 1024; ++i) body += parts[i % 6];
  // Cuts the 1036 bytes to 1024, so the body ends inside a field, at "city=Springfiel".
  body.resize(1024);
  Exchange x{"POST", "/account/profile", kBrowser, body};
  x.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  x.headers.emplace_back("Content-Length", std::to_string(body.size()));
  return x;
}

inline Exchange JsonPost() {
  std::string body = "{\"order\":{\"id\":\"A-1042\",\"items\":[";
  // The opening takes 33 bytes and each item 75 plus a comma, so the loop stops after 53 items at
  // 4060 bytes.
  for (int i = 0; body.size() < 4000; ++i) {
    if (i) body += ",";
    body += "{\"sku\":\"SKU-" + std::to_string(1000 + i) +
            "\",\"title\":\"Blue cotton shirt size M\",\"qty\":" + std::to_string(1 + i % 3) + ",\"price\":19.99}";
  }
  // This brings 4060 to 4070 bytes; 23 filler characters make 4093, and the three closing
  // characters end the body at exactly 4096. A change to the closing text must change the 3 in the
  // loop's limit too.
  body += "],\"note\":\"";
  while (body.size() < 4096 - 3) body += "x";
  body += "\"}}";
  Exchange x{"POST", "/api/v1/orders", kBrowser, body};
  x.headers.emplace_back("Content-Type", "application/json");
  x.headers.emplace_back("Content-Length", std::to_string(body.size()));
  return x;
}

inline const std::string kPage =
    "<html><head><title>Shop</title></head><body><h1>Thanks</h1><p>Your request was received.</p></body></html>";

// One transaction through all five phases; the number of rules that
// logged a match (the set-up rules match silently on every request).
inline size_t Run(brackwin::WAF& waf, const Exchange& x) {
  brackwin::Transaction* tx = waf.NewTransaction();
  tx->ProcessConnection("192.0.2.10", 51234, "192.0.2.1", 443);
  tx->ProcessURI(x.uri, x.method, "HTTP/1.1");
  for (const auto& [k, v] : x.headers) tx->AddRequestHeader(k, v);
  tx->ProcessRequestHeaders();
  // The body has to be in place before its phase is processed. That phase runs for a GET as well,
  // just with nothing written.
  if (!x.body.empty()) tx->WriteRequestBody(x.body);
  tx->ProcessRequestBody();
  tx->AddResponseHeader("Content-Type", "text/html; charset=utf-8");
  tx->AddResponseHeader("Content-Length", std::to_string(kPage.size()));
  tx->ProcessResponseHeaders(200, "HTTP/1.1");
  tx->WriteResponseBody(kPage);
  tx->ProcessResponseBody();
  // Switched off before the logging phase, so that phase runs without the cost of audit records.
  tx->AuditEngine = brackwin::types::AuditEngineOff;
  tx->ProcessLogging();
  size_t matched = 0;
  // Matches are read from the transaction, so they are counted before it is closed.
  for (const auto& m : tx->MatchedRules()) matched += m.Log() ? 1 : 0;
  tx->Close();
  return matched;
}

// The CPUs the calling thread may run on, in ascending order; the
// threaded benchmarks pin their threads to these.
inline std::vector<int> AllowedCpus() {
  // Stays empty if the affinity call fails, so callers must handle an empty list before indexing
  // into it.
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

}  // namespace crs_exchanges
