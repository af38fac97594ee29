/*
 * Recognises MCP traffic, marks the record and notes the method, entity and server found in it.
 * processMCPDefaultApp tries the request's session header, then the response's, then a JSON-RPC
 * body; the first match ends the search. Responses fill the session cache with server name and
 * host, and later requests with the same session ID read them back. The cache locks inside each
 * call, while the record is changed without a lock.
 */
#include "record/mcp/mcp.h"

#include <array>
#include <string>

#include "core/config/global_config.h"
#include "core/json/path_query.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/env.h"
#include "core/settings/parse.h"

namespace dorrik {
namespace {

// Header keys of the canonical maps, made once: the maps take no views.
const std::string kSessionHeader = "Mcp-Session-Id";
const std::string kHostHeader = "Host";
constexpr std::string_view kGroupSuffix = "_default_mcp_server_group";

constexpr std::array<std::string_view, 17> kMethodNames = {
    "initialize",         "initialized",           "ping",
    "tools/list",         "tools/call",            "resources/list",
    "resources/read",     "resources/subscribe",   "resources/unsubscribe",
    "prompts/list",       "prompts/get",           "logging/setLevel",
    "completion/complete", "sampling/createMessage", "notifications/cancelled",
    "notifications/progress", "roots/list",
};

constexpr std::array<std::string_view, 8> kMethodPrefixes = {
    "tools/", "resources/", "prompts/", "logging/", "completion/", "sampling/", "notifications/", "roots/",
};

// The prefixes admit names missing from the list, such as "tools/foo"; "initialize", "initialized"
// and "ping" fit no prefix and match only as whole names.
bool IsMCPMethod(std::string_view method) {
  for (std::string_view name : kMethodNames)
    if (method == name) return true;
  for (std::string_view prefix : kMethodPrefixes)
    if (method.substr(0, prefix.size()) == prefix) return true;
  return false;
}

// Null means the header is absent. A header without values gives a pointer to an empty list, so
// callers test empty() before front().
const ValueList* HeaderValues(const StringListMap& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

// Whether no rule placed the record: it carries the default application.
struct AppPlacement {
  bool unidentified;

  // Decided once, at construction: a later change of IdentifiedApp does not alter it.
  explicit AppPlacement(const NormalizedMsgInfo& rec)
      : unidentified(rec.IdentifiedApp == GlobalConfigForThread().DefaultAppName) {}

  // Moves an unplaced record to the tenant's MCP group when the policy has
  // that application.
  void Place(NormalizedMsgInfo& rec) const {
    if (!unidentified) return;
    // Tenant "acme" gives "acme_default_mcp_server_group". If the policy lacks that application,
    // the record keeps the default one and is still marked as MCP by the caller.
    std::string group = Env.TenantId + std::string(kGroupSuffix);
    if (PolicyAppSetContains(group)) rec.IdentifiedApp = std::move(group);
  }
};

void MarkMCP(NormalizedMsgInfo& rec) {
  rec.IsMCPApp = true;
  rec.HTTPReq.ContentType = ContentIdentifierType::ContentMCP;
  NormalizeUpdateMetaData(rec, "mcp_detected", "true");
}

void NoteMethod(NormalizedMsgInfo& rec, const std::string& method) {
  if (method.empty()) return;
  NormalizeUpdateMetaData(rec, "mcp_method", method);
  storeMCPEntityMetaData(rec, method);
}

void NoteIfSet(NormalizedMsgInfo& rec, std::string_view key, std::string_view value) {
  if (!value.empty()) NormalizeUpdateMetaData(rec, key, value);
}

}  // namespace

// Checks neither the JSON-RPC version nor the method name: processMCPDefaultApp calls it only
// after a session header has settled that the record is MCP.
std::string extractMCPMethodFromBody(const NormalizedMsgInfo& rec) {
  if (!rec.ValidHTTPReq || rec.HTTPReq.BodyLength == 0) return {};
  return JsonGet(rec.HTTPReq.Body, "method").Text();
}

bool isMCPRequest(const NormalizedMsgInfo& rec, std::string& method) {
  const auto& req = rec.HTTPReq;
  if (!rec.ValidHTTPReq || req.BodyLength == 0 || req.ContentType != ContentIdentifierType::ContentJSON) return false;
  const JsonResult version = JsonGet(req.Body, "jsonrpc");
  // The raw text is compared with its quotes, so the number 2.0 does not pass for the string
  // "2.0".
  if (version.kind() != JsonKind::kString || version.raw() != "\"2.0\"") return false;
  std::string m = JsonGet(req.Body, "method").Text();
  if (m.empty() || !IsMCPMethod(m)) return false;
  // Written only on success; a rejected request leaves the caller's `method` untouched.
  method = std::move(m);
  return true;
}

void storeMCPEntityMetaData(NormalizedMsgInfo& rec, std::string_view method) {
  std::string_view path, key;
  if (method == "tools/call") {
    path = "params.name", key = "mcp_tool_name";
  } else if (method == "prompts/get") {
    path = "params.name", key = "mcp_prompt_name";
  } else if (method == "resources/read" || method == "resources/subscribe") {
    path = "params.uri", key = "mcp_resource_uri";
  } else {
    // Other methods get no entity note; their name alone is recorded, by NoteMethod.
    return;
  }
  NoteIfSet(rec, key, JsonGet(rec.HTTPReq.Body, path).Text());
}

// Handles an event stream and plain JSON alike. Each "data: " line is tried in turn and the first
// one naming a server wins, so events ahead of the initialize result do no harm; failing that, the
// body is read as one JSON document.
std::string extractMCPServerID(std::string_view body) {
  constexpr std::string_view kData = "data: ";
  constexpr std::string_view kPath = "result.serverInfo.name";
  for (size_t at = body.find(kData); at != std::string_view::npos; at = body.find(kData, at + kData.size())) {
    std::string_view line = body.substr(at + kData.size());
    line = line.substr(0, line.find('\n'));
    // Lines may end in "\r\n"; the cut at '\n' leaves the '\r' behind.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string name = JsonGet(line, kPath).Text();
    if (!name.empty()) return name;
  }
  return JsonGet(body, kPath).Text();
}

std::string buildMCPLogicalUri(std::string_view server_id, std::string_view server_hostname,
                               std::string_view method, std::string_view tool_name,
                               std::string_view resource_uri, std::string_view prompt_name) {
  // Only the server part is lowered, so its spelling does not split one server into several URIs;
  // tool, prompt and resource names keep their case. Server "Files" with tool "readAll" gives
  // "/mcp/files::tools::readAll".
  std::string name = settings::ToLower(server_id);
  if (name.empty()) name = settings::ToLower(server_hostname);
  if (name.empty()) return {};
  std::string uri = "/mcp/" + name;
  if (method.empty()) return uri;
  if (method == "tools/call") {
    return tool_name.empty() ? uri + "::tools/call" : uri + "::tools::" + std::string(tool_name);
  }
  if (method == "prompts/get") {
    return prompt_name.empty() ? uri + "::prompts/get" : uri + "::prompts::" + std::string(prompt_name);
  }
  if (method == "resources/read") {
    const size_t slash = resource_uri.rfind('/');
    std::string_view last = slash == std::string_view::npos ? resource_uri : resource_uri.substr(slash + 1);
    return last.empty() ? uri + "::resources/read" : uri + "::resources::" + std::string(last);
  }
  return uri + "::" + std::string(method);
}

bool processMCPDefaultApp(NormalizedMsgInfo& rec) {
  // A request that carries the session header.
  if (const auto* sid = rec.ValidHTTPReq ? HeaderValues(rec.HTTPReq.CannonicalHeaders, kSessionHeader) : nullptr) {
    AppPlacement(rec).Place(rec);
    MarkMCP(rec);
    NoteMethod(rec, extractMCPMethodFromBody(rec));
    // A session ID that is empty or not cached costs only the server notes; the record is already
    // marked.
    if (!sid->empty()) {
      if (auto entry = MCPSessions().Lookup(sid->front())) {
        NoteIfSet(rec, "mcp_server_id", entry->serverID);
        NoteIfSet(rec, "mcp_server_hostname", entry->hostname);
      }
    }
    LTrace(&rec, "MCP detected via request session header, app:", rec.IdentifiedApp);
    return true;
  }

  // A response that carries it: the server's answer, which may name it.
  if (const auto* sid = rec.ValidHTTPResp ? HeaderValues(rec.HTTPResp.CannonicalHeaders, kSessionHeader) : nullptr) {
    AppPlacement(rec).Place(rec);
    MarkMCP(rec);
    if (rec.ValidHTTPReq) NoteMethod(rec, extractMCPMethodFromBody(rec));
    if (!sid->empty()) {
      const std::string server = extractMCPServerID(rec.HTTPResp.Body);
      std::string host;
      if (const auto* h = HeaderValues(rec.HTTPReq.CannonicalHeaders, kHostHeader); h && !h->empty()) host = h->front();
      // Looked up before any Store below, so `cached` is what earlier responses left. A server
      // name in this response replaces the entry; without one, the cached name is noted and the
      // entry stays as it was.
      auto cached = MCPSessions().Lookup(sid->front());
      std::string noted;
      if (!server.empty()) {
        MCPSessions().Store(sid->front(), {server, host});
        noted = server;
      } else if (cached) {
        noted = cached->serverID;
      } else {
        // Keeps the host even with no server name, so later requests of the session can still note
        // it.
        MCPSessions().Store(sid->front(), {std::string(), host});
      }
      NoteIfSet(rec, "mcp_server_id", noted);
      NoteIfSet(rec, "mcp_server_hostname", host);
      LTrace(&rec, "MCP session cached: sid=", *sid, "serverID=", noted);
    }
    LTrace(&rec, "MCP initialize response detected via response session header, app:", rec.IdentifiedApp);
    return true;
  }

  // No session header: only an unplaced JSON-RPC request of a known method.
  const AppPlacement placement(rec);
  std::string method;
  // A record that a rule already placed is not claimed on its body alone; the session header
  // branches above mark it wherever it was placed.
  if (!placement.unidentified || !isMCPRequest(rec, method)) return false;
  placement.Place(rec);
  MarkMCP(rec);
  NoteMethod(rec, method);
  LTrace(&rec, "MCP detected via body, app:", rec.IdentifiedApp, "method:", method);
  return true;
}

std::optional<mcpSessionEntry> MCPSessionCache::Lookup(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(session_id);
  if (it == index_.end()) return std::nullopt;
  // Moves the entry to the front, as most recently used. Splicing relinks the list node without
  // invalidating the iterator held in index_.
  order_.splice(order_.begin(), order_, it->second);
  // Returns a copy, so the caller can use it after the lock is released, even if the entry is then
  // evicted.
  return it->second->second;
}

void MCPSessionCache::Store(std::string_view session_id, mcpSessionEntry entry) {
  std::lock_guard lock(mu_);
  // A known session is replaced whole, host included, and evicts nothing.
  if (auto it = index_.find(session_id); it != index_.end()) {
    it->second->second = std::move(entry);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= kCapacity) {
    // The index entry goes first, because its key is read from the list node that pop_back
    // destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(std::string(session_id), std::move(entry));
  // The node must be in the list before this, since the index stores its iterator.
  index_.emplace(order_.front().first, order_.begin());
}

size_t MCPSessionCache::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void MCPSessionCache::Clear() {
  std::lock_guard lock(mu_);
  index_.clear();
  order_.clear();
}

MCPSessionCache& MCPSessions() {
  // One instance for the whole process, built on first use; C++ makes that initialisation
  // thread-safe.
  static MCPSessionCache cache;
  return cache;
}

}  // namespace dorrik
