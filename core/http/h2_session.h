// One HTTP/2 connection on nghttp2, cleartext or over TLS. Not part of the
// public interface: the listener starts it after the preface check or the
// ALPN choice.
#pragma once

#include <memory>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/http/server_internal.h"

namespace dorrik::http::detail {

struct Peer {
  std::string address;
  uint16_t port = 0;
};

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Serves the connection until it closes; the stream's executor must be a
// strand of its own.
// `settings_sent`: the listener already sent an empty SETTINGS frame while
// it looked at the connection (see SettingsAckFilter).
void StartH2(std::shared_ptr<ListenerCore> core, boost::beast::tcp_stream stream, Peer peer,
             bool settings_sent = false);
// `initial`: bytes the listener already read from the stream (while it
// looked for gRPC), fed to the session before anything else.
void StartH2(std::shared_ptr<ListenerCore> core, TlsStream stream, Peer peer, std::string initial = {},
             bool settings_sent = false);

}  // namespace dorrik::http::detail
