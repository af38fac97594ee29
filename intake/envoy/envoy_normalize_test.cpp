/*
 * Turns hand-made HTTP requests into records through the two Envoy normalizers and checks the
 * resulting fields, headers, bodies and counters. Check builds the posted request, and Gzip and
 * Chunk encode its body in the order a sender would: compress first, then chunk. The access-log
 * body tests skip the request and start from a record made by WithBodyHeader, since that step
 * works on a record in place. TrafficStats is shared by the whole process and is not reset here,
 * so tests read a counter before the call and compare the difference.
 */
#include "intake/envoy/envoy_normalize.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

// Compresses in one call: with Z_FINISH and enough output space, deflate writes the whole stream
// at once, so no loop is needed. Adding 16 to the window bits makes zlib write a gzip header and
// trailer instead of its own.
std::string Gzip(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for the shorter zlib wrapper; the extra 64 bytes leave room for the gzip
  // header and trailer.
  std::string out(compressBound(in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Splits the body into chunks of `piece` bytes, the last one possibly shorter, and ends with the
// zero chunk. "hello" with piece 2 gives sizes 2, 2, 1 and 0. `piece` must not be 0, or the loop
// would not advance. An empty body gives the zero chunk alone.
std::string Chunk(std::string_view body, size_t piece) {
  std::string out;
  char size[32];
  for (size_t i = 0; i < body.size(); i += piece) {
    auto part = body.substr(i, piece);
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out.append(part);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Builds the request as the listener would hand it over, with path and query already split from
// the target. A target without '?' gives npos, so the path is the whole target and the query stays
// empty.
http::Request Check(std::string target, std::vector<std::pair<std::string, std::string>> headers,
                    std::string body = {}) {
  http::Request rq;
  rq.method = "POST";
  rq.target = target;
  auto q = target.find('?');
  rq.path = target.substr(0, q);
  if (q != std::string::npos) rq.query = target.substr(q + 1);
  rq.host = "shop.example";
  for (auto& [n, v] : headers) rq.headers.Add(n, v);
  // The length is that of the body as sent, compressed and chunked, not of the decoded text. An
  // empty body gets no length header, which some tests use to declare their own or none.
  if (!body.empty()) rq.headers.Add("content-length", std::to_string(body.size()));
  rq.body = std::move(body);
  rq.peer_address = "10.1.2.3";
  rq.peer_port = 5000;
  rq.protocol = http::Protocol::Http2;
  return rq;
}

TEST(EnvoyCheck, ConsumesTheFramingHeaders) {
  auto rec = normalize_src_envoy_req(Check("/Api//Orders/?id=7",
                                           {{"x-qz-te", "chunked"},
                                            {"x-qz-req-timestamp", "1700000000123"},
                                            {"x-qz-content-length", "42"},
                                            {"x-request-id", "abc"},
                                            {"x-forwarded-for", "192.0.2.9, 10.0.0.1"},
                                            {"user-agent", "curl"}}));
  const auto& h = rec->HTTPReq.Headers;
  EXPECT_EQ(rec->Src_info.Source, PSrcInfo_PSourceType::REQUEST_LOG);
  // The connection's peer stays apart from the client address, which comes from the forwarded
  // header and is checked further down.
  EXPECT_EQ(rec->Src_info.RemoteAddress, "10.1.2.3");
  EXPECT_EQ(h.count("X-Qz-Te"), 0u);
  EXPECT_EQ(h.count("X-Qz-Req-Timestamp"), 0u);
  EXPECT_EQ(h.count("X-Qz-Content-Length"), 0u);
  // The framing headers are renamed, not just dropped: x-qz-te becomes the transfer coding and
  // x-qz-content-length the declared length.
  EXPECT_EQ(h.at("transfer-encoding"), std::vector<std::string>{"chunked"});
  EXPECT_EQ(h.at("Content-Length"), std::vector<std::string>{"42"});
  EXPECT_EQ(h.at("Host"), std::vector<std::string>{"shop.example"});
  EXPECT_EQ(h.at("User-Agent"), std::vector<std::string>{"curl"});
  EXPECT_EQ(h.at("X-Request-Id"), std::vector<std::string>{"abc"});
  EXPECT_EQ(rec->Id, "abc");
  EXPECT_EQ(rec->DownstreamL3L4.SourceIP, "192.0.2.9");
  ASSERT_TRUE(rec->SessionStats.StartTime);
  auto since = rec->SessionStats.StartTime->time_since_epoch();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), 1700000000123);
  EXPECT_EQ(rec->HTTPReq.Url, "/Api//Orders/?id=7");
  EXPECT_EQ(rec->HTTPReq.RawUri, "/Api//Orders/");
  EXPECT_EQ(rec->HTTPReq.Query, "id=7");
  // Only Uri is normalized: lower case, the doubled slash collapsed and the trailing one dropped.
  // Url and RawUri keep the spelling of the target.
  EXPECT_EQ(rec->HTTPReq.Uri, "/api/orders");
  EXPECT_TRUE(rec->ValidHTTPReq);
  EXPECT_FALSE(rec->ValidHTTPResp);
}

// A missing request id gives a fixed text instead of an empty id. A timestamp that is no number
// reads as 0, so the start time is set to the epoch and not left unset.
TEST(EnvoyCheck, IdAbsentAndBadTimestamp) {
  auto rec = normalize_src_envoy_req(Check("/", {{"x-qz-req-timestamp", "soon"}}));
  EXPECT_EQ(rec->Id, "NOT PRESENT");
  ASSERT_TRUE(rec->SessionStats.StartTime);
  EXPECT_EQ(rec->SessionStats.StartTime->time_since_epoch().count(), 0);
}

TEST(EnvoyCheck, Bodies) {
  const std::string text = "{\"user\":\"alice\",\"items\":[1,2,3]}";
  const std::string gz = Gzip(text);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string want_body;
    int64_t want_length;
    const char* failure_key;  // metadata key noted, or null
    bool partial;
  };
  // The first chunk starts with "7" and CRLF, so its data begins at index 3. Searching from there
  // finds the CRLF after the data, not the one that ends the size line.
  std::string broken = Chunk(gz, 7);
  broken.replace(broken.find("\r\n", 3), 2, "XX");
  // Chunk lines must end in CRLF: a size line ended by a bare LF is
  // malformed, as the log intake's de-chunker has it.
  std::string bare_lf = Chunk(gz, 7);
  bare_lf.replace(bare_lf.find("\r\n"), 2, "\n");
  std::string trailers = Chunk(gz, 7);
  // The encoded body ends with the zero chunk and an empty line. Inserting before the last two
  // bytes puts the field between them, where trailers belong.
  trailers.insert(trailers.size() - 2, "X-Checksum: 1\r\n");
  // The two decoding steps fail differently. Bad chunking loses the body, sets the length to 0 and
  // notes a metadata key; bad gzip keeps the bytes as they came and notes nothing. The partial
  // flag is matched exactly, so "True" does not count and the body is read.
  const std::vector<Case> cases = {
      {"plain", {}, "hello", "hello", 5, nullptr, false},
      {"gzip", {{"content-encoding", "gzip"}}, gz, text, static_cast<int64_t>(text.size()), nullptr, false},
      {"gzip chunked",
       {{"content-encoding", "gzip"}, {"x-qz-te", "chunked"}},
       Chunk(gz, 7),
       text,
       static_cast<int64_t>(text.size()),
       nullptr,
       false},
      {"broken chunk", {{"content-encoding", "gzip"}, {"x-qz-te", "chunked"}}, broken, "", 0, "req_te_failure", false},
      {"size line ended by a bare LF",
       {{"content-encoding", "gzip"}, {"x-qz-te", "chunked"}},
       bare_lf,
       "",
       0,
       "req_te_failure",
       false},
      {"trailer fields dropped",
       {{"content-encoding", "gzip"}, {"x-qz-te", "chunked"}},
       trailers,
       text,
       static_cast<int64_t>(text.size()),
       nullptr,
       false},
      {"gzip declared, not gzip", {{"content-encoding", "gzip"}}, "plain text", "plain text", 10, nullptr, false},
      {"partial", {{"x-envoy-auth-partial-body", "true"}}, "hello", "", 0, nullptr, true},
      {"partial in other case is read", {{"x-envoy-auth-partial-body", "True"}}, "hello", "hello", 5, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = normalize_src_envoy_req(Check("/p", c.headers, c.body));
    EXPECT_EQ(rec->HTTPReq.Body, c.want_body);
    EXPECT_EQ(rec->HTTPReq.BodyLength, c.want_length);
    EXPECT_EQ(rec->ModuleSuggestions.RequestBodyPartial, c.partial);
    // The gtest macros are written so that the else below pairs with this if, even without braces.
    if (c.failure_key) EXPECT_EQ(rec->HTTPReq.SessionMetaData.count(c.failure_key), 1u);
    else EXPECT_TRUE(rec->HTTPReq.SessionMetaData.empty());
  }
}

TEST(EnvoyCheck, BodyWithoutDeclaredLengthIsNotRead) {
  // Check gets no body here, so it adds no length header; the body is set afterwards.
  auto rq = Check("/p", {});
  rq.body = "hello";  // no content-length: the length is unknown
  auto rec = normalize_src_envoy_req(rq);
  EXPECT_EQ(rec->HTTPReq.Body, "");
  EXPECT_EQ(rec->HTTPReq.BodyLength, 0);
}

// A body the listener cut at its cap: the record is partial with the
// declared length, and the missing rest is no read error.
TEST(EnvoyCheck, BodyCutByTheListenerIsPartial) {
  // Taken before both rounds, so that the last check covers the request and the response path
  // together.
  const uint64_t io_errors = TrafficStats.EnvoyReqBodyReadIOError.load();
  for (const char* source : {"check", "response log"}) {
    SCOPED_TRACE(source);
    auto rq = Check("/p", {{"content-encoding", "gzip"}});
    // Check was given no body, so this is the only length header and it can differ from the 1000
    // bytes present.
    rq.headers.Add("content-length", "700000");
    rq.body = std::string(1000, 'x');  // the first bytes of a gzip body that does not decode
    rq.body_partial = true;
    const bool check = std::string_view(source) == "check";
    if (!check) rq.headers.Add("x-qz-status", "200");
    auto rec = check ? normalize_src_envoy_req(rq) : normalize_src_envoy_http_access_log(rq);
    // Each path must flag its own side only; the next line checks that the other side stays clear.
    EXPECT_TRUE(check ? rec->ModuleSuggestions.RequestBodyPartial : rec->ModuleSuggestions.RespBodyPartial);
    EXPECT_FALSE(check ? rec->ModuleSuggestions.RespBodyPartial : rec->ModuleSuggestions.RequestBodyPartial);
    // The length is the declared 700000, not the 1000 bytes that arrived, and those bytes are kept
    // undecoded.
    EXPECT_EQ(check ? rec->HTTPReq.BodyLength : rec->HTTPResp.BodyLength, 700000);
    EXPECT_EQ(check ? rec->HTTPReq.Body : rec->HTTPResp.Body, std::string(1000, 'x'));
  }
  EXPECT_EQ(TrafficStats.EnvoyReqBodyReadIOError.load(), io_errors);
}

TEST(EnvoyCheck, BadGzipIsCountedAndLeftUnchanged) {
  uint64_t before = TrafficStats.InvalidGzipHeader.load();
  auto rec = normalize_src_envoy_req(Check("/p", {{"content-encoding", "gzip"}}, "xxxxxxxx"));
  EXPECT_EQ(TrafficStats.InvalidGzipHeader.load(), before + 1);
  EXPECT_EQ(rec->HTTPReq.Body, "xxxxxxxx");
}

TEST(EnvoyHelpers, HeaderContainsToken) {
  // Elements are split at commas, stripped of parameters and surrounding spaces, then compared
  // whole, which is why "chunkedx" does not match. A match in any of the values is enough.
  EXPECT_TRUE(headerContainsToken({"gzip, Chunked;q=1"}, "chunked"));
  EXPECT_TRUE(headerContainsToken({"gzip", " chunked "}, "chunked"));
  EXPECT_FALSE(headerContainsToken({"gzip", "identity"}, "chunked"));
  EXPECT_FALSE(headerContainsToken({"chunkedx"}, "chunked"));
}

TEST(EnvoyHelpers, DechunkErrors) {
  std::string err;
  // A null record is accepted. value_or turns a failure into a plain mismatch instead of a read of
  // an empty optional.
  EXPECT_EQ(dechunkBody(nullptr, "5\r\nhello\r\n0\r\n\r\n", 100, &err).value_or("?"), "hello");
  EXPECT_EQ(dechunkBody(nullptr, "3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n", 100, &err).value_or("?"), "abc");
  struct Bad {
    std::string body;
    const char* error;
  };
  // All of these run with a limit of 5 output bytes. The chunk that declares 5 is still within it,
  // so it fails for its missing data, while "a" declares 10 and fails on size. An empty input is
  // an error too, because even an empty body needs its zero chunk.
  for (const auto& b : std::vector<Bad>{{"zz\r\nab\r\n", "invalid byte in chunk length"},
                                        {"5\r\nhel", "unexpected EOF"},
                                        {"3\nabc\r\n0\r\n\r\n", "invalid byte in chunk length"},
                                        {"3\r\nabcXY0\r\n\r\n", "malformed chunked encoding"},
                                        {"", "unexpected EOF"},
                                        {"a\r\n0123456789\r\n0\r\n\r\n", "dechunked body exceeds its size limit"}}) {
    // Cleared so that the text of the previous case cannot satisfy this one.
    err.clear();
    EXPECT_FALSE(dechunkBody(nullptr, b.body, 5, &err)) << b.body;
    EXPECT_EQ(err, b.error) << b.body;
  }
}

TEST(EnvoyResponseLog, FieldsFromThePost) {
  auto rq = Check("/orders?sensor=envoy&cap=3",
                  {{"x-request-id", "r-1"},
                   {"x-qz-status", "201"},
                   {"x-qz-req-timestamp", "1700000000000"},
                   {"x-qz-resp-timestamp", "1700000002250"},
                   {"x-qz-content-length", "5"},
                   {"content-type", "application/json"}},
                  "hello");
  // Check sets POST for every request, so another method shows that the record takes it from the
  // post.
  rq.method = "GET";
  auto rec = normalize_src_envoy_http_access_log(rq);
  EXPECT_EQ(rec->Src_info.Source, PSrcInfo_PSourceType::RESPONSE_LOG);
  EXPECT_EQ(rec->Id, "r-1");
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 201u);
  EXPECT_EQ(rec->HTTPReq.Method, "GET");
  EXPECT_EQ(rec->HTTPReq.Uri, "/orders");
  // The query of a response log belongs to the intake, so it fills the sensor fields and leaves
  // the transaction's query empty.
  EXPECT_EQ(rec->HTTPReq.Query, "");
  EXPECT_EQ(rec->SensorType, "envoy");
  EXPECT_EQ(rec->SensorCap, "3");
  ASSERT_TRUE(rec->SessionStats.TimeToLastDownstreamTxByte);
  // The difference of the two timestamps is 2250 ms, held here as 2250000000 ns.
  EXPECT_EQ(rec->SessionStats.TimeToLastDownstreamTxByte->count(), 2250000000);
  const auto& h = rec->HTTPResp.Headers;
  EXPECT_EQ(h.at("Content-Length"), std::vector<std::string>{"5"});
  EXPECT_EQ(h.count("X-Qz-Status"), 0u);
  // The id header is removed from the response headers once it has given the record its Id; a
  // check request keeps it.
  EXPECT_EQ(h.count("X-Request-Id"), 0u);
  EXPECT_EQ(h.at("Content-Type"), std::vector<std::string>{"application/json"});
  // The host describes the request, so it is stored on the request side even in a response record.
  EXPECT_EQ(rec->HTTPReq.Headers.at("Host"), std::vector<std::string>{"shop.example"});
  EXPECT_EQ(rec->HTTPResp.Body, "hello");
  EXPECT_EQ(rec->HTTPResp.BodyLength, 5);
  EXPECT_FALSE(rec->ValidHTTPReq);
  EXPECT_TRUE(rec->ValidHTTPResp);
}

// A duration needs both ends. Without a request timestamp, the response timestamp is not used and
// its header is left in place.
TEST(EnvoyResponseLog, RespTimestampWithoutReqTimestampStays) {
  auto rec = normalize_src_envoy_http_access_log(Check("/", {{"x-qz-resp-timestamp", "5"}}));
  EXPECT_FALSE(rec->SessionStats.StartTime);
  EXPECT_FALSE(rec->SessionStats.TimeToLastDownstreamTxByte);
  EXPECT_EQ(rec->HTTPResp.Headers.count("X-Qz-Resp-Timestamp"), 1u);
}

TEST(EnvoyResponseLog, ExtremeTimestampsAreClampedNotOverflowed) {
  using std::chrono::milliseconds;
  const auto max_ms = milliseconds(kMaxMillis);
  struct Case {
    const char* req;
    const char* resp;
    milliseconds want_start;  // since the epoch
    milliseconds want_duration;
  };
  // Start and duration are each held within plus or minus kMaxMillis. In the third case the start
  // becomes -max, and the distance to the far end would be larger than max, so it is held at max.
  // A response earlier than its request gives a negative duration, not 0. Twenty nines do not fit
  // 64 bits, so the start reads as 0 and the duration is 5 - 0.
  const Case cases[] = {
      {"1700000000000", "1700000002250", milliseconds(1700000000000), milliseconds(2250)},
      {"1700000002250", "1700000000000", milliseconds(1700000002250), milliseconds(-2250)},
      {"-9223372036854775808", "9223372036854775807", -max_ms, max_ms},
      {"9223372036854775807", "-9223372036854775808", max_ms, -max_ms},
      {"99999999999999999999", "5", milliseconds(0), milliseconds(5)},  // not a number: 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req);
    auto rec = normalize_src_envoy_http_access_log(
        Check("/", {{"x-qz-req-timestamp", c.req}, {"x-qz-resp-timestamp", c.resp}}));
    ASSERT_TRUE(rec->SessionStats.StartTime);
    EXPECT_EQ(rec->SessionStats.StartTime->time_since_epoch(), c.want_start);
    ASSERT_TRUE(rec->SessionStats.TimeToLastDownstreamTxByte);
    EXPECT_EQ(*rec->SessionStats.TimeToLastDownstreamTxByte, c.want_duration);
  }
  // The check request path clamps its start time in the same way.
  auto check = normalize_src_envoy_req(Check("/", {{"x-qz-req-timestamp", "-9223372036854775808"}}));
  ASSERT_TRUE(check->SessionStats.StartTime);
  EXPECT_EQ(check->SessionStats.StartTime->time_since_epoch(), -max_ms);
}

// Builds a response record as it stands just before the body step: the declared size is already
// set, because that step uses it as its bound. A null value leaves the header out, which is a
// different case from an empty one.
NormalizedMsgInfo WithBodyHeader(int64_t declared, const char* value) {
  NormalizedMsgInfo rec;
  rec.ValidHTTPResp = true;
  rec.HTTPResp.BodyLength = declared;
  if (value) rec.HTTPResp.Headers["tervolan-body"] = {value};
  return rec;
}

TEST(TervolanBody, DecodedWithinTheDeclaredLength) {
  uint64_t stripped = TrafficStats.LogBodyStripped.load();
  auto rec = WithBodyHeader(5, "aGVsbG8=");
  envoyAccessLogTervolanBodyCheck(rec);
  EXPECT_EQ(rec.HTTPResp.Body, "hello");
  EXPECT_EQ(rec.HTTPResp.BodyLength, 5);
  EXPECT_EQ(rec.HTTPResp.Headers.count("tervolan-body"), 0u);
  // Checked before the later calls, which decode bodies of their own.
  EXPECT_EQ(TrafficStats.LogBodyStripped.load(), stripped + 1);

  // Declared larger than what the header holds: exactly what it holds.
  rec = WithBodyHeader(100, "aGVsbG8=");
  envoyAccessLogTervolanBodyCheck(rec);
  EXPECT_EQ(rec.HTTPResp.Body, "hello");
  EXPECT_EQ(rec.HTTPResp.BodyLength, 5);

  // Declared smaller: the buffer is never overrun, the surplus is cut.
  rec = WithBodyHeader(3, "aGVsbG8=");
  envoyAccessLogTervolanBodyCheck(rec);
  EXPECT_EQ(rec.HTTPResp.Body, "hel");
  EXPECT_EQ(rec.HTTPResp.BodyLength, 3);
}

// With 0 declared, the step does nothing and even the header stays. With a size declared but no
// usable body, it clears both body and length, so a stale body cannot remain beside a new length.
TEST(TervolanBody, NothingDeclaredMissingOrBroken) {
  auto rec = WithBodyHeader(0, "aGVsbG8=");
  envoyAccessLogTervolanBodyCheck(rec);
  EXPECT_EQ(rec.HTTPResp.Headers.count("tervolan-body"), 1u);
  EXPECT_EQ(rec.HTTPResp.Body, "");

  rec = WithBodyHeader(9, nullptr);
  rec.HTTPResp.Body = "stale";
  envoyAccessLogTervolanBodyCheck(rec);
  EXPECT_EQ(rec.HTTPResp.Body, "");
  EXPECT_EQ(rec.HTTPResp.BodyLength, 0);

  uint64_t errors = TrafficStats.RespBodyDecodeError.load();
  // '*' is outside the base64 alphabet. The valid group before it would give "hel", but no part of
  // a broken value is kept.
  rec = WithBodyHeader(5, "aGVs*G8=");
  envoyAccessLogTervolanBodyCheck(rec);
  EXPECT_EQ(rec.HTTPResp.Body, "");
  EXPECT_EQ(rec.HTTPResp.BodyLength, 0);
  EXPECT_EQ(TrafficStats.RespBodyDecodeError.load(), errors + 1);
}

TEST(TervolanBody, GzipBodyIsDecodedAfterwards) {
  std::string gz = Gzip("hello world");
  // base64 of the gzip bytes
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < gz.size(); i += 3) {
    // Three bytes are packed into 24 bits and read back as four 6-bit indexes. The casts matter: a
    // negative char would be sign-extended and spoil the higher bits. One leftover byte gives two
    // characters and "==", two give three and "=".
    uint32_t n = static_cast<unsigned char>(gz[i]) << 16;
    if (i + 1 < gz.size()) n |= static_cast<unsigned char>(gz[i + 1]) << 8;
    if (i + 2 < gz.size()) n |= static_cast<unsigned char>(gz[i + 2]);
    b64 += abc[(n >> 18) & 63];
    b64 += abc[(n >> 12) & 63];
    b64 += i + 1 < gz.size() ? abc[(n >> 6) & 63] : '=';
    b64 += i + 2 < gz.size() ? abc[n & 63] : '=';
  }
  // The declared size is that of the gzip bytes, since the bound applies before decompression;
  // declaring 11 would cut the stream. Afterwards the length is that of the decoded text.
  auto rec = WithBodyHeader(static_cast<int64_t>(gz.size()), b64.c_str());
  rec.HTTPResp.Headers["content-encoding"] = {"gzip"};
  envoyAccessLogTervolanBodyCheck(rec);
  EXPECT_EQ(rec.HTTPResp.Body, "hello world");
  EXPECT_EQ(rec.HTTPResp.BodyLength, 11);
}

}  // namespace
}  // namespace dorrik
