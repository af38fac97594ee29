/*
 * Undoes content codings and chunked framing in memory, with a cap on the output. unzipBody picks
 * the decoder by coding name: gzip and deflate run through InflateEach, Brotli through Unbrotli,
 * while chunked bodies are only reported and left to DecodeChunked. InflateEach pushes pieces into
 * a sink, which lets GunzipEach stream the output and Inflate collect it in a string. The decoders
 * signal failure by a non-empty error text and hand over what they produced before it, up to the
 * limit.
 */
#include "intake/decode/body_decode.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <functional>

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

// Both decoders return this exact text and unzipBody compares against it to set `too_large`, so a
// limit error must use this constant.
constexpr char kTooLarge[] = "decoded body exceeds its size limit";

std::string First4Hex(std::string_view body) {
  if (body.size() < 4) return "not enough data to dump first 4 bytes";
  // Eight digits and the terminator fit in the buffer. The casts matter where char is signed: byte
  // 8b would otherwise print as ffffff8b.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", static_cast<unsigned char>(body[0]),
                static_cast<unsigned char>(body[1]), static_cast<unsigned char>(body[2]),
                static_cast<unsigned char>(body[3]));
  return std::string("first 4 bytes:") + buf;
}

// zlib for gzip (every member) and deflate, handing the output to `sink`
// piece by piece; answers the error text.
std::string InflateEach(std::string_view in, bool gzip, size_t limit, bool* open_failed,
                        const std::function<void(std::string_view)>& sink) {
  *open_failed = false;
  const char* header_error = gzip ? "gzip: invalid header" : "zlib: invalid header";
  // These are the smallest headers: 10 fixed bytes for gzip, 2 for zlib. Nothing at all reads as
  // "EOF", a partial header as "unexpected EOF".
  if (in.size() < (gzip ? 10u : 2u)) {
    *open_failed = true;
    return in.empty() ? "EOF" : "unexpected EOF";
  }
  if (!gzip) {
    unsigned c0 = static_cast<unsigned char>(in[0]), c1 = static_cast<unsigned char>(in[1]);
    // A zlib header has method 8 in the low four bits and, read as a big-endian number, divides by
    // 31. 78 9c passes: 0x789c is 30876, or 31 * 996.
    if ((c0 & 0x0f) != 8 || ((c0 << 8) | c1) % 31 != 0) {
      *open_failed = true;
      return header_error;
    }
    // This bit announces a preset dictionary, and there is none to supply.
    if (c1 & 0x20) {
      *open_failed = true;
      return "zlib: invalid dictionary";
    }
  } else if (static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b ||
             in[2] != 8) {
    *open_failed = true;
    return header_error;
  }
  z_stream zs{};
  // Adding 16 makes zlib expect a gzip wrapper; plain MAX_WBITS expects a zlib one.
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return "zlib: init failed";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[32768];
  std::string err;
  size_t total = 0;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    // `total` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 40000, a
    // first piece of 32768 passes whole and a second full one is cut to 7232 bytes. Output of
    // exactly `limit` bytes is no error.
    if (total + got > limit) {
      sink(std::string_view(buf, limit - total));
      err = kTooLarge;
      break;
    }
    total += got;
    if (got > 0) sink(std::string_view(buf, got));
    if (rc == Z_STREAM_END) {
      if (gzip && zs.avail_in > 0) {
        // Another member follows: it must be a whole gzip member too.
        if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
          err = "gzip: invalid header";
          break;
        }
        // The reset keeps next_in and avail_in, so decoding goes on at the next member. `total` is
        // kept too, which makes the limit cover all members together, whereas zs.total_in restarts
        // and the offset in a corruption error counts from the current member.
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc == Z_OK) {
      // All input was given up front, so no progress with nothing left means the stream was cut.
      // If output did come, the loop calls again, as zlib may still hold more.
      if (zs.avail_in == 0 && got == 0) {
        err = "unexpected EOF";
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_in == 0) {
        err = "unexpected EOF";
        break;
      }
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      std::string msg = zs.msg ? zs.msg : "";
      // zlib words both a wrong checksum and a wrong length in the trailer as a "check" failure;
      // both are reported as an invalid checksum.
      if (msg.find("check") != std::string::npos) err = gzip ? "gzip: invalid checksum" : "zlib: invalid checksum";
      else err = "flate: corrupt input before offset " + std::to_string(zs.total_in);
      break;
    }
    err = "unexpected EOF";
    break;
  }
  inflateEnd(&zs);
  return err;
}

std::string Inflate(std::string_view in, bool gzip, std::string& out, size_t limit, bool* open_failed) {
  return InflateEach(in, gzip, limit, open_failed, [&out](std::string_view piece) { out.append(piece); });
}

