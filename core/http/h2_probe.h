// Looks at the first bytes of a cleartext connection without consuming
// them, to tell HTTP/1, HTTP/2 and gRPC-over-HTTP/2 apart.
#pragma once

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
