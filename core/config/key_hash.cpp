#include "core/config/key_hash.h"

#include <openssl/evp.h>

#include <atomic>
#include <memory>

namespace dorrik {
namespace {

std::string Hex(const unsigned char* data, unsigned len) {
  static const char* kHex = "0123456789abcdef";
  std::string out(size_t{len} * 2, '\0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

// The digest fetched once: the built-in EVP_sha256() and friends are
// looked up again, under the provider store's lock, on every use.
const EVP_MD* Fetched(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);  // kept for the process's life
  return md;
}

// One digest context per thread, kept and re-initialized: EVP_Digest
// allocates, sets up and frees a context on every call, which was a fifth
// of the cost of hashing a session key.
struct ThreadDigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadDigestContext() { EVP_MD_CTX_free(ctx); }
};

std::string Digest(const EVP_MD* md, std::string_view text) {
  thread_local ThreadDigestContext t;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (t.ctx == nullptr || EVP_DigestInit_ex2(t.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(t.ctx, text.data(), text.size()) != 1 || EVP_DigestFinal_ex(t.ctx, out, &len) != 1) {
    len = 0;
    EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  }
  return Hex(out, len);
}

std::atomic<KeyHashFunc> g_session_key{&SessionKeyHashSha256};
std::atomic<KeyHashFunc> g_token_redaction{&SessionKeyHashSha256};

}  // namespace

std::string SessionKeyHashSha256(std::string_view t) {
  static const EVP_MD* const md = Fetched("SHA256");
  return Digest(md, t);
}
std::string SessionKeyHashSha384(std::string_view t) {
  static const EVP_MD* const md = Fetched("SHA384");
  return Digest(md, t);
}
std::string SessionKeyHashSha512(std::string_view t) {
  static const EVP_MD* const md = Fetched("SHA512");
  return Digest(md, t);
}
std::string SessionKeyHashMd5(std::string_view t) {
  static const EVP_MD* const md = Fetched("MD5");
  return Digest(md, t);
}

std::string SessionKeyHashFnv1a(std::string_view t) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : t) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return std::to_string(h);
}

std::string SessionKeyHashNone(std::string_view t) { return std::string(t); }

KeyHashFunc KeyHashFuncByName(std::string_view name) {
  if (name == "sha256") return &SessionKeyHashSha256;
  if (name == "sha384") return &SessionKeyHashSha384;
  if (name == "sha512") return &SessionKeyHashSha512;
  if (name == "fnv") return &SessionKeyHashFnv1a;
  if (name == "md5") return &SessionKeyHashMd5;
  if (name == "none") return &SessionKeyHashNone;
  return nullptr;
}

KeyHashFunc sessionKeyHashFunc() { return g_session_key.load(std::memory_order_acquire); }
KeyHashFunc tokenRedactionHashFunc() { return g_token_redaction.load(std::memory_order_acquire); }

std::string TokenRedactionHash(std::string_view text) {
  const KeyHashFunc f = tokenRedactionHashFunc();
  if (f == nullptr || f == &SessionKeyHashNone) return {};
  return f(text);
}

void SetKeyHashFuncs(KeyHashFunc session_key, KeyHashFunc token_redaction) {
  g_session_key.store(session_key, std::memory_order_release);
  g_token_redaction.store(token_redaction, std::memory_order_release);
}

}  // namespace dorrik
