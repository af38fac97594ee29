/*
 * Checks the magic test, the three decompressors and the chunked decoder against inputs made in
 * memory. Compress and Brotli produce valid streams with the real libraries, and the tests then
 * join, cut or mislabel them to reach the error paths. Most checks run from tables whose expected
 * error texts are compared exactly, so rewording an error in the decoder breaks them.
 */
#include "intake/decode/body_decode.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <optional>
#include <vector>
#include <zlib.h>

#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

// One deflate call with Z_FINISH completes the stream only if the output has room for all of it,
// hence deflateBound and some spare bytes. total_out then gives the real length.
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
  // `n` goes in as the capacity and comes back as the compressed size.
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
  // "xy" passes as deflate because 'x' is byte 78, the only one tested. "GZIP" fails despite a
  // valid gzip body, since codings are compared by exact case.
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
  // "plain text here" is long enough to get past the length test and so reaches the header error.
  // "abc" fails as zlib because 'a' is 0x61, whose low four bits are 1 and not 8. Cutting 6 bytes
  // from `gz` leaves 2 of the 8 trailer bytes, so the compressed data is complete but the stream
  // is not.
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
    // unzipBody overwrites its argument, so it works on a copy.
    std::string body = c.body;
    auto r = unzipBody(nullptr, c.coding, body, 1 << 20);
    EXPECT_EQ(r.error, c.want_error) << c.coding;
    EXPECT_EQ(r.kind, c.kind) << c.coding;
    // Chunked is the one case with no error and still nothing decoded.
    EXPECT_EQ(r.decoded, c.want_error.empty() && c.kind != UnzipKind::Chunked) << c.coding;
    // How much comes out before a cut is left to zlib, so only an upper bound is checked there.
    if (c.want_error != "unexpected EOF") {
      EXPECT_EQ(body, c.want_body) << c.coding;
    } else {
      EXPECT_LE(body.size(), text.size());  // what was decoded before the cut
    }
  }
}

TEST(BodyDecodeTest, ExpansionIsBounded) {
  // 8 MiB of zeros is 16 times the 512 KiB limit used below, and compresses to very little.
  std::string zeros(8u << 20, '\0');
  std::string bomb = Compress(zeros, true);
  // Shows that the input is far smaller than the limit, so only the decoded size can trigger the
  // error.
  ASSERT_LT(bomb.size(), 64u * 1024);
  std::string body = bomb;
  auto r = unzipBody(nullptr, "gzip", body, 512 * 1024);
  EXPECT_FALSE(r.decoded);
  EXPECT_FALSE(r.error.empty());
  // The exact size shows that output is kept right up to the limit and no further.
  EXPECT_EQ(body.size(), 512u * 1024);
  std::string br = Brotli(zeros);
  // `br` is both input and output: its compressed bytes are replaced by the decoded part.
  r = unzipBody(nullptr, "br", br, 512 * 1024);
  EXPECT_FALSE(r.decoded);
  EXPECT_EQ(br.size(), 512u * 1024);
}

TEST(BodyDecodeTest, Chunked) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> out;  // nullopt: fails with `error`
    const char* error;
    // Large enough for the cases that do not test the limit; those that do set 9.
    size_t limit = 64;
  };
  // The size past 64 bits is a 1 with 16 hex zeros, 2^64, one more than fits. With a limit of 9,
  // one chunk of 10 bytes fails, 5 + 4 passes, and 5 + 5 fails although each chunk alone would
  // fit, so the limit applies to the sum. In "data longer than its size" the decoder finds "XY"
  // where the CRLF after "abc" belongs.
  const std::vector<Case> cases = {
      {"two chunks", "4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n", "wikipedia", ""},
      {"hex sizes, either case", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n", "0123456789abcdefghijk", ""},
      {"extension and blanks before it", "3 \t;ext=1;x\r\nabc\r\n0;last\r\n\r\n", "abc", ""},
      {"trailer fields dropped", "3\r\nabc\r\n0\r\nTrailer: x\r\nOther: y\r\n\r\n", "abc", ""},
      {"cut after the last chunk", "3\r\nabc\r\n0\r\n", "abc", ""},
      {"cut inside the trailers", "3\r\nabc\r\n0\r\nTrailer: x", "abc", ""},
      {"empty body", "0\r\n\r\n", "", ""},
      // A bare LF does not end a line: the size line runs on to the next
      // CRLF, or to the end.
      {"bare LF after a size", "3\nabc\r\n0\r\n\r\n", std::nullopt, "invalid byte in chunk length"},
      {"bare LF after the last size", "3\r\nabc\r\n0\n\r\n", std::nullopt, "invalid byte in chunk length"},
      {"bare LF only", "3\nabc\n0\n\n", std::nullopt, "unexpected EOF"},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n", std::nullopt, "malformed chunked encoding"},
      {"not hex", "zz\r\nab\r\n", std::nullopt, "invalid byte in chunk length"},
      {"sign", "+3\r\nabc\r\n0\r\n\r\n", std::nullopt, "invalid byte in chunk length"},
      {"empty size line", "\r\nabc\r\n", std::nullopt, "invalid byte in chunk length"},
      {"size past 64 bits", "10000000000000000\r\nabc\r\n", std::nullopt, "invalid byte in chunk length"},
      {"nothing", "", std::nullopt, "unexpected EOF"},
      {"data cut", "5\r\nhel", std::nullopt, "unexpected EOF"},
      {"cut after data", "3\r\nabc", std::nullopt, "unexpected EOF"},
      {"no last chunk", "3\r\nabc\r\n", std::nullopt, "unexpected EOF"},
      {"data longer than its size", "3\r\nabcXY0\r\n\r\n", std::nullopt, "malformed chunked encoding"},
      {"past the limit", "a\r\n0123456789\r\n0\r\n\r\n", std::nullopt, "dechunked body exceeds its size limit", 9},
      {"at the limit", "5\r\n01234\r\n4\r\n5678\r\n0\r\n\r\n", "012345678", "", 9},
      {"past the limit in sum", "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", std::nullopt,
       "dechunked body exceeds its size limit", 9},
  };
  for (const auto& c : cases) {
    std::string error;
    auto out = DecodeChunked(c.body, c.limit, &error);
    if (c.out) {
      // An ASSERT, because the next line dereferences `out`; it also prints the decoder's reason.
      ASSERT_TRUE(out.has_value()) << c.name << ": " << error;
      EXPECT_EQ(*out, *c.out) << c.name;
    } else {
      EXPECT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace dorrik
