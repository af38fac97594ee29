#include "intake/sniffer/sniffer_relay_writer.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/json/writer.h"
#include "core/stats/stats_records.h"
#include "intake/kong/kong_log_writer.h"
#include "intake/sniffer/sniffer_convert.h"
#include "intake/sniffer/sniffer_logging_mode.h"
#include "intake/sniffer/utf8.h"
#include "intake/sniffer/wire_reader.h"
#include "record/body/json_body.h"

namespace dorrik {
namespace {

using WireHeaders = std::vector<std::pair<std::string_view, std::string_view>>;

// A decoded message as views into its bytes, with the library's rules for a
// field seen twice: the last scalar wins, a message is merged, a repeated
// field appends.
struct WireRequest {
  bool present = false;
  std::string_view method, uri, version, body;
  WireHeaders* headers;
};
struct WireResponse {
  bool present = false;
  int32_t status = 0;
  std::string_view body;
  WireHeaders* headers;
};
struct WireTransaction {
  WireRequest rq;
  WireResponse rs;
  uint32_t flow_id = 0, src_port = 0, dst_port = 0, error_flags = 0, tx_id = 0;
  uint64_t latency = 0;
  std::string_view src_ip, dst_ip;
};

// Walks one message; `on` gets (field, type, bytes, value) and answers
// false to decline. Declines malformed data and field number 0.
template <class On>
bool Fields(std::string_view msg, On on) {
  WireReader r(msg);
  while (!r.done()) {
    uint32_t field;
    int type;
    std::string_view bytes;
    uint64_t value = 0;
    if (!r.Next(field, type, bytes, value) || field == 0) return false;
    if (!on(field, type, bytes, value)) return false;
  }
  return true;
}

// A known field must come with its own wire type; unknown ones are skipped.
constexpr int kVarint = 0, kLen = 2;

bool Header(std::string_view msg, WireHeaders& out) {
  std::string_view name, value;
  if (!Fields(msg, [&](uint32_t f, int t, std::string_view b, uint64_t) {
        if (f == 1 || f == 2) {
          if (t != kLen || !ValidUtf8(b)) return false;
          (f == 1 ? name : value) = b;
        }
        return true;
      }))
    return false;
  out.emplace_back(name, value);
  return true;
}

bool ReadRequest(std::string_view msg, WireRequest& rq) {
  rq.present = true;
  return Fields(msg, [&](uint32_t f, int t, std::string_view b, uint64_t) {
    if (f < 1 || f > 6) return true;
    if (t != kLen) return false;
    if (f != 4 && f != 5 && !ValidUtf8(b)) return false;
    switch (f) {
      case 1: rq.method = b; break;
      case 2: rq.uri = b; break;
      case 3: rq.version = b; break;
      case 4: return Header(b, *rq.headers);
      case 5: rq.body = b; break;
      default: break;  // host: carried, not used
    }
    return true;
  });
}

bool ReadResponse(std::string_view msg, WireResponse& rs) {
  rs.present = true;
  return Fields(msg, [&](uint32_t f, int t, std::string_view b, uint64_t v) {
    if (f < 1 || f > 5) return true;
    if (f == 1) {
      if (t != kVarint) return false;
      rs.status = static_cast<int32_t>(static_cast<uint32_t>(v));
      return true;
    }
    if (t != kLen) return false;
    if ((f == 2 || f == 3) && !ValidUtf8(b)) return false;
    if (f == 4) return Header(b, *rs.headers);
    if (f == 5) rs.body = b;
    return true;  // status, http_version: carried, not used
  });
}

bool ReadTransaction(std::string_view msg, WireTransaction& tx) {
  return Fields(msg, [&](uint32_t f, int t, std::string_view b, uint64_t v) {
    switch (f) {
      case 1: return t == kLen && ReadRequest(b, tx.rq);
      case 2: return t == kLen && ReadResponse(b, tx.rs);
      case 4:
      case 6:
        if (t != kLen || !ValidUtf8(b)) return false;
        (f == 4 ? tx.src_ip : tx.dst_ip) = b;
        return true;
      case 3:
      case 5:
      case 7:
      case 8:
      case 9:
      case 10:
      case 11:
        if (t != kVarint) return false;
        switch (f) {
          case 3: tx.flow_id = static_cast<uint32_t>(v); break;
          case 5: tx.src_port = static_cast<uint32_t>(v); break;
          case 7: tx.dst_port = static_cast<uint32_t>(v); break;
          case 9: tx.latency = v; break;
          case 10: tx.error_flags = static_cast<uint32_t>(v); break;
          case 11: tx.tx_id = static_cast<uint32_t>(v); break;
          default: break;  // has_error: carried, not used
        }
        return true;
      default: return true;
    }
  });
}

// The bodies are the bulk of every record, so they are checked 32 bytes at
// a time where the processor has AVX2 (picked once, at the first call):
// two table look-ups by the high and the low half of each byte give the
// kinds of base64 byte each half allows, and a byte is base64 text when
// the two share one. Elsewhere (and under ThreadSanitizer, whose runtime
// is not up when a resolver would run) a portable block check does it.
//
// Kinds by high half: 0x2 ("+", "/"), 0x3 (digits, "="), 0x4 ("A"-"O"),
// 0x5 ("P"-"Z"), 0x6 ("a"-"o"), 0x7 ("p"-"z"); nothing else.
constexpr unsigned char kHighKinds[16] = {0, 0, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr unsigned char LowKinds(int lo) {
  return static_cast<unsigned char>((lo == 0xB || lo == 0xF ? 0x01 : 0) | (lo <= 9 || lo == 0xD ? 0x02 : 0) |
                                    (lo >= 1 ? 0x04 | 0x10 : 0) | (lo <= 0xA ? 0x08 | 0x20 : 0));
}
constexpr unsigned char kLowKinds[16] = {LowKinds(0),  LowKinds(1),  LowKinds(2),  LowKinds(3),
                                         LowKinds(4),  LowKinds(5),  LowKinds(6),  LowKinds(7),
                                         LowKinds(8),  LowKinds(9),  LowKinds(10), LowKinds(11),
                                         LowKinds(12), LowKinds(13), LowKinds(14), LowKinds(15)};

inline bool Base64Byte(unsigned char c) { return (kHighKinds[c >> 4] & kLowKinds[c & 0xF]) != 0; }

#define DORRIK_BASE64_BYTES(c) \
  (((c | 0x20) - 'a' < 26) | (c - '0' < 10) | (c == '+') | (c == '/') | (c == '='))
bool Base64TextPortable(std::string_view s) {
  using Half = unsigned char __attribute__((vector_size(16)));
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Half x;
    std::memcpy(&x, p + i, sizeof x);
    const auto ok = DORRIK_BASE64_BYTES(x);
    uint64_t w[2];
    std::memcpy(w, &ok, sizeof w);
    if ((w[0] & w[1]) != ~uint64_t{0}) return false;
  }
  for (; i < n; ++i)
    if (!Base64Byte(p[i])) return false;
  return true;
}
#undef DORRIK_BASE64_BYTES

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target("avx2"))) bool Base64TextAvx2(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const __m256i high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighKinds)));
  const __m256i low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kLowKinds)));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  if (n < 32) {
    for (size_t i = 0; i < n; ++i)
      if (!Base64Byte(p[i])) return false;
    return true;
  }
  // A block's bytes that are not base64 text, as 0xFF.
  auto bad_in = [&](size_t at) __attribute__((target("avx2"))) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    const __m256i h = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
    const __m256i l = _mm256_shuffle_epi8(low, _mm256_and_si256(x, nibble));
    return _mm256_cmpeq_epi8(_mm256_and_si256(h, l), _mm256_setzero_si256());
  };
  // The verdicts of up to eight blocks are joined before one test: a body
  // is nearly always base64 text, so the test that ends the walk early is
  // paid rarely. The last block ends at the end, over bytes already seen.
  size_t i = 0;
  while (i + 32 <= n) {
    __m256i bad = _mm256_setzero_si256();
    for (const size_t end = std::min(n & ~size_t{31}, i + 256); i < end; i += 32) bad = _mm256_or_si256(bad, bad_in(i));
    if (i + 32 > n && i < n) bad = _mm256_or_si256(bad, bad_in(n - 32));
    if (!_mm256_testz_si256(bad, bad)) return false;
  }
  return true;
}

