/*
 * Scans an OpenAPI or Swagger file for its servers, path members and version, then compiles the
 * scanned document into a handle that owns a router. The scan comes first, and its result is
 * passed on to the step that makes the handle, which picks the loading route by the version's
 * first character. With strict_host off, the scan also rewrites the file without its "servers"
 * block and puts the servers back into the document in memory. The JSON and YAML writers serve
 * both that rewrite and the two public text functions. Failure shows as a scan that is not
 * Usable() or as a null handle.
 */
#include "detection/openapi_module/spec_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/json/serialize.hpp>
#include <yaml-cpp/yaml.h>

#include "core/log/log.h"
#include "core/settings/file.h"
#include "core/settings/parse.h"
#include "detection/openapi/document_file.h"
#include "detection/openapi/swagger2.h"

namespace dorrik::openapi {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kScan = "API Validator: getServersAndAPIsForValidator: ";

// The dot is part of the result and letter case is kept, so "a.b.yaml" gives ".yaml" and "A.JSON"
// gives ".JSON". Only the last path component is searched; a dot in a directory name does not
// count.
std::string Extension(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// Appends `v` at the current end of `out`. The caller has already written the padding or key in
// front of it, so only members and the closing bracket are padded here, at two blanks per level.
void Pretty(const json::value& v, int indent, std::string* out) {
  auto pad = [&](int n) { out->append(static_cast<size_t>(n) * 2, ' '); };
  if (const auto* o = v.if_object()) {
    // An empty object stays on one line as "{}"; the general case would split the brackets over
    // two lines.
    if (o->empty()) {
      *out += "{}";
      return;
    }
    *out += "{\n";
    // Counts written members so that the last goes without a comma: with two members the test is 1
    // < 2, then 2 < 2.
    size_t i = 0;
    for (const auto& kv : *o) {
      pad(indent + 1);
      *out += json::serialize(json::string(kv.key()));
      *out += ": ";
      Pretty(kv.value(), indent + 1, out);
      *out += ++i < o->size() ? ",\n" : "\n";
    }
    pad(indent);
    *out += "}";
  } else if (const auto* a = v.if_array()) {
    if (a->empty()) {
      *out += "[]";
      return;
    }
    *out += "[\n";
    for (size_t i = 0; i < a->size(); ++i) {
      pad(indent + 1);
      Pretty((*a)[i], indent + 1, out);
      *out += i + 1 < a->size() ? ",\n" : "\n";
    }
    pad(indent);
    *out += "]";
  } else {
    *out += json::serialize(v);
  }
}

// Walks the value recursively. Each Begin must meet its End, or the emitter does not reach a
// complete document.
void Emit(YAML::Emitter& e, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object:
      e << YAML::BeginMap;
      for (const auto& kv : v.as_object()) {
        e << YAML::Key << YAML::DoubleQuoted << std::string(kv.key()) << YAML::Value;
        Emit(e, kv.value());
      }
      e << YAML::EndMap;
      break;
    case json::kind::array:
      e << YAML::BeginSeq;
      for (const auto& x : v.as_array()) Emit(e, x);
      e << YAML::EndSeq;
      break;
    case json::kind::string: e << YAML::DoubleQuoted << std::string(v.as_string()); break;
    case json::kind::null: e << YAML::Null; break;
    // Numbers and booleans land here and go out as bare JSON text. DoubleQuoted applies only to
    // the item right after it, so the number 1 stays distinct from the text "1".
    default: e << json::serialize(v); break;
  }
}

// Writes `text` to `path` through a temporary file beside it.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  // The name lies in the target's own directory, so the rename stays within it, and the process id
  // keeps two processes from writing the same temporary file.
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing first brings buffered write errors into the stream state. Left to the destructor, a
    // full disk would go unnoticed. A failed open is caught by the same check.
    out.flush();
    if (!out) {
      *error = "write " + tmp + ": " + std::strerror(errno);
      // A separate code in the non-throwing form, so that a failed clean-up neither throws nor
      // disturbs the message already stored.
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  ::chmod(tmp.c_str(), 0644);
  std::error_code ec;
  // The stream was closed at the end of the block above, so the whole text has been handed over
  // before the final name points at it.
  fs::rename(tmp, path, ec);
  if (ec) {
    *error = ec.message();
    // The message is copied before this call because the call overwrites `ec`.
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// Takes "servers" out of the file on disk, keeping a backup; false only
// when the document can't be serialised.
bool RemoveServers(const std::string& path, const std::string& ext, json::object& doc) {
  LError(nullptr, "API Validator: getServersAndAPIsForValidator: strict_host is false, trying to remove server block file: ",
         path);
  // Leaving here without touching the disk also protects the backup: a second pass over a
  // rewritten file would otherwise replace "-orig" with a version that has no servers.
  if (!doc.contains("servers")) {
    LError(nullptr, kScan, "strict_host is false, no server block found for removing file: ", path);
    return true;
  }
  // This changes the caller's object, so the caller has to copy the servers beforehand.
  doc.erase("servers");
  std::string text;
  // The text is built in full before any file is moved, so a failure here leaves the disk as it
  // was.
  try {
    if (ext == ".yaml") {
      YAML::Emitter e;
      Emit(e, doc);
      // The emitter keeps errors in its state instead of throwing; this turns them into the
      // exception handled below.
      if (!e.good()) throw std::runtime_error(e.GetLastError());
      text = std::string(e.c_str()) + "\n";
    } else {
      Pretty(doc, 0, &text);
      text += "\n";
    }
  } catch (const std::exception& ex) {
    LError(nullptr, kScan, "Failed to Marshal the file: ", path, " after removing servers .. better to fail err: ",
           ex.what());
    return false;
  }
  std::string backup = path + "-orig";
  std::error_code ec;
  // Failure to clear an old backup is only logged. The rename below decides whether the rewrite
  // goes on.
  if (fs::exists(backup, ec)) {
    fs::remove(backup, ec);
    if (ec)
      LError(nullptr, kScan, "Failed to remove the backup file: ", backup, "  continue the efforts err: ", ec.message());
  }
  // Moving the file instead of copying it keeps its exact bytes, YAML comments included, in the
  // backup.
  fs::rename(path, backup, ec);
  if (ec) {
    // Without a backup the only copy stays as it is; the handle takes the
    // document without servers from memory.
    LError(nullptr, kScan, "Failed to rename files .. will continue. files: ", path, backup, " err: ", ec.message());
    return true;
  }
  std::string err;
  if (!WriteFileAtomically(path, text, &err))
    LError(nullptr, kScan, "Failed to write file .. will continue. file: ", path, " err: ", err);
  return true;
}

}  // namespace

std::string ServerKey(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string_view rest = url;
  for (std::string_view scheme : {"http://", "https://"})
    if (settings::StartsWithIgnoreCase(url, scheme)) rest = url.substr(scheme.size());
  if (rest.find("://") != std::string_view::npos || (!rest.empty() && rest[0] == '/')) {
    LTrace(nullptr, kScan, "server url without host: ", url);
    return "http://" + std::string(url);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    // An IPv6 literal has colons of its own, so it is cut at the bracket: "[::1]:8080" has "]" at
    // 4 and keeps 5 characters, "[::1]".
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    int p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    // The port goes only if the whole tail is a number that fits an int; an empty tail or "80x"
    // stays part of the host.
    if (r.ec == std::errc() && r.ptr == port.data() + port.size()) {
      LTrace(nullptr, kScan, "In server removing port number: ", port);
      host = host.substr(0, colon);
    }
  }
  std::string key = "http://";
  key += settings::ToLower(host);
  return key;
}

namespace {

// The "servers" of the backup a rewrite left, or null.
json::value BackupServers(const std::string& path, const std::string& ext) {
  std::string backup = path + "-orig";
  std::error_code ec;
  // The nullptr becomes a JSON null, which the caller tests with is_null().
  if (!fs::exists(backup, ec)) return nullptr;
  json::value doc;
  std::string err, text;
  uintmax_t size = fs::file_size(backup, ec);
  // The size is checked before reading, so an oversized backup is not loaded into memory.
  bool read = !ec && size <= kMaxDocumentBytes && settings::ReadWholeFile(backup, text, err);
  // `ec` comes first because a failed file_size returns the largest uintmax_t, which would pass
  // for an oversized file.
  if (!ec && size > kMaxDocumentBytes) err = "the file is larger than " + std::to_string(kMaxDocumentBytes) + " bytes";
  else if (ec) err = ec.message();
  // The format comes from the original file's extension, since the backup's name ends in "-orig".
  if (!read || !(ext == ".yaml" ? ParseYaml(text, &doc, &err) : ParseJson(text, &doc, &err))) {
    LError(nullptr, kScan, "the backup can't be read, its servers are not used: ", backup, " err: ", err);
    return nullptr;
  }
  const json::value* s = doc.is_object() ? doc.as_object().if_contains("servers") : nullptr;
  return s && s->is_array() ? *s : json::value(nullptr);
}

}  // namespace

std::vector<std::string> ServerKeys(const Document& doc) {
  std::vector<std::string> keys;
  for (const Server& s : doc.servers) {
    std::string host, base;
    SplitServerUrl(s.url, &host, &base);
    if (host.empty()) continue;  // a path alone names no host
    std::string key = ServerKey(s.url);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

// Results gather in `found`, while each early exit returns the untouched `scan`, so a bad member
// halfway through never yields a partly filled result.
SpecScan getServersAndAPIsForValidator(const std::string& path, bool strict_host) {
  SpecScan scan;
  std::string ext = Extension(path);
  if (ext != ".json" && ext != ".yaml") {
    LError(nullptr, kScan, "file extension not supported: ", path);
    return scan;
  }
  json::value doc;
  std::string err;
  if (!ReadDocumentFile(path, &doc, &err)) {
    // The reader reports failures only as text, so its wording decides which log line is written;
    // a change of those messages must be matched here.
    if (err.rfind("cannot open ", 0) == 0 || err.rfind("cannot read ", 0) == 0 ||
        err.find("larger than") != std::string::npos)
      LError(nullptr, "API Validator: failed to read file: ", path, "err: ", err);
    else if (ext == ".json")
      LError(nullptr, "API Validator: failed to unmarshall data file: ", path, " err: ", err);
    else
      LError(nullptr, "API Validator: failed to unmarshall yaml data file: ", path, " err: ", err);
    return scan;
  }
  json::object* top = doc.if_object();
  if (!top) return scan;  // not usable: "Nothing valid found"
  if (!strict_host) {
    // The file loses its servers; in memory they stay (from the backup once
    // the file was rewritten) for their base paths, which serve every host.
    json::value servers;
    // Copied, because RemoveServers erases the member that `s` points to.
    if (const json::value* s = top->if_contains("servers")) servers = *s;
    if (!RemoveServers(path, ext, *top)) return scan;
    // Null here usually means an earlier scan has already rewritten the file, so the servers come
    // from its backup.
    if (servers.is_null()) servers = BackupServers(path, ext);
    if (!servers.is_null()) (*top)["servers"] = std::move(servers);
  }

  SpecScan found;
  found.any_host = !strict_host;
  for (const auto& kv : *top) {
    const json::value& v = kv.value();
    // A version that is not a string is passed over and stays empty, which NewvalidatorHandle
    // treats as v3.
    if ((kv.key() == "openapi" || kv.key() == "swagger") && v.is_string()) {
      found.version = std::string(v.as_string());
    } else if (kv.key() == "servers" && v.is_array() && !found.any_host) {
      for (const auto& s : v.as_array()) {
        const json::object* so = s.if_object();
        // An entry that is no object makes the whole file unusable, whereas an object without a
        // text "url" merely adds no key.
        if (!so) return scan;
        for (const auto& m : *so)
          if (m.value().is_string())
            LTrace(nullptr, kScan, std::string_view(m.key()), ": is found in server block ",
                   std::string_view(m.value().as_string()));
        if (const json::value* url = so->if_contains("url"); url && url->is_string())
          found.servers.push_back(ServerKey(url->as_string()));
      }
    } else if (kv.key() == "info" && v.is_object()) {
      const json::value* in = v.as_object().if_contains("internal");
      found.internal = in && in->is_string() && in->as_string() == "true";
    } else if (kv.key() == "paths" && v.is_object()) {
      for (const auto& p : v.as_object()) {
        // A text in place of a path item is skipped; a number, list or null rejects the file.
        if (p.value().is_string()) continue;
        const json::object* item = p.value().if_object();
        if (!item) return scan;
        for (const auto& m : *item) {
          if (m.value().is_string()) {
            LTrace(nullptr, kScan, "path member ", std::string_view(m.key()), " of ", std::string_view(p.key()));
            continue;
          }
          // Each member that is not a text counts, not just HTTP methods: "/x" with "get" and a
          // "parameters" list gives "get /x" and "parameters /x".
          found.apis.push_back(std::string(m.key()) + " " + std::string(p.key()));
          std::string upper(m.key());
          // The cast to unsigned char is needed because toupper is undefined for negative values.
          // Upper case lets "get" and "GET" share one count, while `apis` keeps the document's
          // spelling.
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          found.unique_methods[upper] += 1;
        }
      }
    }
  }
  // Moved only after the loop, whose references all point into `doc`.
  found.document = std::move(doc);
  return found;
}

// Only the first character of the version counts: "3.0.3" gives v3 and "2.0" gives v2. An empty or
// other text falls back to v3, and `defaulted` lets the log tell that apart.
std::shared_ptr<openAPISpecValidator> NewvalidatorHandle(const std::string& path, SpecScan scan) {
  std::string version = "v3";
  bool defaulted = false;
  if (!scan.version.empty() && scan.version[0] == '3') version = "v3";
  else if (!scan.version.empty() && scan.version[0] == '2') version = "v2";
  else defaulted = true;

  std::string folder = fs::path(path).lexically_normal().parent_path().string();
  // A bare file name has no parent path, so the current directory is named explicitly.
  if (folder.empty()) folder = ".";
  std::string err;
  std::shared_ptr<const Document> doc;
  if (version == "v2") {
    json::value converted;
    // If the conversion fails, `doc` stays null and `err` holds the reason, so both routes share
    // the check below.
    if (ConvertSwagger2(scan.document, &converted, &err)) doc = CompileDocument(std::move(converted), folder, &err);
  } else {
    doc = CompileDocument(std::move(scan.document), folder, &err);
  }
  if (!doc) {
    LError(nullptr, "API Validator: failed to load the open api spec file name: ", path, " err: ", err);
    return nullptr;
  }
  auto router = Router::Build(doc, &err, scan.any_host);
  if (!router) {
    LError(nullptr, "API Validator: failed in router for the api spec file name: ", path, " err: ", err,
           " versionDefault: ", defaulted);
    return nullptr;
  }
  LError(nullptr, "API Validator: success in loading the open api spec file name: ", path,
         " versionDefault: ", defaulted);
  auto h = std::make_shared<openAPISpecValidator>();
  h->SpecFile = fs::path(path).filename().string();
  h->Version = version;
  h->router = std::move(router);
  // Taken from the compiled document and not from scan.servers, because a Swagger 2 file gets its
  // servers only through the conversion.
  if (!scan.any_host) h->Servers = ServerKeys(*doc);
  h->UniqueMethods = std::move(scan.unique_methods);
  h->Internal = scan.internal;
  return h;
}

std::string PrettyJson(const json::value& v) {
  std::string out;
  Pretty(v, 0, &out);
  return out;
}

// Adds no final newline, unlike the text RemoveServers writes to disk.
std::string JsonToYaml(const json::value& v) {
  YAML::Emitter e;
  Emit(e, v);
  return e.c_str();
}

}  // namespace dorrik::openapi
