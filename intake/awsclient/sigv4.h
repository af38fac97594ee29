// AWS Signature Version 4: the canonical request, the string to sign, the
// derived signing key and the "Authorization" header.
//
//   SignInput in;
//   in.method = "GET";  in.canonical_uri = "/";  in.region = "us-east-1";
//   in.service = "sqs";  in.amz_date = AmzDate(now);
//   in.headers = {{"host", "sqs.us-east-1.amazonaws.com"}, {"x-amz-date", in.amz_date}};
//   in.payload_hash = Sha256Hex(body);
//   std::string auth = AuthorizationHeader(in, creds);
//
// Every header in `headers` is signed; headers the request carries but that
// are not listed (curl's "Accept") travel unsigned, which AWS allows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/uri_encode.h"

namespace dorrik::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When the keys stop working; the epoch (zero) for keys that never expire.
  std::chrono::system_clock::time_point expiration{};

  bool Empty() const { return access_key_id.empty() || secret_access_key.empty(); }
  bool Expires() const { return expiration.time_since_epoch().count() != 0; }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SignInput {
  std::string_view method;
  // The path, already URI-encoded as it goes on the wire (S3 keys are encoded
  // once and not normalized; "/" for the JSON and query services).
  std::string_view canonical_uri = "/";
  Pairs query;    // decoded names and values; encoded and sorted here
  Pairs headers;  // names in any case; values trimmed and folded here
  std::string_view payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  std::string_view region;
  std::string_view service;
  std::string_view amz_date;  // "YYYYMMDDTHHMMSSZ"
};

// RFC 3986 encoding as SigV4 wants it (core/http/uri_encode.h).
using dorrik::UriEncode;

std::string Sha256Hex(std::string_view data);
// Raw 32-byte HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HexLower(std::string_view bytes);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

std::string CanonicalRequest(const SignInput& in);
// The signed header names, lower case, sorted, joined with ";".
std::string SignedHeaders(const SignInput& in);
std::string CredentialScope(const SignInput& in);
std::string StringToSign(const SignInput& in);
// Hex signature of the request with this secret key.
std::string Signature(const SignInput& in, std::string_view secret_access_key);
// "AWS4-HMAC-SHA256 Credential=<id>/<scope>, SignedHeaders=..., Signature=...".
std::string AuthorizationHeader(const SignInput& in, const Credentials& creds);

}  // namespace dorrik::aws