bool Base64Text(std::string_view s) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? Base64TextAvx2(s) : Base64TextPortable(s);
}
#else
bool Base64Text(std::string_view s) { return Base64TextPortable(s); }
#endif

// Buffers whose batch has been sent, kept for the next batches: as many as
// the connector holds at once, in the common case. Never destroyed: a batch
// may be released by the queue during the exit's static destruction.
struct RelayBuffers {
  std::mutex mu;
  std::vector<std::string> free;
};
RelayBuffers& Buffers() {
  static auto* buffers = std::make_unique<RelayBuffers>().release();
  return *buffers;
}
constexpr size_t kPoolBuffers = 8;
// A buffer grown by a batch of very large records is not kept.
constexpr size_t kPoolBufferBytes = 1 << 20;
constexpr size_t kInsertionSortHeaders = 16;

// Appends a string literal, its length known at compile time.
template <size_t N>
void Put(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

}  // namespace

std::string SnifferRelayBuffer() {
  RelayBuffers& b = Buffers();
  std::lock_guard g(b.mu);
  if (b.free.empty()) return {};
  std::string s = std::move(b.free.back());
  b.free.pop_back();
  return s;
}

namespace {

// Frees a batch's bytes by keeping their buffer for a later batch.
struct GiveBack {
  void operator()(std::string* s) const {
    std::unique_ptr<std::string> owned(s);
    if (owned->capacity() > kPoolBufferBytes) return;
    owned->clear();
    RelayBuffers& b = Buffers();
    std::lock_guard g(b.mu);
    if (b.free.size() < kPoolBuffers) b.free.push_back(std::move(*owned));
  }
};

}  // namespace

