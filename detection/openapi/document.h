// An OpenAPI 3.0 or 3.1 document, loaded, checked and compiled for
// validation.
//
//   std::string err;
//   auto doc = LoadDocument("/specs/petstore.yaml", &err);   // null on error
//   for (const Operation& op : doc->operations) { ... }
//
// Loading reads the file (JSON or YAML, see document_file.h), resolves every
// "$ref" and checks the document the way a validator needs it: required
// members, path template names declared as required path parameters, known
// schema types, patterns that compile, references that resolve. Examples
// are not checked.
//
// References point inside the document ("#/components/schemas/Pet") or at
// a file inside the document's own folder ("common.yaml#/Pet"); a URL, an
// absolute path or a path that leaves the folder fails the load. A schema
// may refer to itself (directly or through others); a chain of references
// that only refers back to itself is refused.
//
// A loaded document is immutable and may be shared by any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "detection/openapi/schema.h"

namespace dorrik::openapi {

enum class ParameterIn : uint8_t { kQuery, kHeader, kPath, kCookie };
enum class ParameterStyle : uint8_t { kForm, kSimple, kOther };

struct Parameter {
  std::string name;
  ParameterIn in = ParameterIn::kQuery;
  std::string in_text;     // "query", "header", "path", "cookie"
  std::string header_key;  // header parameters: the canonical header name
  bool required = false;
  ParameterStyle style = ParameterStyle::kForm;
  bool explode = true;
  const Schema* schema = nullptr;  // null: any value
};

struct MediaType {
  std::string type;                // "application/json", "application/*", "*/*"
  const Schema* schema = nullptr;  // null: any body
};

struct RequestBody {
  bool required = false;
  std::vector<MediaType> content;
};

struct Response {
  std::vector<MediaType> content;
};

// One security requirement object: every scheme named must be satisfied.
using SecurityRequirement = std::vector<std::string>;

struct PathItem;

struct Operation {
  std::string method;  // member key as written ("get")
  std::string path;    // path template as written ("/pets/{petId}")
  const PathItem* path_item = nullptr;
  std::vector<const Parameter*> parameters;  // the operation's own
  const RequestBody* request_body = nullptr;
  std::map<std::string, Response> responses;  // by key: "200", "2XX", "default"
  // Security: none means the document's top-level requirements apply.
  std::optional<std::vector<SecurityRequirement>> security;
};

// The eight operations of a path item, in this order.
inline constexpr std::array<const char*, 8> kMethods = {"get",     "put",  "post",  "delete",
                                                         "options", "head", "patch", "trace"};
// Index into kMethods of an upper-case HTTP method, -1 for another.
int MethodIndex(std::string_view method);

struct PathItem {
  std::string path;
  std::vector<const Parameter*> parameters;
  std::array<const Operation*, 8> operations{};  // by MethodIndex
};

struct Server {
  std::string url;  // the url with every variable replaced by its default
};

struct Document {
  std::string version;  // the "openapi" text
  bool v31 = false;
  std::vector<Server> servers;
  std::deque<PathItem> paths;  // in document order
  std::deque<Operation> operations;
  std::vector<SecurityRequirement> security;  // top level
  std::vector<std::string> security_schemes;  // names under components, sorted

  bool HasSecurityScheme(std::string_view name) const;

  // Storage of the compiled parts the members above point into.
  std::deque<Schema> schema_store;
  std::deque<Parameter> parameter_store;
  std::deque<RequestBody> body_store;
};

struct LoadOptions {
  // Checks the document after compiling it (required members and so on).
  bool check = true;
};

// Loads and compiles the file. On failure answers null and sets `error`.
std::shared_ptr<const Document> LoadDocument(const std::string& path, std::string* error,
                                             const LoadOptions& options = {});

// Compiles a document already parsed; `folder` is where its relative
// references point (empty: no file references allowed).
std::shared_ptr<const Document> CompileDocument(boost::json::value root, const std::string& folder,
                                                std::string* error, const LoadOptions& options = {});

}  // namespace dorrik::openapi
