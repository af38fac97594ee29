/*
 * Checks MCP handling from the pure helpers up to whole records. Two tables feed the URI builder
 * and the server-name reader directly; the fixture then loads a policy from a temporary directory,
 * builds records in memory, runs `processMCPDefaultApp` on them and reads the outcome back from
 * the record and its session metadata. Policy, tenant id and session cache are process-wide, so
 * the fixture resets them around each test. The cache's size bound is tried on a local instance,
 * which leaves the shared one untouched.
 */
#include "record/mcp/mcp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/global_config.h"
#include "core/policy/policy.h"
#include "core/settings/env.h"

namespace dorrik {
namespace {

namespace fs = std::filesystem;

TEST(MCPLogicalUriTest, Table) {
  struct Case {
    const char *id, *host, *method, *tool, *resource, *prompt, *want;
  };
  const std::vector<Case> cases = {
      {"Files", "h", "tools/call", "search", "", "", "/mcp/files::tools::search"},
      {"", "MCP.Example.COM", "tools/call", "Search", "", "", "/mcp/mcp.example.com::tools::Search"},
      {"", "", "tools/call", "search", "", "", ""},
      {"Files", "", "", "", "", "", "/mcp/files"},
      {"Files", "", "tools/call", "", "", "", "/mcp/files::tools/call"},
      {"Files", "", "prompts/get", "", "", "Greet", "/mcp/files::prompts::Greet"},
      {"Files", "", "prompts/get", "", "", "", "/mcp/files::prompts/get"},
      {"Files", "", "resources/read", "", "file:///docs/Readme.md", "", "/mcp/files::resources::Readme.md"},
      {"Files", "", "resources/read", "", "plain", "", "/mcp/files::resources::plain"},
      {"Files", "", "resources/read", "", "file:///docs/", "", "/mcp/files::resources/read"},
      {"Files", "", "resources/read", "", "", "", "/mcp/files::resources/read"},
      {"Files", "", "resources/subscribe", "", "file:///a", "", "/mcp/files::resources/subscribe"},
      {"Files", "", "tools/list", "x", "", "", "/mcp/files::tools/list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildMCPLogicalUri(c.id, c.host, c.method, c.tool, c.resource, c.prompt), c.want)
        << c.id << "|" << c.host << "|" << c.method;
  }
}

// Covers a plain JSON body, event lines ending in CRLF or LF, and a last line without any line
// end. In the "Second" row the first event has no name and the next has no data, so the search
// must carry on past both. An empty name counts the same as none.
TEST(MCPServerIdTest, EventLinesThenWholeBody) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"Files","version":"1"}}})", "Files"},
      {"event: message\r\ndata: {\"result\":{\"serverInfo\":{\"name\":\"Streamed\"}}}\r\n\r\n", "Streamed"},
      {"data: {\"result\":{}}\ndata: \ndata: {\"result\":{\"serverInfo\":{\"name\":\"Second\"}}}", "Second"},
      {"data: {\"result\":{\"serverInfo\":{\"name\":\"Last\"}}}", "Last"},
      {"data: not json\n", ""},
      {R"({"result":{"serverInfo":{"name":""}}})", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractMCPServerID(c.body), c.want) << c.body;
}

class MCPRecognitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPolicyLoaderForTest();
    InitGlobalConfig();
    // The expected group name begins with this tenant id: "acme" goes with
    // "acme_default_mcp_server_group" in the rows below, so the two must change together.
    Env.TenantId = "acme";
    // Session ids such as "S" recur across tests; an entry left behind would supply a server name
    // that the current test never sent.
    MCPSessions().Clear();
    // The process id keeps test processes that run side by side out of each other's directory.
    // Tests within one process share the path, which `TearDown` removes each time.
    dir_ = fs::temp_directory_path() / ("mcp_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ResetPolicyLoaderForTest();
    Env.TenantId.clear();
    MCPSessions().Clear();
    fs::remove_all(dir_);
  }

  // Loads a policy whose application list holds `apps`.
  void LoadApps(const std::string& apps) {
    // The stream is a temporary that dies at the end of this statement, so the file is flushed and
    // closed before the directory is parsed. `apps` is pasted in as raw JSON: callers bring the
    // quotes and commas themselves.
    std::ofstream(dir_ / "policy.json") << R"({"version":1,"applications":[)" << apps
                                         << R"(],"global":{"version":1},"app_domain_config":{}})";
    // ASSERT_TRUE returns from the enclosing function, so this helper has to stay void. It ends
    // the helper alone, not the test that called it.
    ASSERT_TRUE(ParseSystemPolicy(dir_.string(), true));
  }

  // Builds a POST record with a JSON body and no response; tests that need an answer fill in
  // `HTTPResp` and set `ValidHTTPResp` themselves.
  static NormalizedMsgPtr Request(std::string app, std::string body, const char* session = nullptr) {
    auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
    r->ValidHTTPReq = true;
    r->IdentifiedApp = std::move(app);
    r->HTTPReq.Method = "POST";
    r->HTTPReq.ContentType = ContentIdentifierType::ContentJSON;
    // Must come before the move below, after which the size of `body` is unspecified.
    r->HTTPReq.BodyLength = static_cast<int64_t>(body.size());
    r->HTTPReq.Body = std::move(body);
    r->HTTPReq.CannonicalHeaders["Host"] = {"mcp.local"};
    // A null `session` leaves the header out altogether, which is a different case from sending it
    // empty.
    if (session) r->HTTPReq.CannonicalHeaders["Mcp-Session-Id"] = {session};
    return r;
  }

  static std::string Meta(const NormalizedMsgInfo& r, const std::string& key) {
    const auto& m = r.ValidHTTPReq ? r.HTTPReq.SessionMetaData : r.HTTPResp.SessionMetaData;
    auto it = m.find(key);
    if (it == m.end()) return "<none>";
    std::string out;
    for (const auto& v : it->second) out += (out.empty() ? "" : ",") + v;
    return out;
  }

  fs::path dir_;
};

