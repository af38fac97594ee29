// What a listener does with a new connection before it knows what the
// client speaks: it looks at the first bytes (h2_probe.h tells HTTP/1,
// HTTP/2 and gRPC apart from them) and, for gRPC under TLS, relays the
// connection to the grpc++ server. Not part of the public interface.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/http/h2_probe.h"
#include "core/http/h2_session.h"
#include "core/http/server.h"
#include "core/http/socket_connection.h"

namespace dorrik::http::detail {

// A port that serves nothing but its grpc++ server: every HTTP/2
// connection is the server's, known from its preface alone.
inline bool GrpcOnly(const ListenerOptions& o) { return o.grpc != nullptr && !o.http1 && !o.h2c; }

// The most a probe looks at before it settles for HTTP/2.
inline constexpr size_t kProbeBytes = 64 * 1024;

// Peeks at the first bytes (they stay in the socket for whoever serves
// it) until they show what the client speaks, or the header time-out.
// Nothing when the client goes away, the connection is closed or the
// time runs out. For a gRPC listener it sends the empty SETTINGS frame
// once the preface is in (`settings_sent`).
boost::asio::awaitable<std::optional<Probe>> ProbeSocket(boost::asio::ip::tcp::socket& sock,
                                                         const ListenerOptions& o,
                                                         std::shared_ptr<SocketConnection> conn,
                                                         bool* settings_sent);

// The TLS form of ProbeSocket: TLS gives no peeking, so what is read
// here is kept in `seen` for whoever serves the connection. Bounded by
// the handshake's deadline, which still runs.
boost::asio::awaitable<std::optional<Probe>> ProbeTls(TlsStream& stream, std::string& seen, bool* settings_sent);

// A gRPC connection under TLS: the grpc++ server of `o` gets the plain
// bytes over a socket pair, `seen` first, and this relays between the
// pair and the TLS stream until either side ends.
boost::asio::awaitable<void> RelayToGrpc(TlsStream& stream, std::string seen, IoExecutor exec,
                                         const ListenerOptions& o);

}  // namespace dorrik::http::detail
