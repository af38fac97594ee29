// The JWT "kid" path-traversal check. A JSON Web Token names the key that
// signed it in the "kid" member of its header; a verifier that reads the
// key from a file by that name can be led elsewhere by "../" and friends.
// The check looks at the kid of every JWT the metadata library kept on a
// request (`TokenData`) and raises a broken-user-authentication alert at
// once, in the first phase, when a kid holds a traversal, plain or
// percent-encoded. It never changes the module's vote.
//
//   BrokenUserAuthCheckJWTKidTraversal(rec, cfg);   // after the token checks
//
// The fixed patterns are compiled once and matched from many tasks at once;
// the check writes only the record it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/types/module_action.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct BrokenUserAuthConfigType;

// Runs the check on one request, with the application's policy record.
void BrokenUserAuthCheckJWTKidTraversal(NormalizedMsgInfo& rec, const BrokenUserAuthConfigType& cfg);

// The header's "kid" of a three-part token whose header is unpadded
// URL-safe base64 JSON, when it is a JSON string; else empty.
std::string extractJWTKid(std::string_view token);

// The kid, or its percent-decoded form (once, "+" as a blank), holds a
// traversal. A kid that does not percent-decode is judged on its raw text.
bool checkJWTKidTraversal(std::string_view kid);

// The traversal test of one text: a backslash; a "/" in a text that is no
// http(s) address and that begins with "/" or holds "..", "./" or two "/";
// an encoded separator, dot pair or NUL; or a file-like scheme.
bool containsPathTraversal(std::string_view text);

// Appends the kid alert (rule `rule_id`, `action`, `severity`) for the
// token at `location` and counts it.
void raiseJWTKidTraversalAlert(NormalizedMsgInfo& rec, std::string_view kid, std::string_view location,
                               uint64_t rule_id, ModuleAction action, std::string_view severity);

}  // namespace dorrik
