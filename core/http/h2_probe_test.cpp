/*
 * Builds client byte streams by hand and checks what the probe and the filter make of them.
 * `Frame` writes the HTTP/2 framing and `Block` has nghttp2 encode the header fields, so the
 * decoder under test reads real HPACK. The probe test runs a table of prefixes, from a single byte
 * to whole requests, through one call each. The filter test feeds one stream in pieces of several
 * sizes and expects the same output each time.
 */
#include "core/http/h2_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace dorrik::http::detail {
namespace {

// Writes the nine header bytes, then the payload. The length and stream id are big-endian, and
// each cast keeps the low eight bits: a payload of 300 bytes gives the length bytes 0, 1, 44.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  uint32_t len = static_cast<uint32_t>(payload.size());
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>(stream >> s));
  return f + payload;
}

// Uses a new deflater per call, so a block never refers to table entries of an earlier one and can
// be decoded as the first on a connection. The `nva` entries point into `fields`, which must stay
// alive until the block is written.
std::string Block(const std::vector<std::pair<std::string, std::string>>& fields) {
  nghttp2_hd_deflater* d = nullptr;
  nghttp2_hd_deflate_new(&d, 4096);
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // The bound is only an upper limit; the string is cut to the size really written below.
  std::string out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(d, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(),
                                    nva.size());
  nghttp2_hd_deflate_del(d);
  out.resize(static_cast<size_t>(n));
  return out;
}

// One settings entry: a two-byte identifier and a four-byte value, all zero.
const std::string kSettings = Frame(0x4, 0, 0, std::string(6, '\0'));
// The explicit length is needed because the literal starts with a NUL, which would otherwise end
// the string at once.
const std::string kWindow = Frame(0x8, 0, 0, std::string("\x00\x00\xff\xff", 4));

std::string Request(const std::string& content_type) {
  std::vector<std::pair<std::string, std::string>> f = {
      {":method", "POST"}, {":scheme", "http"}, {":path", "/svc/Method"}, {":authority", "x"}};
  // An empty type leaves the field out altogether, for the case of a request without one.
  if (!content_type.empty()) f.emplace_back("content-type", content_type);
  return Block(f);
}

TEST(H2ProbeTest, TellsProtocolsApart) {
  const std::string pre(kH2Preface);
  const std::string grpc = Request("application/grpc+proto");
  const std::string json = Request("application/json");
  // HEADERS split over a CONTINUATION frame; PADDED and PRIORITY flags.
  const std::string split = Frame(0x1, 0x0, 1, grpc.substr(0, 5)) + Frame(0x9, 0x4, 1, grpc.substr(5));
  // The payload is the pad length 3, five priority bytes, the block and three bytes of padding.
  // The block comes out right only if both prefixes and the "ppp" are cut off.
  const std::string padded = Frame(0x1, 0x4 | 0x8 | 0x20, 1,
                                   std::string("\x03", 1) + std::string(5, '\0') + grpc + "ppp");
  struct Case {
    const char* name;
    std::string data;
    bool grpc;
    Probe want;
  } cases[] = {
      {"http1 request", "POST /kong HTTP/1.1\r\n", true, Probe::Http1},
      {"one byte that is not the preface", "G", false, Probe::Http1},
      {"partial preface", pre.substr(0, 10), false, Probe::NeedMore},
      {"preface, not looking for gRPC", pre, false, Probe::Http2},
      {"preface only, looking for gRPC", pre, true, Probe::NeedMore},
      {"settings but no headers yet", pre + kSettings + kWindow, true, Probe::NeedMore},
      {"gRPC request", pre + kSettings + kWindow + Frame(0x1, 0x4, 1, grpc), true, Probe::Grpc},
      {"JSON request", pre + kSettings + Frame(0x1, 0x5, 1, json), true, Probe::Http2},
      {"request without content-type", pre + kSettings + Frame(0x1, 0x5, 1, Request("")), true,
       Probe::Http2},
      {"half a header frame", pre + kSettings + Frame(0x1, 0x4, 1, grpc).substr(0, 12), true,
       Probe::NeedMore},
      {"continuation still missing", pre + Frame(0x1, 0x0, 1, grpc.substr(0, 5)), true, Probe::NeedMore},
      {"headers with continuation", pre + kSettings + split, true, Probe::Grpc},
      {"padded headers with priority", pre + kSettings + padded, true, Probe::Grpc},
      {"garbage header block", pre + Frame(0x1, 0x4, 1, "\xff\xff\xff\xff\xff"), true, Probe::Http2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeConnection(c.data, c.grpc), c.want) << c.name;
  }
}

}  // namespace
}  // namespace dorrik::http::detail

namespace dorrik::http::detail {
namespace {

TEST(SettingsAckFilterTest, CutsTheFirstClientAckInAnySplit) {
  const std::string pre(kH2Preface);
  const std::string ack = Frame(0x4, 0x1, 0, "");
  const std::string headers = Frame(0x1, 0x4, 1, Request("application/json"));
  // A DATA payload that looks like a SETTINGS ACK must pass.
  const std::string tricky = Frame(0x0, 0x0, 1, ack);
  // Holds two real ACKs and one look-alike inside DATA. Only the first real one is missing from
  // `want`: the later one must pass, as it may answer the session's own SETTINGS.
  const std::string in = pre + kSettings + tricky + ack + headers + ack;
  const std::string want = pre + kSettings + tricky + headers + ack;
  // Size 1 splits every frame header and payload, 9 is exactly one frame header, and 4096 hands
  // over the whole stream in one call.
  for (size_t chunk : {size_t(1), size_t(5), size_t(9), size_t(10), size_t(4096)}) {
    SettingsAckFilter f;
    std::string out;
    for (size_t i = 0; i < in.size(); i += chunk) f.Filter(std::string_view(in).substr(i, chunk), &out);
    EXPECT_EQ(out, want) << "chunk " << chunk;
    EXPECT_TRUE(f.Done());
  }
}

}  // namespace
}  // namespace dorrik::http::detail
