// The OpenAPI module's validator handles: one per specification file of an
// application, made by scanning the file (its servers, API strings and
// version) and loading it into a router.
//
//   SpecScan scan = getServersAndAPIsForValidator(dir + "/" + name, strict_host);
//   if (!scan.Usable()) { ... "Nothing valid found" ... }
//   auto handle = NewvalidatorHandle(path, scan);      // null on failure
//
// With host checking off, the scan takes the "servers" block out of the
// file on disk, keeping the file as it was under its name + "-orig"; the
// rewrite goes through a temporary file and a rename, so a crash leaves
// either the old or the new file. When the backup can't be made the file
// stays untouched. The handle is then host-less: in memory the document
// keeps its servers (taken from the backup once the file was rewritten),
// whose base paths, like the document's root, serve every host; a Swagger 2
// document's host and base path alike.
//
// Handles are immutable once made and shared by every thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "detection/openapi/router.h"

namespace dorrik::openapi {

struct SpecScan {
  std::vector<std::string> servers;  // server keys ("http://" + host ...)
  std::map<std::string, uint32_t> unique_methods;
  std::vector<std::string> apis;  // member key + " " + path template
  std::string version;            // the "openapi" (or "swagger") text
  bool internal = false;
  bool any_host = false;        // host checking off: server hosts are not matched
  boost::json::value document;  // as loaded

  bool Usable() const { return !servers.empty() || !apis.empty() || !version.empty(); }
};

// The server key of a server URL: "http://" + host for a URL of scheme
// "http" or "https", with or without port or path, and for a host (with
// or without port) written without scheme.
std::string ServerKey(std::string_view url);

// The server keys of a loaded document, from its servers with every
// variable at its default (a Swagger 2 document's come from its "host",
// "basePath" and "schemes"); servers that name no host give none, and a
// key is listed once.
std::vector<std::string> ServerKeys(const Document& doc);

SpecScan getServersAndAPIsForValidator(const std::string& path, bool strict_host);

struct openAPISpecValidator {
  std::string SpecFile;  // base name of the file
  std::string Version;   // "v3" or "v2"
  std::unique_ptr<Router> router;
  std::vector<std::string> Servers;
  std::map<std::string, uint32_t> UniqueMethods;
  std::map<std::string, uint64_t> ApiMap;  // API string -> API id
  bool Internal = false;
};

// Loads the scanned document; null on failure, with an error line that
// names the file and says whether loading or routing it failed.
std::shared_ptr<openAPISpecValidator> NewvalidatorHandle(const std::string& path, SpecScan scan);

// JSON text indented by two blanks per level.
std::string PrettyJson(const boost::json::value& v);
// YAML text of a JSON value; texts are quoted so that they read back as texts.
std::string JsonToYaml(const boost::json::value& v);

}  // namespace dorrik::openapi
