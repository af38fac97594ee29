// Model-context-protocol (MCP) traffic: JSON-RPC 2.0 calls between AI
// agents and tool servers over HTTP, with the session header
// "Mcp-Session-Id" and server-sent event lines for streamed answers.
//
// `processMCPDefaultApp` runs at the end of the late normalization of every
// record. A recognised record is marked (`IsMCPApp`, request content type
// MCP), moved to the tenant's default MCP server group when no rule placed
// it and the policy has that group, and its MCP facts are noted in the
// session metadata ("mcp_detected", "mcp_method", "mcp_tool_name",
// "mcp_prompt_name", "mcp_resource_uri", "mcp_server_id",
// "mcp_server_hostname"). The server's name and host, learned from its
// answer to "initialize", are kept per session id in a bounded process-wide
// cache, so that later calls of the session carry them too. The upload
// names the call with `buildMCPLogicalUri`.
//
// Thread-safe: the functions touch only the record they are given; the
// session cache has its own lock.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "record/normalized_msg_info.h"

namespace dorrik {

// Recognises and marks MCP traffic; true when the record was recognised.
bool processMCPDefaultApp(NormalizedMsgInfo& rec);

// Whether the request body is an MCP request: a JSON request whose
// "jsonrpc" is the string "2.0" and whose "method" is a known MCP method or
// starts with a known MCP prefix. The method is stored in `method` when it
// is.
bool isMCPRequest(const NormalizedMsgInfo& rec, std::string& method);

// The text of the request body's top-level "method"; empty without a
// request body.
std::string extractMCPMethodFromBody(const NormalizedMsgInfo& rec);

// Notes the tool ("tools/call"), prompt ("prompts/get") or resource
// ("resources/read", "resources/subscribe") that the request calls.
void storeMCPEntityMetaData(NormalizedMsgInfo& rec, std::string_view method);

// The server's name ("result.serverInfo.name") in an answer to
// "initialize": from the first "data: " event line that has it, else from
// the whole body. Empty when there is none.
std::string extractMCPServerID(std::string_view body);

// The logical URI of an MCP call, "/mcp/" and the server's name (its id,
// else its host, lower-cased) followed by the operation; empty without a
// name.
std::string buildMCPLogicalUri(std::string_view server_id, std::string_view server_hostname,
                               std::string_view method, std::string_view tool_name,
                               std::string_view resource_uri, std::string_view prompt_name);

// What the session cache keeps of an MCP session.
struct mcpSessionEntry {
  std::string serverID;
  std::string hostname;
};

// The process-wide session cache: session id -> entry, at most `kCapacity`
// sessions, the least recently used dropped first (the ids come from a
// client header, so the cache must not grow with them).
class MCPSessionCache {
 public:
  static constexpr size_t kCapacity = 10000;

  std::optional<mcpSessionEntry> Lookup(std::string_view session_id);
  // Replaces any entry of the session.
  void Store(std::string_view session_id, mcpSessionEntry entry);
  size_t Size() const;
  void Clear();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Order = std::list<std::pair<std::string, mcpSessionEntry>>;  // most recent first

  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Order::iterator, Hash, std::equal_to<>> index_;
};

MCPSessionCache& MCPSessions();

}  // namespace dorrik
