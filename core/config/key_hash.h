// The hash functions for session keys and redacted tokens. The global
// policy chooses one of them for each use ("session-key-hash-type",
// "token-redaction-hash-type"); both start as SHA-256.
#pragma once

#include <string>
#include <string_view>

namespace dorrik {

using KeyHashFunc = std::string (*)(std::string_view);

std::string SessionKeyHashSha256(std::string_view text);  // 64 lower-case hex digits
std::string SessionKeyHashSha384(std::string_view text);  // 96
std::string SessionKeyHashSha512(std::string_view text);  // 128
std::string SessionKeyHashMd5(std::string_view text);     // 32
std::string SessionKeyHashFnv1a(std::string_view text);   // 64-bit FNV-1a, unsigned decimal
std::string SessionKeyHashNone(std::string_view text);    // the text unchanged

// The function of a hash type name ("sha256", "sha384", "sha512", "fnv",
// "md5", "none"), or nullptr for any other text (case matters).
KeyHashFunc KeyHashFuncByName(std::string_view name);

// The functions in force; replaced by the global policy update, each with
// one atomic store.
KeyHashFunc sessionKeyHashFunc();
KeyHashFunc tokenRedactionHashFunc();
// The hash that stands for a redacted token: the token under the function
// in force, or the empty text when that is "none", whose "hash" would be
// the token itself. A caller without a hash writes a marker instead.
std::string TokenRedactionHash(std::string_view text);
void SetKeyHashFuncs(KeyHashFunc session_key, KeyHashFunc token_redaction);

}  // namespace dorrik
