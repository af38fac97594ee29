// The five syslog parsers over typical datagrams: what turning one
// datagram into a merged record costs, before the pipeline.
//
//   ninja -C <build> syslog_parsers_bench && <build>/bench/syslog_parsers_bench
#include <benchmark/benchmark.h>

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "intake/syslog/asm_cef_parser.h"
#include "intake/syslog/cef_parser.h"
#include "intake/syslog/fortinet_syslog_handler.h"
#include "intake/syslog/fortiweb_cef_handler.h"
#include "intake/syslog/leef_handler.h"

namespace dorrik::syslog {
namespace {

// The static's initialiser runs once per process, however many benchmarks call this and however
// often the library re-enters one of them to settle its iteration count.
void SetUp() {
  static bool done = [] {
    log::SetLevel(log::Level::Error);
    InitGlobalConfig();
    return true;
  }();
  (void)done;
}

// About 500 bytes, as a Gigamon sensor writes them.
std::string CefLine() {
  // The user agent value holds blanks and the URI holds "=" and "&", so a parser cannot split this
  // line at every blank or every "=".
  std::string s =
      "<14>Dec 15 10:00:00 gigavue CEF:0|Gigamon|GigaVUE-HC|6.5|1001|HTTP metadata|1|src=10.10.1.21 "
      "dst=172.16.4.9 spt=53122 dpt=443 GigamonFlowID=6f1c2a9b7e GigamonMdataSeqNum=42 "
      "GigamonMdata_http_method=POST GigamonMdata_http_uri_raw=/api/v2/Orders//items/?page=2&sort=desc "
      "GigamonMdata_http_host=shop.example.com GigamonMdata_http_code=201 GigamonMdata_http_version=1.1 "
      "GigamonMdata_http_user_agent=Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
      "GigamonMdata_http_content_type=application/json GigamonMdata_http_content_len=512 "
      "GigamonMdata_http_accept=application/json GigamonMdata_http_request_size=233 "
      "GigamonMdata_http_server=gv-node-7 GigamonMdata_http_x_forwarded_proto=https";
  return s;
}

// The whole HTTP request travels inside cs3. Its line ends are the four characters \r\n spelled
// out, not control bytes, so the datagram stays one line, and the "=" in the cookie carries a CEF
// backslash escape.
std::string AsmLine() {
  std::string req = "POST /api/v2/orders?id=7 HTTP/1.1\\r\\nHost: shop.example.com\\r\\n"
                    "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\\r\\nAccept: application/json\\r\\n"
                    "Cookie: session\\=abcdef0123456789\\r\\nContent-Type: application/json\\r\\n";
  // 10 bytes of opening, 600 digits and 2 closing bytes make 612, which becomes the Content-Length
  // below. Deriving the header from body.size() keeps the two in step when the filler changes.
  std::string body = "{\"items\":[" + std::string(600, '1') + "]}";
  req += "Content-Length: " + std::to_string(body.size()) + "\\r\\n\\r\\n" + body;
  return "<134>Dec 15 10:00:00 bigip ASM:CEF:0|F5|ASM|16.1.0|200021069|Request|5|dvchost=bigip1 "
         "src=10.10.1.21 spt=53122 dst=172.16.4.9 dpt=443 cn1=200 cs3=" + req;
}

std::string FortiwebLine() {
  return "<189>Dec 15 10:00:00 fweb CEF:0|Fortinet|FortiWeb|7.4.0|30001|traffic|5|cs2=0000012345 src=10.10.1.21 "
         "spt=53122 dst=172.16.4.9 dpt=443 dhost=shop.example.com requestMethod=get "
         "request=/api/v2/orders?page=2 requestClientApplication=Mozilla/5.0 (X11; Linux x86_64) in=233 "
         "cn1=200 out=512 deviceExternalId=FV-VM0001 deviceProcessName=pool-web";
}

// The object follows an ordinary syslog header, and its ports and status code are strings rather
// than JSON numbers.
std::string JsonLine() {
  return "<13>Dec 15 10:00:00 fgt {\"src\":\"10.10.1.21\",\"dst\":\"172.16.4.9\",\"src_port\":\"53122\","
         "\"dst_port\":\"443\",\"http_method\":\"get\",\"http_url\":\"/api/v2/orders?page=2\","
         "\"http_host\":\"shop.example.com\",\"http_agent\":\"Mozilla/5.0 (X11; Linux x86_64)\","
         "\"http_retcode\":\"200\",\"msg_id\":\"000012345\",\"policy\":\"web\",\"server_pool_name\":\"pool\"}";
}

// Tabs separate the attributes, so blanks inside devTime and httpAgent belong to the values.
// Unlike the other samples, this one has no syslog priority or host in front.
std::string LeefLine() {
  return "LEEF:1.0|Fortinet|FortiWeb|7.4.0|30248|messageID=000012345\tdevTime=Dec 15 2026 10:00:00\t"
         "src=10.10.1.21\tsrcPort=53122\tdst=172.16.4.9\tdstPort=443\trequestMethod=get\t"
         "url=/api/v2/orders?page=2\tdomain=shop.example.com\thttpAgent=Mozilla/5.0 (X11; Linux x86_64)\t"
         "srcBytes=233\thttpResponseCode=200\tdstBytes=512\tserverPool=pool\tdeviceID=FV-VM0001";
}

// Taking the parser as a template parameter lets each lambda be called directly, without the
// indirect call a std::function would add to the timing.
template <class Parse>
void Run(benchmark::State& state, const std::string& line, Parse parse) {
  SetUp();
  // One error string serves all iterations, so its construction stays out of the loop.
  std::string err;
  for (auto _ : state) {
    auto rec = parse(line, &err);
    // A rejected sample is reported as an error with the parser's own text, so a quick refusal
    // does not pass for a fast parse.
    if (!rec) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(rec);
  }
  state.SetItemsProcessed(state.iterations());
  // The size is cast because the iteration count is signed, and the library expects a signed
  // total.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

// The sample is built before timing starts. The temporary string lives until Run returns, so the
// views handed to the parser stay valid throughout.
void BM_CEF(benchmark::State& s) {
  Run(s, CefLine(), [](std::string_view l, std::string* e) { return parseCEFAndNormalize(l, e); });
}
void BM_ASMCEF(benchmark::State& s) {
  Run(s, AsmLine(), [](std::string_view l, std::string* e) { return parseASMCEFAndNormalize(l, e); });
}
void BM_FortiwebCEF(benchmark::State& s) {
  Run(s, FortiwebLine(), [](std::string_view l, std::string* e) { return parseFortiwebCEFAndNormalize(l, e); });
}
void BM_FortinetJSON(benchmark::State& s) {
  // This parser takes an extra argument, which the lambda fixes so that Run can keep one call
  // shape.
  Run(s, JsonLine(),
      [](std::string_view l, std::string* e) { return parseFortinetSyslogAndNormalize(l, "fortinet", e); });
}
void BM_LEEF(benchmark::State& s) {
  Run(s, LeefLine(), [](std::string_view l, std::string* e) { return parseLEEFAndNormalize(l, e); });
}

BENCHMARK(BM_CEF);
BENCHMARK(BM_ASMCEF);
BENCHMARK(BM_FortiwebCEF);
BENCHMARK(BM_FortinetJSON);
BENCHMARK(BM_LEEF);

}  // namespace
}  // namespace dorrik::syslog
