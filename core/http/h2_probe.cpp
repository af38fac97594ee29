/*
 * Decides a connection's protocol from a prefix of its bytes, and cuts one frame from a client's
 * stream. `ProbeConnection` keeps nothing between calls: it starts at the first byte each time, so
 * after NeedMore it must be given the whole prefix again with more behind it. It steps over frames
 * with `NextFrame`, joins the first header block and has `BlockIsGrpc` decode it.
 * `SettingsAckFilter` keeps its position in its members instead, so the stream must be fed to it
 * once and in order.
 */
#include "core/http/h2_probe.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <nghttp2/nghttp2.h>

namespace dorrik::http::detail {

namespace {

constexpr uint8_t kTypeHeaders = 0x1;
constexpr uint8_t kTypeContinuation = 0x9;
constexpr uint8_t kFlagEndHeaders = 0x4;
constexpr uint8_t kFlagPadded = 0x8;
constexpr uint8_t kFlagPriority = 0x20;

struct Frame {
  uint32_t length;
  uint8_t type;
  uint8_t flags;
  std::string_view payload;
};

// Reads one frame at the start of `data`; false when it is not all there.
bool NextFrame(std::string_view& data, Frame* f) {
  if (data.size() < 9) return false;
  auto b = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  f->length = (uint32_t{b(0)} << 16) | (uint32_t{b(1)} << 8) | b(2);
  f->type = b(3);
  f->flags = b(4);
  // The length leaves out the 9 header bytes: a frame of length 6 needs 15 bytes here. `data`
  // moves only on success.
  if (data.size() < 9 + f->length) return false;
  f->payload = data.substr(9, f->length);
  data.remove_prefix(9 + f->length);
  return true;
}

struct InflaterDeleter {
  void operator()(nghttp2_hd_inflater* p) const { nghttp2_hd_inflate_del(p); }
};

// True when the header block names a gRPC content type.
bool BlockIsGrpc(const std::string& block) {
  // A new inflater fits because this is the connection's first header block, when HPACK's dynamic
  // table is still empty.
  nghttp2_hd_inflater* raw = nullptr;
  if (nghttp2_hd_inflate_new(&raw) != 0) return false;
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater(raw);
  const auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // The final 1 says the block is whole, so a field cut short is an error, not a wait for more.
    ssize_t used = nghttp2_hd_inflate_hd2(inflater.get(), &nv, &flags, in, left, 1);
    if (used < 0) return false;
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      // Matches the prefix, so "application/grpc+proto" counts as well.
      if (name == "content-type") return value.substr(0, 16) == "application/grpc";
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) return false;
    if (used == 0 && left == 0) return false;
  }
}

}  // namespace

Probe ProbeConnection(std::string_view data, bool look_for_grpc) {
  // Compares only what has come: 10 matching bytes, or none at all, lead to NeedMore, while one
  // differing byte gives Http1.
  size_t n = std::min(data.size(), kH2Preface.size());
  if (data.substr(0, n) != kH2Preface.substr(0, n)) return Probe::Http1;
  if (data.size() < kH2Preface.size()) return Probe::NeedMore;
  if (!look_for_grpc) return Probe::Http2;

  std::string_view rest = data.substr(kH2Preface.size());
  Frame f;
  while (NextFrame(rest, &f)) {
    if (f.type != kTypeHeaders) continue;
    std::string_view p = f.payload;
    size_t pad = 0;
    if (f.flags & kFlagPadded) {
      if (p.empty()) return Probe::Http2;
      pad = static_cast<uint8_t>(p[0]);
      p.remove_prefix(1);
    }
    if (f.flags & kFlagPriority) {
      if (p.size() < 5) return Probe::Http2;
      p.remove_prefix(5);
    }
    // Checked before the subtraction below, which is unsigned and would wrap.
    if (pad > p.size()) return Probe::Http2;
    std::string block(p.substr(0, p.size() - pad));
    bool end = f.flags & kFlagEndHeaders;
    while (!end) {
      Frame c;
      if (!NextFrame(rest, &c)) return Probe::NeedMore;
      if (c.type != kTypeContinuation) return Probe::Http2;
      block.append(c.payload);
      end = c.flags & kFlagEndHeaders;
    }
    return BlockIsGrpc(block) ? Probe::Grpc : Probe::Http2;
  }
  return Probe::NeedMore;
}

}  // namespace dorrik::http::detail

namespace dorrik::http::detail {

void SettingsAckFilter::Filter(std::string_view data, std::string* out) {
  while (!data.empty()) {
    if (done_) {
      out->append(data);
      return;
    }
    // The preface is not a frame and has to pass before frame headers can be read.
    if (preface_left_ > 0) {
      size_t n = std::min(preface_left_, data.size());
      out->append(data.substr(0, n));
      data.remove_prefix(n);
      preface_left_ -= n;
      continue;
    }
    if (payload_left_ > 0) {
      size_t n = std::min(payload_left_, data.size());
      out->append(data.substr(0, n));
      data.remove_prefix(n);
      payload_left_ -= n;
      continue;
    }
    // A header may be split between calls, so its bytes wait in `header_` and none go out until
    // all nine are there.
    size_t n = std::min<size_t>(9 - header_.size(), data.size());
    header_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (header_.size() < 9) return;
    auto b = [&](size_t i) { return static_cast<uint8_t>(header_[i]); };
    uint32_t length = (uint32_t{b(0)} << 16) | (uint32_t{b(1)} << 8) | b(2);
    if (b(3) == 0x4 && (b(4) & 0x1) && length == 0) {
      done_ = true;  // dropped
    } else {
      out->append(header_);
      payload_left_ = length;
    }
    header_.clear();
  }
}

}  // namespace dorrik::http::detail
