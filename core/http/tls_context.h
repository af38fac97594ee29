// The listeners' TLS: the server context built from a listener's
// TlsOptions, and the protocol the client chose by ALPN. Not part of the
// public interface.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "core/http/server.h"

namespace dorrik::http::detail {

// TLS 1.2 and later with the certificate chain and key of `t`; ALPN takes
// "h2", then "http/1.1". With `require_client_cert` a client must show a
// certificate of the configured authority (no system pool). Nothing, with
// the reason in `error`, when a file does not load or the key does not
// match.
std::optional<boost::asio::ssl::context> MakeTlsContext(const TlsOptions& t, std::string* error);

// The protocol ALPN chose on the connection ("h2", "http/1.1"); empty
// when none.
std::string AlpnSelected(SSL* ssl);

}  // namespace dorrik::http::detail
