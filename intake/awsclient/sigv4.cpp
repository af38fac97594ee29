/*
 * Computes AWS request signatures with functions that keep no state. AuthorizationHeader drives
 * the chain: CanonicalRequest is hashed into StringToSign, which Signature signs with a key
 * derived from the secret, day, region and service. CanonicalHeaderMap feeds both the header lines
 * and SignedHeaders, so both name the same headers in the same order.
 */
#include "intake/awsclient/sigv4.h"

#include <algorithm>
#include <ctime>
#include <map>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/settings/parse.h"

namespace dorrik::aws {
namespace {

// Trims the value and folds each run of blanks inside it into one space.
std::string FoldValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next character. Leading blanks are
      // dropped because `out` is still empty, trailing ones because no character follows: "  a   b
      // " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Name (lower case) to its values joined with ",", in name order.
std::map<std::string, std::string> CanonicalHeaderMap(const SignInput& in) {
  std::map<std::string, std::string> m;
  for (const auto& [n, v] : in.headers) {
    // Names that differ only in case share one entry, and repeated values are joined in the order
    // they were listed.
    auto [it, fresh] = m.try_emplace(settings::ToLower(n), FoldValue(v));
    if (!fresh) it->second += "," + FoldValue(v);
  }
  return m;
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte such as 0xe3 indexes the table with 14 and 3; a negative char would
  // index outside it.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // Room for the largest digest OpenSSL has; `len` comes back as 32 for SHA-256. The result is raw
  // bytes and may hold zeros, hence the explicit length on return.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // The text takes 16 characters and a terminator.
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string SignedHeaders(const SignInput& in) {
  std::string out;
  for (const auto& [n, v] : CanonicalHeaderMap(in)) {
    if (!out.empty()) out.push_back(';');
    out += n;
  }
  return out;
}

std::string CanonicalRequest(const SignInput& in) {
  std::vector<std::pair<std::string, std::string>> q;
  q.reserve(in.query.size());
  // Encoded before sorting, since SigV4 orders parameters by their encoded form. Parameters with
  // equal names are ordered by value.
  for (const auto& [n, v] : in.query) q.emplace_back(UriEncode(n, false), UriEncode(v, false));
  std::sort(q.begin(), q.end());
  std::string out(in.method);
  out += '\n';
  out += in.canonical_uri.empty() ? std::string_view("/") : in.canonical_uri;
  out += '\n';
  for (size_t i = 0; i < q.size(); ++i) {
    if (i) out.push_back('&');
    out += q[i].first + "=" + q[i].second;
  }
  out += '\n';
  auto headers = CanonicalHeaderMap(in);
  for (const auto& [n, v] : headers) out += n + ":" + v + "\n";
  // Each header line already ends with a newline, so this one makes the empty line that closes the
  // header block.
  out += '\n';
  out += SignedHeaders(in);
  out += '\n';
  out += in.payload_hash;
  return out;
}

std::string CredentialScope(const SignInput& in) {
  // "20150830T123600Z" gives "20150830/us-east-1/service/aws4_request" for that region and
  // service.
  std::string day(in.amz_date.substr(0, 8));
  return day + "/" + std::string(in.region) + "/" + std::string(in.service) + "/aws4_request";
}

std::string StringToSign(const SignInput& in) {
  return "AWS4-HMAC-SHA256\n" + std::string(in.amz_date) + "\n" + CredentialScope(in) + "\n" +
         Sha256Hex(CanonicalRequest(in));
}

std::string Signature(const SignInput& in, std::string_view secret_access_key) {
  // Each step's raw 32 bytes are the key of the next, so neither the order nor the raw form may
  // change. Day, region and service must equal those in the credential scope, from which AWS
  // derives the same key.
  std::string key = HmacSha256("AWS4" + std::string(secret_access_key), in.amz_date.substr(0, 8));
  key = HmacSha256(key, in.region);
  key = HmacSha256(key, in.service);
  key = HmacSha256(key, "aws4_request");
  return HexLower(HmacSha256(key, StringToSign(in)));
}

std::string AuthorizationHeader(const SignInput& in, const Credentials& creds) {
  return "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + CredentialScope(in) +
         ", SignedHeaders=" + SignedHeaders(in) + ", Signature=" + Signature(in, creds.secret_access_key);
}

}  // namespace dorrik::aws
