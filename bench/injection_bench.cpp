// Throughput of the injection detectors: values per second for short (32 B)
// and long (4 KiB) benign and malicious values.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brackwin/internal/injection/injection.h"

namespace {

using brackwin::injection::DetectSQLi;
using brackwin::injection::DetectXSS;

// Brings a value to exactly `size` bytes, keeping its start. "sleep(20)" has 9 bytes: one pad of
// 69 makes 78, and the cut to 32 leaves 23 bytes of padding. The quotes in the pad give the
// detectors something to look at in the filler too.
std::string Fit(std::string s, std::size_t size) {
  const std::string pad = " and so the story of O'Brien's \"little\" shop goes on, year after year";
  while (s.size() < size) s += pad;
  // This also cuts a seed longer than `size`, which would lose its tail.
  s.resize(size);
  return s;
}

// The seed stays at the front at each size, with filler only behind it.
std::vector<std::string> Sized(const std::vector<std::string>& seeds, std::size_t size) {
  std::vector<std::string> out;
  for (const std::string& s : seeds) out.push_back(Fit(s, size));
  return out;
}

// Harmless values with quotes, SQL words, markup and URL punctuation. Several are exactly 32
// bytes, so a longer one would be cut in the 32-byte runs.
const std::vector<std::string> kBenign = {
    "Conan O'Brien lives in Dublin 4.",     "john.doe+news@example-mail.com x",
    "{\"id\":42,\"name\":\"Ann-Marie\"}xx", "Please select one and update it.",
    "Mozilla/5.0 (X11; Linux x86_64)",      "5'10\" tall, 180 lbs, brown hair",
    "https://example.com/a?b=c&d=e#ff",     "<b>bold</b> and <i>italic</i> ok"};
const std::vector<std::string> kSqli = {"1' or '1'='1' -- ",
                                        "1 OR 1=1",
                                        "x') UNION ALL SELECT NULL,NULL--",
                                        "sleep(20)",
                                        "admin'--",
                                        "1; drop table users",
                                        "x' and (select 1 from dual)=1",
                                        "\" | type %SystemDrive% | \""};
// The last entry is exactly 32 bytes and so passes `Fit` at 32 whole; a longer payload would lose
// its end there.
const std::vector<std::string> kXssHead = {"<script>alert(1)</script>", "<img src=x onerror=alert(1)>",
                                           "\" onmouseover=\"alert(1)", "<a href=\"javascript:alert(1)\">",
                                           "<svg/onload=alert(1)>",     "'><iframe src=//evil>",
                                           "<body onload=x()>",         "<x:script src=\"data:,alert(1)\"/>"};

// Long malicious markup hides the payload at the end, the worst case for a
// scanner that reads the whole value.
std::vector<std::string> XssTail(std::size_t size) {
  std::vector<std::string> out;
  for (const std::string& p : kXssHead) {
    // Needs `size` to be at least the payload's length, as the unsigned subtraction would wrap.
    // For the 32-byte payload at 4096 the filler is 4064 bytes.
    std::string s = Fit("", size - p.size()) + p;
    out.push_back(s);
  }
  return out;
}

// Takes the values in turn, so the rates are averages over the whole set and not the cost of one
// value.
template <typename F>
void Run(benchmark::State& state, const std::vector<std::string>& values, F detect) {
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& v = values[i++ % values.size()];
    benchmark::DoNotOptimize(detect(v));
    bytes += v.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// `DetectSQLi` returns a result with several uses, so only its verdict is taken, to hand `Run` one
// value per call as `xss` does.
auto sqli = [](const std::string& v) { return DetectSQLi(v).injection; };
auto xss = [](const std::string& v) { return DetectXSS(v); };

// The temporary list is built before `Run` starts its timed loop and lives until the call returns,
// so the reference `Run` holds stays valid.
void BM_SQLi_Benign32(benchmark::State& s) { Run(s, Sized(kBenign, 32), sqli); }
void BM_SQLi_Malicious32(benchmark::State& s) { Run(s, Sized(kSqli, 32), sqli); }
void BM_SQLi_Benign4K(benchmark::State& s) { Run(s, Sized(kBenign, 4096), sqli); }
// The SQL payloads stay at the head of the 4 KiB value, unlike the XSS ones from `XssTail`, so the
// two long malicious figures measure different scan depths.
void BM_SQLi_Malicious4K(benchmark::State& s) { Run(s, Sized(kSqli, 4096), sqli); }
void BM_XSS_Benign32(benchmark::State& s) { Run(s, Sized(kBenign, 32), xss); }
void BM_XSS_Malicious32(benchmark::State& s) { Run(s, Sized(kXssHead, 32), xss); }
void BM_XSS_Benign4K(benchmark::State& s) { Run(s, Sized(kBenign, 4096), xss); }
void BM_XSS_Malicious4K(benchmark::State& s) { Run(s, XssTail(4096), xss); }

BENCHMARK(BM_SQLi_Benign32);
BENCHMARK(BM_SQLi_Malicious32);
BENCHMARK(BM_SQLi_Benign4K);
BENCHMARK(BM_SQLi_Malicious4K);
BENCHMARK(BM_XSS_Benign32);
BENCHMARK(BM_XSS_Malicious32);
BENCHMARK(BM_XSS_Benign4K);
BENCHMARK(BM_XSS_Malicious4K);

}  // namespace
