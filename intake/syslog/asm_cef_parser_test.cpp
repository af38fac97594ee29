/*
 * Feeds whole datagrams to parseASMCEFAndNormalize and checks the resulting record, the error text
 * and the traffic counters. Datagram builds the input: a fixed syslog and CEF header, the
 * extension keys of the case, then the request escaped into cs3. Counters are read before each
 * call and compared by difference, because nothing here resets them. The cases cover a full
 * request, status codes, host and address defaults, chunked and short bodies, refused input, and
 * lookups that must end at the raw request.
 */
#include "intake/syslog/asm_cef_parser.h"

#include <gtest/gtest.h>

#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"

namespace dorrik::syslog {
namespace {

// The raw request as F5 writes it into cs3: line ends escaped.
std::string Escaped(std::string raw) {
  // A backslash in the raw text passes unchanged, so a request holding a literal "\n" would reach
  // the parser as a line feed.
  std::string out;
  for (char c : raw) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '=') out += "\\=";
    else out += c;
  }
  return out;
}

std::string Datagram(const std::string& ext, const std::string& raw_request) {
  // The blank after "dvchost=bigip1" puts a space before the first key of `ext`, and cs3 comes
  // last because its value runs to the end of the datagram.
  return "<134>Dec 15 10:00:00 bigip ASM:CEF:0|F5|ASM|16.1|200021|Illegal|5|dvchost=bigip1 " + ext + " cs3=" +
         Escaped(raw_request);
}

std::vector<std::string> H(const NormalizedMsgInfo& r, const std::string& name) {
  auto it = r.HTTPReq.Headers.find(name);
  // A missing header gives an empty list, so a comparison fails with a readable message instead of
  // dereferencing end().
  return it == r.HTTPReq.Headers.end() ? std::vector<std::string>{} : it->second.ToVector();
}

TEST(AsmCef, RequestFromCs3) {
  std::string err;
  auto rec = parseASMCEFAndNormalize(
      Datagram("src=10.1.1.1 spt=4000 dst=10.2.2.2 dpt=80 cn1=404",
               "POST /Api//Items/?q=1 HTTP/1.1\r\nHost: shop.example\r\nx-trace: a\r\nX-Trace: b\r\n"
               "Content-Length: 7\r\n\r\n{\"a\":1}"),
      &err);
  ASSERT_NE(rec, nullptr) << err;
  EXPECT_EQ(rec->SensorType, "F5 ASM Logger");
  EXPECT_EQ(rec->L7Protocol, "HTTP1.1");
  EXPECT_EQ(rec->HTTPReq.Proto, "HTTP/1.1");
  EXPECT_EQ(rec->HTTPReq.Method, "POST");
  EXPECT_EQ(rec->HTTPReq.Url, "/Api//Items/?q=1");
  EXPECT_EQ(rec->HTTPReq.RawUri, "/Api//Items/");
  EXPECT_EQ(rec->HTTPReq.Query, "q=1");
  // Url and RawUri keep the text as sent, while Uri is lower-cased, with the double slash merged
  // and the trailing one dropped.
  EXPECT_EQ(rec->HTTPReq.Uri, "/api/items");
  EXPECT_EQ(H(*rec, "Host"), std::vector<std::string>{"shop.example"});
  // "x-trace" and "X-Trace" fall under one canonical name, with their values in the order sent.
  EXPECT_EQ(H(*rec, "X-Trace"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec->HTTPReq.Body, "{\"a\":1}");
  EXPECT_EQ(rec->HTTPReq.BodyLength, 7);
  EXPECT_EQ(rec->HTTPReq.ContentLength, 7u);
  EXPECT_EQ(rec->Src_info.RemoteAddress, "10.1.1.1");
  EXPECT_EQ(rec->DownstreamL3L4.SourceIP, "10.1.1.1");
  EXPECT_EQ(rec->DownstreamL3L4.DestIP, "10.2.2.2");
  EXPECT_EQ(rec->DownstreamL3L4.SourcePort, 4000u);
  EXPECT_EQ(rec->DownstreamL3L4.DestPort, 80u);
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 404u);
  EXPECT_EQ(rec->HTTPResp.Headers.at("Content-Type"), std::vector<std::string>{"unknown"});
  EXPECT_EQ(rec->Id, "");
}

TEST(AsmCef, StatusCode) {
  struct Case {
    std::string ext;
    // `counted` tells whether the missing-status counter must rise: it does for an absent or empty
    // cn1, but not for one that fails to parse.
    uint64_t code;
    bool counted;
  } cases[] = {{"cn1=404", 404, false}, {"cn1=abc", 200, false}, {"src=1.1.1.1", 200, true},
               {"cn1=", 200, true},     {"cn1=0", 0, false}};
  for (const auto& c : cases) {
    auto before = Get(TrafficStats.CEFLogNoStatusCode);
    std::string err;
    auto rec = parseASMCEFAndNormalize(Datagram(c.ext, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), &err);
    ASSERT_NE(rec, nullptr) << err;
    EXPECT_EQ(rec->HTTPResp.ResponseCode, c.code) << c.ext;
    EXPECT_EQ(Get(TrafficStats.CEFLogNoStatusCode), before + (c.counted ? 1 : 0)) << c.ext;
  }
}

