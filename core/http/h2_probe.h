// Looks at the first bytes of a cleartext connection without consuming
// them, to tell HTTP/1, HTTP/2 and gRPC-over-HTTP/2 apart.
#pragma once

#include <string>
#include <string_view>

namespace dorrik::http::detail {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Probe { NeedMore, Http1, Http2, Grpc };

// `data` is what the client sent so far. Without `look_for_grpc` an HTTP/2
// connection is known from its preface; with it, the frames after the
// preface are read up to the first request's header block, and its
// "content-type" decides.
Probe ProbeConnection(std::string_view data, bool look_for_grpc);

}  // namespace dorrik::http::detail

namespace dorrik::http::detail {

// An empty SETTINGS frame: what the listener sends while it waits for the
// first request of a client that may wait for the server's settings
// (gRPC clients do) before it sends one.
inline constexpr std::string_view kEmptySettings{"\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9};

// The client acknowledges that frame. An HTTP/2 session that did not send
// it would take the acknowledgement for one of its own, so the first
// SETTINGS ACK of the client is cut from the stream before the session
// reads it.
class SettingsAckFilter {
 public:
  // Appends what passes of `data` to `out`.
  void Filter(std::string_view data, std::string* out);
  bool Done() const { return done_; }

 private:
  size_t preface_left_ = kH2Preface.size();
  std::string header_;
  size_t payload_left_ = 0;
  bool done_ = false;
};

}  // namespace dorrik::http::detail
