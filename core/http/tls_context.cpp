/*
 * Builds a TLS server context from a listener's certificate settings and reads back what a
 * handshake agreed on. Loading runs in a fixed order (chain, key, match check) and the first
 * failure ends the build with a text starting "tls: ". SelectAlpn is only installed here; it runs
 * later, inside each handshake that offers protocols, and AlpnSelected reports its choice.
 */
#include "core/http/tls_context.h"

#include <string_view>

#include <openssl/err.h>

namespace dorrik::http::detail {

namespace asio = boost::asio;

namespace {

// The offer is a run of names, each behind a length byte: 2 "h2" 8 "http/1.1" is 12 bytes, with
// names starting at 1 and 4. The outer loop follows our order, so the client's does not matter.
// The answer points into the offer; nothing is copied.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
  // Prefer h2, then http/1.1; a client that offers neither goes without.
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned i = 0; i < inlen;) {
      unsigned l = in[i];
      if (i + 1 + l > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), l) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(l);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + l;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Reports the oldest queued error of this thread and drops the rest, so they cannot show up in a
// later message.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

std::string AlpnSelected(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

std::optional<asio::ssl::context> MakeTlsContext(const TlsOptions& t, std::string* error) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  SSL_CTX* raw = ctx.native_handle();
  // Errors left by earlier work on this thread would otherwise be reported as the reason for a
  // failure below.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(raw, t.cert_file.c_str()) != 1) {
    *error = "tls: failed to load certificate " + t.cert_file + ": " + OpenSslError();
    return std::nullopt;
  }
  if (SSL_CTX_use_PrivateKey_file(raw, t.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "tls: failed to load key " + t.key_file + ": " + OpenSslError();
    return std::nullopt;
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    *error = "tls: private key does not match the certificate: " + OpenSslError();
    return std::nullopt;
  }
  SSL_CTX_set_alpn_select_cb(raw, &SelectAlpn, nullptr);
  if (t.require_client_cert) {
    // Only the configured authority: no system pool.
    if (!t.ca_file.empty() && SSL_CTX_load_verify_locations(raw, t.ca_file.c_str(), nullptr) == 1) {
      if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(t.ca_file.c_str())) {
        // The context takes ownership of the list, so it is not freed here.
        SSL_CTX_set_client_CA_list(raw, names);
      }
    }
    // A CA file that is missing or does not load is no error here. Verification is still switched
    // on below, so with no authority to check against each client is refused.
    ERR_clear_error();
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return std::optional<asio::ssl::context>(std::move(ctx));
}

}  // namespace dorrik::http::detail
