// md5 and sha1: the raw digest bytes, not their hexadecimal form.
#include <openssl/evp.h>

#include "brackwin/internal/transformations/functions.h"

namespace brackwin::transformations {

namespace {

std::string Digest(const EVP_MD* md, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(input.data(), input.size(), out, &n, md, nullptr) != 1) n = 0;
  return std::string(reinterpret_cast<const char*>(out), n);
}

// The digests of the empty value, computed once.
const std::string& EmptyMD5() {
  // Built on the first call, so the value is ready even for a caller that runs before kWarm is
  // initialised.
  static const std::string d = Digest(EVP_md5(), {});
  return d;
}
const std::string& EmptySHA1() {
  static const std::string d = Digest(EVP_sha1(), {});
  return d;
}
// Forces both digests to be computed during static initialisation instead of on the first empty
// value.
[[maybe_unused]] const bool kWarm = (EmptyMD5(), EmptySHA1(), true);

// The digest in `empty` must come from the same algorithm as `md`. Empty input returns it directly
// and leaves the buffer untouched.
Result Run(const EVP_MD* md, const std::string& empty, std::string_view input, std::string& buffer) {
  if (input.empty()) return {empty, true, {}};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest gives an empty value, still reported as changed.
  if (EVP_Digest(input.data(), input.size(), out, &n, md, nullptr) != 1) n = 0;
  buffer.assign(reinterpret_cast<const char*>(out), n);
  return {buffer, true, {}};
}

}  // namespace

Result MD5(std::string_view input, std::string& buffer) { return Run(EVP_md5(), EmptyMD5(), input, buffer); }
Result SHA1(std::string_view input, std::string& buffer) { return Run(EVP_sha1(), EmptySHA1(), input, buffer); }

}  // namespace brackwin::transformations
