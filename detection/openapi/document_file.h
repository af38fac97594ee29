// Reading one API description file into a JSON value.
//
//   boost::json::value v;
//   std::string err;
//   if (!ReadDocumentFile("/specs/petstore.yaml", &v, &err)) { ... err ... }
//
// ".json" files are parsed as JSON, ".yaml" and ".yml" files as YAML; any
// other extension is refused. YAML scalars follow the YAML 1.2 core schema:
// a plain `true` becomes a boolean, a quoted "true" stays a string, plain
// numbers become numbers, `~` and `null` become null. Map keys are always
// texts (`200:` under responses is the key "200").
//
// Hostile files are bounded: a file over `kMaxDocumentBytes` is refused
// before it is parsed, and YAML aliases that would expand into more than
// `kMaxYamlNodes` values or nest deeper than `kMaxDocumentDepth` fail the
// read instead of exhausting memory or the stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace dorrik::openapi {

inline constexpr size_t kMaxDocumentBytes = 8u << 20;
inline constexpr size_t kMaxYamlNodes = 1u << 20;
inline constexpr int kMaxDocumentDepth = 200;

// Reads and parses `path`. On failure answers false and sets `error`.
bool ReadDocumentFile(const std::string& path, boost::json::value* out, std::string* error);

// Parses `text` as YAML (a JSON text is valid YAML too).
bool ParseYaml(std::string_view text, boost::json::value* out, std::string* error);

// Parses `text` as JSON.
bool ParseJson(std::string_view text, boost::json::value* out, std::string* error);

}  // namespace dorrik::openapi