std::shared_ptr<const std::string> SnifferRelayBytes(std::string bytes) {
  return std::unique_ptr<std::string, GiveBack>(new std::string(std::move(bytes)));
}

SnifferRelayList::SnifferRelayList() : out_(SnifferRelayBuffer()) { out_.push_back('['); }

std::string SnifferRelayList::Take() {
  out_.push_back(']');
  std::string done = std::move(out_);
  out_ = SnifferRelayBuffer();
  // Room for a batch like the last one, so that a fresh buffer (none
  // released yet while the connector is behind) is not regrown record by
  // record.
  if (out_.capacity() < done.size() + done.size() / 8) out_.reserve(done.size() + done.size() / 8);
  out_.push_back('[');
  count_ = 0;
  return done;
}

void SnifferRelayList::Separate() {
  if (count_++ > 0) out_.push_back(',');
}

void SnifferRelayList::AppendLog(const kong_log& log) {
  Separate();
  AppendKongLogJson(out_, log);
}

// The writer is flattened: its many small appends and the wire reading are
// inlined instead of a call for each character, field and header.
__attribute__((flatten)) void SnifferRelayList::WriteHeaders(std::vector<Header>& headers) {
  if (headers.empty()) {
    Put(out_, "null");
    return;
  }
  auto name = [&](const Header& h) { return std::string_view(names_.data() + h.name_at, h.name_len); };
  // A name set twice keeps its last value, as a map does. A map holds a few
  // headers: an insertion sort (stable, as the last-value rule needs) takes
  // them without the merge sort's buffer.
  auto before = [&](const Header& a, const Header& b) { return name(a) < name(b); };
  if (headers.size() <= kInsertionSortHeaders) {
    for (size_t i = 1; i < headers.size(); ++i) {
      Header h = headers[i];
      size_t j = i;
      for (; j > 0 && before(h, headers[j - 1]); --j) headers[j] = headers[j - 1];
      headers[j] = h;
    }
  } else {
    std::stable_sort(headers.begin(), headers.end(), before);
  }
  out_.push_back('{');
  bool first = true;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i + 1 < headers.size() && name(headers[i + 1]) == name(headers[i])) continue;
    if (!first) out_.push_back(',');
    first = false;
    AppendJsonString(out_, name(headers[i]));
    out_.push_back(':');
    if (headers[i].list) out_.push_back('[');
    AppendJsonString(out_, headers[i].value);
    if (headers[i].list) out_.push_back(']');
  }
  out_.push_back('}');
}

