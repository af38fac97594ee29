#include "intake/decode/body_decode.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

std::string Compress(std::string_view in, bool gzip) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Brotli(std::string_view in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_DEFAULT_MODE, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

TEST(BodyDecodeTest, MagicCheck) {
  struct Case {
    std::string body;
    const char* coding;
    bool ok;
  };
  std::string gz = Compress("x", true);
  for (const auto& c : std::vector<Case>{{gz, "gzip", true},   {"ab", "gzip", false},   {"x", "gzip", false},
                                         {"xy", "deflate", true}, {"ab", "deflate", false}, {"ab", "br", true},
                                         {"ab", "identity", false}, {gz, "GZIP", false}}) {
    EXPECT_EQ(gzip_check_body_magic(nullptr, c.body, c.coding), c.ok) << c.coding << " " << c.body.size();
  }
}

TEST(BodyDecodeTest, Decoders) {
  std::string text = "hello, decoded world";
  struct Case {
    std::string body;
    const char* coding;
    std::string want_body;
    std::string want_error;
    UnzipKind kind;
  };
  std::string gz = Compress(text, true);
  std::vector<Case> cases = {
      {gz, "gzip", text, "", UnzipKind::Gzip},
      {gz + Compress("!!", true), "gzip", text + "!!", "", UnzipKind::Gzip},  // two members
      {Compress(text, false), "deflate", text, "", UnzipKind::Deflate},
      {Brotli(text), "br", text, "", UnzipKind::Brotli},
      {"plain text here", "gzip", "plain text here", "gzip: invalid header", UnzipKind::Gzip},
      {"abc", "deflate", "abc", "zlib: invalid header", UnzipKind::Deflate},
      {gz.substr(0, gz.size() - 6), "gzip", "", "unexpected EOF", UnzipKind::Gzip},
      {"x", "GZIP", "x", "Unsupported encoded content:", UnzipKind::Unsupported},
      {"x", "gzip, chunked", "x", "Unsupported encoded content:", UnzipKind::Unsupported},
      {"x", "chunked", "x", "", UnzipKind::Chunked},
  };
  for (auto c : cases) {
    std::string body = c.body;
    auto r = unzipBody(nullptr, c.coding, body, 1 << 20);
    EXPECT_EQ(r.error, c.want_error) << c.coding;
    EXPECT_EQ(r.kind, c.kind) << c.coding;
    EXPECT_EQ(r.decoded, c.want_error.empty() && c.kind != UnzipKind::Chunked) << c.coding;
    if (c.want_error != "unexpected EOF") {
      EXPECT_EQ(body, c.want_body) << c.coding;
    } else {
      EXPECT_LE(body.size(), text.size());  // what was decoded before the cut
    }
  }
}

TEST(BodyDecodeTest, ExpansionIsBounded) {
  std::string zeros(8u << 20, '\0');
  std::string bomb = Compress(zeros, true);
  ASSERT_LT(bomb.size(), 64u * 1024);
  std::string body = bomb;
  auto r = unzipBody(nullptr, "gzip", body, 512 * 1024);
  EXPECT_FALSE(r.decoded);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(body.size(), 512u * 1024);
  std::string br = Brotli(zeros);
  r = unzipBody(nullptr, "br", br, 512 * 1024);
  EXPECT_FALSE(r.decoded);
  EXPECT_EQ(br.size(), 512u * 1024);
}

}  // namespace
}  // namespace dorrik