// Two routes lead to recognition. With the session header, a record qualifies whatever its app and
// body, even "not json". Without it, the app must still be "Unknown" and the body must be an MCP
// request, so the same call on "shop" is left alone. Moving to the group is a separate question:
// it needs an unplaced app and the group in the policy, and a record that fails this is still
// marked.
TEST_F(MCPRecognitionTest, BodyAndHeaderRules) {
  const char* group = "\"acme_default_mcp_server_group\"";
  struct Case {
    const char* name;
    bool group_in_policy;
    std::string app;
    std::string body;
    const char* session;
    bool recognised;
    std::string want_app;
    std::string method, tool;  // "<none>" when not noted
  };
  const std::string call = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"search"}})";
  const std::vector<Case> cases = {
      {"header on a placed app keeps it", true, "shop", call, "S1", true, "shop", "tools/call", "search"},
      {"header on the default app moves it", true, "Unknown", call, "S1", true, "acme_default_mcp_server_group",
       "tools/call", "search"},
      {"header without a group in the policy", false, "Unknown", call, "S1", true, "Unknown", "tools/call",
       "search"},
      {"header with any body", true, "shop", "not json", "S1", true, "shop", "<none>", "<none>"},
      {"body moves an unplaced call", true, "Unknown", call, nullptr, true, "acme_default_mcp_server_group",
       "tools/call", "search"},
      {"body without the group stays", false, "Unknown", call, nullptr, true, "Unknown", "tools/call", "search"},
      {"body on a placed app is no MCP", true, "shop", call, nullptr, false, "shop", "<none>", "<none>"},
      {"prefix qualifies", true, "Unknown", R"({"jsonrpc":"2.0","method":"tools/frobnicate"})", nullptr, true,
       "acme_default_mcp_server_group", "tools/frobnicate", "<none>"},
      {"unknown method", true, "Unknown", R"({"jsonrpc":"2.0","method":"math/add"})", nullptr, false, "Unknown",
       "<none>", "<none>"},
      {"jsonrpc as a number", true, "Unknown", R"({"jsonrpc":2.0,"method":"ping"})", nullptr, false, "Unknown",
       "<none>", "<none>"},
      {"empty method", true, "Unknown", R"({"jsonrpc":"2.0","method":""})", nullptr, false, "Unknown", "<none>",
       "<none>"},
      {"prompt", true, "Unknown", R"({"jsonrpc":"2.0","method":"prompts/get","params":{"name":"greet"}})", nullptr,
       true, "acme_default_mcp_server_group", "prompts/get", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reloaded for each row because the rows differ in whether the policy lists the group.
    LoadApps(c.group_in_policy ? std::string("\"shop\",") + group : std::string("\"shop\""));
    auto r = Request(c.app, c.body, c.session);
    EXPECT_EQ(processMCPDefaultApp(*r), c.recognised);
    EXPECT_EQ(r->IsMCPApp, c.recognised);
    EXPECT_EQ(r->IdentifiedApp, c.want_app);
    EXPECT_EQ(Meta(*r, "mcp_detected"), c.recognised ? "true" : "<none>");
    EXPECT_EQ(r->HTTPReq.ContentType,
              c.recognised ? ContentIdentifierType::ContentMCP : ContentIdentifierType::ContentJSON);
    EXPECT_EQ(Meta(*r, "mcp_method"), c.method);
    EXPECT_EQ(Meta(*r, "mcp_tool_name"), c.tool);
  }
  // Only JSON bodies are read without the header.
  auto form = Request("Unknown", R"({"jsonrpc":"2.0","method":"ping"})");
  form->HTTPReq.ContentType = ContentIdentifierType::ContentForm;
  EXPECT_FALSE(processMCPDefaultApp(*form));
}