__attribute__((flatten)) bool SnifferRelayList::Append(std::string_view msg, SensorLoggingModeType mode,
                                                       const SnifferOptions& o, uint64_t started_at) {
  auto& rq_headers = rq_wire_;
  auto& rs_headers = rs_wire_;
  rq_headers.clear();
  rs_headers.clear();
  WireTransaction tx;
  tx.rq.headers = &rq_headers;
  tx.rs.headers = &rs_headers;
  if (!ReadTransaction(msg, tx)) return false;

  const bool tagged = mode != SensorLoggingModeType::Default;
  const std::string_view mode_word = SensorLoggingModeName(mode);
  const bool copy_headers = SnifferShouldLogHeader(mode);
  const bool copy_bodies = SnifferShouldLogPayload(mode);

  // The header maps, as convertProtoToKong builds them.
  names_.clear();
  auto add = [&](std::vector<Header>& to, std::string_view n, std::string_view value, bool list, bool lower) {
    Header h{static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(n.size()), value, list};
    names_.append(n);
    if (lower)
      for (size_t i = h.name_at; i < names_.size(); ++i)
        if (names_[i] >= 'A' && names_[i] <= 'Z') names_[i] = static_cast<char>(names_[i] - 'A' + 'a');
    to.push_back(h);
  };
  char id[32];
  request_headers_.clear();
  response_headers_.clear();
  if (tx.rq.present && !rq_headers.empty()) {
    if (tagged) add(request_headers_, "X-Qz-Logging-Level", mode_word, true, false);
    if (copy_headers) {
      bool host = false;
      std::string_view authority;
      bool has_authority = false;
      for (const auto& [n, v] : rq_headers) {
        add(request_headers_, n, v, false, true);
        std::string_view lowered(names_.data() + request_headers_.back().name_at, n.size());
        if (lowered == "host") host = true;
        if (lowered == ":authority") {
          authority = v;
          has_authority = true;
        }
      }
      if (!host && has_authority) add(request_headers_, "host", authority, false, false);
      // "<flow_id>;txd=<tx_id>"
      char* end = std::to_chars(id, id + 10, tx.flow_id).ptr;
      std::memcpy(end, ";txd=", 5);
      end = std::to_chars(end + 5, id + sizeof id, tx.tx_id).ptr;
      add(request_headers_, "X-Request-Id", std::string_view(id, static_cast<size_t>(end - id)), false, false);
    }
  }
  if (tx.rs.present && !rs_headers.empty()) {
    add(response_headers_, "X-Qz-Sensor-Hostname", o.host_name, true, false);
    if (!o.sensor_instance.empty()) add(response_headers_, "X-Qz-Sensor-Instance", o.sensor_instance, true, false);
    if (copy_headers)
      for (const auto& [n, v] : rs_headers) add(response_headers_, n, v, false, true);
    if (tagged) add(response_headers_, "X-Qz-Logging-Level", mode_word, true, false);
  }

  auto body = [&](bool present, std::string_view b) {
    if (!present || !copy_bodies || b.empty()) {
      Put(out_, "null");
      return;
    }
    const size_t at = out_.size();
    out_.push_back('"');
    out_.append(b);
    out_.push_back('"');
    // Base64 text is always a well-formed JSON text; anything else is
    // checked as the list writer checks it.
    if (!Base64Text(b) && !IsValidJson(std::string_view(out_).substr(at))) {
      out_.resize(at);
      Put(out_, "null");
    }
  };
  auto flags = [&](bool present, uint32_t gap, uint32_t depth) {
    const bool g = present && (tx.error_flags & gap), d = present && (tx.error_flags & depth);
    if (!g && !d) {
      Put(out_, "null");
      return;
    }
    out_.push_back('[');
    if (g) Put(out_, "\"STREAM_GAP\"");
    if (g && d) out_.push_back(',');
    if (d) Put(out_, "\"STREAM_DEPTH\"");
    out_.push_back(']');
  };
  auto number = [&](auto v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  };

  Separate();
  Put(out_, "{\"Latencies\":{\"Request\":");
  number(static_cast<long long>(tx.rs.present ? static_cast<int64_t>(tx.latency / 1000) : 0));
  Put(out_,
      ",\"Kong\":null,\"Proxy\":null},\"Service\":{\"Host\":null,\"Created_at\":null,\"Connect+timeout\":null,"
      "\"Id\":null,\"Path\":null,\"Protocol\":\"");
  out_.append(getSuricataProtocolStr(tx.rq.present ? tx.rq.version : ""));
  Put(out_,
      "\",\"Name\":null,\"Read_timeout\":null,\"Port\":null,\"Updated_at\":null,\"Ws_id\":null,\"Retries\":null,"
      "\"Write_timeout\":null},\"Request\":{\"Querystring\":null,\"Size\":null,\"Uri\":");
  AppendJsonString(out_, tx.rq.uri);
  Put(out_, ",\"Url\":null,\"Headers\":");
  WriteHeaders(request_headers_);
  Put(out_, ",\"Method\":");
  AppendJsonString(out_, tx.rq.method);
  Put(out_, ",\"Scheme\":\"\",\"Tls\":null,\"Body\":null,\"Body64\":");
  body(tx.rq.present, tx.rq.body);
  Put(out_, ",\"ErrFlags\":");
  flags(tx.rq.present, 0x1, 0x2);
  Put(out_, "},\"Client_ip\":");
  AppendJsonString(out_, tx.src_ip);
  Put(out_, ",\"Tries\":{\"ip\":");
  AppendJsonString(out_, tx.dst_ip);
  Put(out_, ",\"port\":");
  // A number in the list writer, whose digits for a 32-bit whole number
  // are the integer's own.
  number(static_cast<unsigned long long>(tx.dst_port));
  Put(out_, "},\"Upstream_uri\":null,\"Upstream_port\":");
  number(static_cast<unsigned long long>(tx.src_port));
  Put(out_, ",\"Response\":{\"Headers\":");
  WriteHeaders(response_headers_);
  Put(out_, ",\"Status\":");
  number(static_cast<long long>(tx.rs.present ? tx.rs.status : 0));
  Put(out_, ",\"Size\":null,\"Body\":null,\"Body64\":");
  body(tx.rs.present, tx.rs.body);
  Put(out_, ",\"ErrFlags\":");
  flags(tx.rs.present, 0x4, 0x8);
  Put(out_,
      "},\"Route\":null,\"Authenticated_entity\":null,\"Workspaces\":null,\"Consumers\":null,\"Started_at\":");
  number(static_cast<unsigned long long>(started_at));
  Put(out_, ",\"FlowEvents\":null}");

  // The conversion's counter: a body left out by the mode.
  if (!copy_bodies) {
    if (tx.rq.present) Inc(TrafficStats.TapSkippedNoLogPayload);
    if (tx.rs.present) Inc(TrafficStats.TapSkippedNoLogPayload);
  }
  return true;
}

}  // namespace dorrik