std::string Unbrotli(std::string_view in, std::string& out, size_t limit) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return "brotli: out of memory";
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  uint8_t buf[32768];
  std::string err;
  for (;;) {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    auto rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t got = sizeof buf - avail_out;
    // `out` doubles as the running total, so it must not be longer than `limit` on entry;
    // unzipBody passes an empty string.
    if (out.size() + got > limit) {
      out.append(reinterpret_cast<char*>(buf), limit - out.size());
      err = kTooLarge;
      break;
    }
    out.append(reinterpret_cast<char*>(buf), got);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The decoder already had the whole input, so asking for more means the body is cut.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      err = "unexpected EOF";
      break;
    }
    err = std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
    break;
  }
  BrotliDecoderDestroyInstance(st);
  return err;
}

}  // namespace

std::string GunzipEach(std::string_view in, size_t limit, const std::function<void(std::string_view)>& sink) {
  bool open_failed = false;
  // The flag is dropped: after a bad header the sink has received nothing, and the text tells the
  // reason.
  return InflateEach(in, true, limit, &open_failed, sink);
}

bool gzip_check_body_magic(const NormalizedMsgInfo*, std::string_view body, std::string_view coding) {
  // Tested before the coding is looked at, so a short body is counted under any coding name.
  if (body.size() <= 1) {
    Inc(TrafficStats.EmptyBodyGzipCheck);
    return false;
  }
  if (coding == "gzip") {
    if (static_cast<unsigned char>(body[0]) == 0x1f && static_cast<unsigned char>(body[1]) == 0x8b) return true;
    Inc(TrafficStats.InvalidGzipHeader);
    return false;
  }
  if (coding == "deflate") {
    if (static_cast<unsigned char>(body[0]) == 0x78) return true;
    Inc(TrafficStats.InvalidDeflateHeader);
    return false;
  }
  // Brotli has no signature bytes to test, so two bytes of anything pass.
  return coding == "br";
}

UnzipResult unzipBody(const NormalizedMsgInfo* rec, std::string_view coding, std::string& body, size_t limit) {
  UnzipResult r;
  // Reported by `kind` alone: `error` stays empty, `decoded` stays false and the body keeps its
  // framing.
  if (coding == "chunked") {
    Inc(TrafficStats.BodyChunked);
    r.kind = UnzipKind::Chunked;
    return r;
  }
  bool gzip = coding == "gzip";
  bool deflate = coding == "deflate";
  bool br = coding == "br";
  if (!gzip && !deflate && !br) {
    LError(rec, "Unsupported encoded content:", coding);
    r.error = "Unsupported encoded content:";
    r.kind = UnzipKind::Unsupported;
    return r;
  }
  r.kind = gzip ? UnzipKind::Gzip : deflate ? UnzipKind::Deflate : UnzipKind::Brotli;
  // The decoders read from `body` while they write, so the output needs a string of its own.
  std::string out;
  std::string err;
  if (br) {
    err = Unbrotli(body, out, limit);
  } else {
    bool open_failed = false;
    err = Inflate(body, gzip, out, limit, &open_failed);
    // The header was refused before any decoding, so `body` keeps its original bytes.
    if (open_failed) {
      LTrace(rec, "gzip.NewReader err:", err, " ", First4Hex(body));
      r.error = err;
      return r;
    }
  }
  // Done before the error check, so that a cut or oversized body still leaves its decoded part to
  // the caller.
  body = std::move(out);
  if (!err.empty()) {
    LTrace(rec, "ioutil.ReadAll err:", err);
    r.error = err;
    r.too_large = err == kTooLarge;
    return r;
  }
  r.decoded = true;
  return r;
}

std::optional<std::string> DecodeChunked(std::string_view body, size_t limit, std::string* error) {
  auto fail = [&](const char* what) -> std::optional<std::string> {
    *error = what;
    return std::nullopt;
  };
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t eol = body.find("\r\n", i);
    if (eol == std::string_view::npos) return fail("unexpected EOF");
    std::string_view line = body.substr(i, eol - i);
    line = line.substr(0, line.find(';'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    uint64_t size = 0;
    auto r = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    // from_chars takes neither a plus sign nor a "0x" prefix, and the pointer test refuses
    // anything after the digits: "0x3" stops at 'x'. A size beyond 64 bits fails through `ec`.
    if (line.empty() || r.ec != std::errc() || r.ptr != line.data() + line.size())
      return fail("invalid byte in chunk length");
    i = eol + 2;
    if (size == 0) return out;
    // `i` is at most body.size() here, so subtracting cannot wrap, while `i + size` could for a
    // huge size. Passing this test also keeps the sum in the limit test below from overflowing.
    if (size > body.size() - i) return fail("unexpected EOF");
    if (out.size() + size > limit) return fail("dechunked body exceeds its size limit");
    out.append(body.substr(i, size));
    i += size;
    // Fewer than two bytes left means a cut body; two other bytes mean the data does not match its
    // size.
    if (body.size() - i < 2) return fail("unexpected EOF");
    if (body.substr(i, 2) != "\r\n") return fail("malformed chunked encoding");
    i += 2;
  }
}

size_t DecodedBodyLimit(bool request) {
  auto g = GetGlobalConfig();
  uint64_t cap = request ? g->MaxReqPayloadSize : g->MaxRespPayloadSize;
  // Room for bodies that the normalization truncates anyway.
  return static_cast<size_t>(cap * 4);
}

}  // namespace dorrik