// These bodies lack "jsonrpc", so they would not pass as MCP requests by themselves; the session
// header gets the records in, and the entity is read all the same. An empty tool name must leave
// no key rather than an empty value.
TEST_F(MCPRecognitionTest, Entities) {
  LoadApps("\"shop\"");
  auto prompt = Request("shop", R"({"method":"prompts/get","params":{"name":"greet"}})", "S");
  processMCPDefaultApp(*prompt);
  EXPECT_EQ(Meta(*prompt, "mcp_prompt_name"), "greet");
  auto resource = Request("shop", R"({"method":"resources/subscribe","params":{"uri":"file:///a/b"}})", "S");
  processMCPDefaultApp(*resource);
  EXPECT_EQ(Meta(*resource, "mcp_resource_uri"), "file:///a/b");
  auto empty_tool = Request("shop", R"({"method":"tools/call","params":{"name":""}})", "S");
  processMCPDefaultApp(*empty_tool);
  EXPECT_EQ(Meta(*empty_tool, "mcp_tool_name"), "<none>");
}

// The steps share one cache and depend on their order: "S" is learned from the first exchange and
// used by the next two records, while "T" and "U" start as new sessions.
TEST_F(MCPRecognitionTest, SessionLearnsTheServerFromItsAnswer) {
  LoadApps("\"shop\"");
  // The initialize exchange: the response alone carries the session id.
  auto init = Request("shop", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  init->ValidHTTPResp = true;
  init->HTTPResp.Body = "event: message\ndata: {\"result\":{\"serverInfo\":{\"name\":\"Files\"}}}\n\n";
  init->HTTPResp.CannonicalHeaders["Mcp-Session-Id"] = {"S"};
  EXPECT_TRUE(processMCPDefaultApp(*init));
  EXPECT_EQ(Meta(*init, "mcp_method"), "initialize");
  EXPECT_EQ(Meta(*init, "mcp_server_id"), "Files");
  EXPECT_EQ(Meta(*init, "mcp_server_hostname"), "mcp.local");

  auto next = Request("shop", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"search"}})", "S");
  // Differs from the host of the initialize call, so the expectation below can tell the cached
  // host from this request's own.
  next->HTTPReq.CannonicalHeaders["Host"] = {"other.host"};
  EXPECT_TRUE(processMCPDefaultApp(*next));
  EXPECT_EQ(Meta(*next, "mcp_server_id"), "Files");
  EXPECT_EQ(Meta(*next, "mcp_server_hostname"), "mcp.local");  // the host of the initialize call

  // An answer without a name keeps the cached name and notes its own host.
  auto later = Request("shop", R"({"method":"ping"})");
  later->HTTPReq.CannonicalHeaders["Host"] = {"h2"};
  later->ValidHTTPResp = true;
  later->HTTPResp.Body = R"({"result":{}})";
  later->HTTPResp.CannonicalHeaders["Mcp-Session-Id"] = {"S"};
  processMCPDefaultApp(*later);
  EXPECT_EQ(Meta(*later, "mcp_server_id"), "Files");
  EXPECT_EQ(Meta(*later, "mcp_server_hostname"), "h2");
  EXPECT_EQ(MCPSessions().Lookup("S")->hostname, "mcp.local");  // not replaced

  // A first answer without a name stores the host alone.
  auto anon = Request("shop", "{}");
  anon->ValidHTTPResp = true;
  anon->HTTPResp.CannonicalHeaders["Mcp-Session-Id"] = {"T"};
  processMCPDefaultApp(*anon);
  // Fatal on failure, since the lines below dereference the optional.
  ASSERT_TRUE(MCPSessions().Lookup("T"));
  EXPECT_EQ(MCPSessions().Lookup("T")->serverID, "");
  EXPECT_EQ(MCPSessions().Lookup("T")->hostname, "mcp.local");
  EXPECT_EQ(Meta(*anon, "mcp_server_id"), "<none>");

  // A response-only record notes in the response's metadata.
  auto resp_only = NewNormalizedMsgInfo(PSrcInfo_PSourceType::RESPONSE_LOG);
  resp_only->ValidHTTPResp = true;
  resp_only->HTTPResp.Body = R"({"result":{"serverInfo":{"name":"Solo"}}})";
  resp_only->HTTPResp.CannonicalHeaders["Mcp-Session-Id"] = {"U"};
  EXPECT_TRUE(processMCPDefaultApp(*resp_only));
  EXPECT_EQ(Meta(*resp_only, "mcp_server_id"), "Solo");
  // Without a request there is no Host header to note.
  EXPECT_EQ(Meta(*resp_only, "mcp_server_hostname"), "<none>");
}

// Fills the cache to its limit, so that one more new id must push an entry out. A lookup has to
// count as use: had "s0" not been looked up, it would be the oldest entry and would go in place of
// "s1".
TEST(MCPSessionCacheTest, BoundedLeastRecentlyUsedFirst) {
  MCPSessionCache cache;
  for (size_t i = 0; i < MCPSessionCache::kCapacity; ++i) cache.Store("s" + std::to_string(i), {"id", "h"});
  EXPECT_TRUE(cache.Lookup("s0"));  // s0 is now the most recent; s1 the oldest
  cache.Store("new", {"n", ""});
  EXPECT_EQ(cache.Size(), MCPSessionCache::kCapacity);
  EXPECT_TRUE(cache.Lookup("s0"));
  EXPECT_FALSE(cache.Lookup("s1"));
  // Storing a known id replaces its entry, so the size stays at capacity and no other session is
  // dropped.
  cache.Store("s0", {"replaced", "x"});
  EXPECT_EQ(cache.Lookup("s0")->serverID, "replaced");
  EXPECT_EQ(cache.Size(), MCPSessionCache::kCapacity);
}

}  // namespace
}  // namespace dorrik
