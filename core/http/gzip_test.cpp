#include "core/http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace dorrik::http {
namespace {

// zlib's gzip reader, as the cloud side would read the body; "<not gzip>"
// when the bytes are not one complete gzip member.
std::string Gunzip(std::string_view in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<not gzip>";
}

TEST(GzipCompressorTest, OneCompressorServesBodiesOfEverySizeInTurn) {
  std::mt19937 rng(7);
  std::string noise(3 << 20, '\0');  // incompressible: the output is larger than the input
  for (auto& ch : noise) ch = static_cast<char>(rng());
  std::string json;
  for (int i = 0; i < 2000; ++i) json += R"({"Id":"r)" + std::to_string(i) + R"(","HTTPReq.Method":"GET"},)";
  const std::vector<std::string> bodies = {"", "{}", json, noise, "small again", json};

  GzipCompressor gz;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.size());
    auto z = gz.Compress(body);
    ASSERT_TRUE(z);
    ASSERT_GE(z->size(), 18u);  // gzip header and trailer
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
    EXPECT_EQ(Gunzip(*z), body);
  }
  // Text compresses at the default level about as zlib's default does.
  auto z = gz.Compress(json);
  ASSERT_TRUE(z);
  EXPECT_LT(z->size(), json.size() / 5);
}

// Fifty tasks each with its compressor, taking turns as upload tasks do:
// they share the state of one, instead of holding fifty.
TEST(GzipCompressorTest, CompressorsTakingTurnsShareOneState) {
  std::string json;
  for (int i = 0; i < 300; ++i) json += R"({"Id":"r)" + std::to_string(i) + R"("},)";
  std::vector<std::unique_ptr<GzipCompressor>> tasks;
  for (int i = 0; i < 50; ++i) tasks.push_back(std::make_unique<GzipCompressor>());
  ASSERT_TRUE(tasks[0]->Compress(json));
  const size_t idle = GzipCompressor::IdleStates();
  ASSERT_GE(idle, 1u);
  for (int round = 0; round < 3; ++round)
    for (auto& gz : tasks) {
      auto z = gz->Compress(json + std::to_string(round));
      ASSERT_TRUE(z);
      ASSERT_EQ(Gunzip(*z), json + std::to_string(round));
    }
  EXPECT_EQ(GzipCompressor::IdleStates(), idle);
}

// Compressing at once on several threads: each body comes out whole, and
// a view stays its own compressor's until that compressor's next call.
TEST(GzipCompressorTest, ThreadsCompressAtOnceEachIntoItsOwnBuffer) {
  constexpr int kThreads = 8;
  const size_t idle_before = GzipCompressor::IdleStates();
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &bad] {
      GzipCompressor gz;
      std::string body;
      for (int i = 0; i < 400; ++i) body += "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
      for (int i = 0; i < 40; ++i) {
        const std::string mine = body + std::to_string(i);
        auto z = gz.Compress(mine);
        if (!z || Gunzip(*z) != mine) ++bad[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  // No more new states than bodies were compressed at once.
  EXPECT_LE(GzipCompressor::IdleStates(), idle_before + kThreads);
}

}  // namespace
}  // namespace dorrik::http