TEST(AsmCef, HostAndDefaults) {
  auto missing = Get(TrafficStats.CEFLogMissingReqHostHeader);
  std::string err;
  // "x=1" is a key the parser does not look up, so host and addresses fall to their defaults.
  auto rec = parseASMCEFAndNormalize(Datagram("x=1", "GET /a HTTP/1.0\r\n\r\n"), &err);
  ASSERT_NE(rec, nullptr) << err;
  EXPECT_EQ(H(*rec, "Host"), std::vector<std::string>{"unknown"});
  EXPECT_EQ(Get(TrafficStats.CEFLogMissingReqHostHeader), missing + 1);
  EXPECT_EQ(rec->L7Protocol, "HTTP1.0");
  EXPECT_EQ(rec->Src_info.RemoteAddress, "127.0.0.1");
  EXPECT_EQ(rec->DownstreamL3L4.DestIP, "127.0.0.1");

  rec = parseASMCEFAndNormalize(Datagram("x=1", "GET http://api.example:8080/b?c=1 HTTP/1.1\r\nHost: other\r\n\r\n"),
                                &err);
  ASSERT_NE(rec, nullptr) << err;
  // The authority in the request line wins over "Host: other", and its port is kept.
  EXPECT_EQ(H(*rec, "Host"), std::vector<std::string>{"api.example:8080"});
}

TEST(AsmCef, Bodies) {
  std::string err;
  auto rec = parseASMCEFAndNormalize(
      Datagram("x=1", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"),
      &err);
  ASSERT_NE(rec, nullptr) << err;
  // The chunks of four and five bytes are joined, and their size lines are gone.
  EXPECT_EQ(rec->HTTPReq.Body, "Wikipedia");
  EXPECT_EQ(rec->HTTPReq.TransferEncoding, std::vector<std::string>{"chunked"});
  // A chunked request announces no length, so the field keeps its zero.
  EXPECT_EQ(rec->HTTPReq.ContentLength, 0u);

  // Starts after the first parse, so the error found below can only come from the short body.
  testing::LogCapture logs(log::Level::Error);
  // Announces ten bytes but holds four. The record must survive, with the announced length and no
  // body.
  rec = parseASMCEFAndNormalize(Datagram("x=1", "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd"), &err);
  ASSERT_NE(rec, nullptr) << err;
  EXPECT_TRUE(logs.Has("ASM CEF: Failed reading request body: "));
  EXPECT_EQ(rec->HTTPReq.Body, "");
  EXPECT_EQ(rec->HTTPReq.BodyLength, 0);
  EXPECT_EQ(rec->HTTPReq.ContentLength, 10u);
}

TEST(AsmCef, Failures) {
  std::string err;
  // The calls share `err`, so each must overwrite the text of the one before.
  EXPECT_EQ(parseASMCEFAndNormalize("ASM:CEF:0|F5|ASM|1|2|3|4|src=1.1.1.1", &err), nullptr);
  EXPECT_EQ(err, "ASM CEF: cs3 not found");
  EXPECT_EQ(parseASMCEFAndNormalize("ASM:CEF:0|F5|ASM|1|2|3|4|src=1.1.1.1 cs3=", &err), nullptr);
  EXPECT_EQ(err, "ASM CEF: cs3 is empty");
  // Plain spaces where the line ends belong: no request to read.
  EXPECT_EQ(parseASMCEFAndNormalize("ASM:CEF:0|F5|ASM|1|2|3|4|cs3=GET / HTTP/1.1 Host: h ", &err), nullptr);
  EXPECT_EQ(err.rfind("ASM CEF: failed to read the HTTP request: ", 0), 0u) << err;
  auto empty = Get(TrafficStats.CEFLogEmptyUrl);
  // The target "?a=1" has a query but no path. Beast reads the request, and the record is refused
  // afterwards, with its own counter.
  EXPECT_EQ(parseASMCEFAndNormalize(Datagram("x=1", "GET ?a=1 HTTP/1.1\r\nHost: h\r\n\r\n"), &err), nullptr);
  EXPECT_EQ(err, "Empty URL");
  EXPECT_EQ(Get(TrafficStats.CEFLogEmptyUrl), empty + 1);
}

TEST(AsmCef, LookupsStopAtTheRawRequest) {
  // A header of the client's own holding " src=" must not set the address.
  std::string err;
  auto rec = parseASMCEFAndNormalize(Datagram("dst=10.2.2.2", "GET / HTTP/1.1\r\nHost: h\r\nX-A: b src=6.6.6.6\r\n\r\n"),
                                     &err);
  ASSERT_NE(rec, nullptr) << err;
  // No src stands before cs3, so the default address must show and not 6.6.6.6.
  EXPECT_EQ(rec->Src_info.RemoteAddress, "127.0.0.1");
  // The first key has no space before it and is still found; the second src lies beyond "cs3=".
  EXPECT_EQ(ASMCEFLookup("src=1.2.3.4 dpt=9 cs3=x src=5", "src"), "1.2.3.4");
  EXPECT_EQ(ASMCEFLookup("a=1 dpt=9 cs3=x", "dpt"), "9");
  // "src" inside "xsrc" is no match, because a key must follow a space or open the text.
  EXPECT_EQ(ASMCEFLookup("a=1 xsrc=9 cs3=x", "src"), std::nullopt);
  // The value ends at the next space, which comes at once, and an empty value counts as missing.
  EXPECT_EQ(ASMCEFLookup("a=1 src= cs3=x", "src"), std::nullopt);
}

}  // namespace
}  // namespace dorrik::syslog
