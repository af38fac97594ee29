// The Core Rule Set regression runner: reads the rule set's YAML test
// corpus (one file per rule, each test a list of stages), turns every stage
// into the HTTP exchange the rule set's own test client and echo backend
// would produce, runs it through one engine instance and compares the ids
// of the rules that logged with the stage's expect_ids and no_expect_ids.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwin {
class WAF;
}

namespace dorrik::crsregression {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the client sends it.
struct Request {
  std::string method = "GET";
  std::string uri = "/";
  std::string version = "HTTP/1.1";
  Headers headers;
  std::string body;
  std::string dest_addr = "127.0.0.1";
  int port = 80;
};

// The backend's answer.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

struct Stage {
  std::string file;  // relative to the corpus directory
  std::string test;  // "<rule_id>-<test_id>", with "/<n>" for the n-th stage of several
  Request request;
  std::vector<int> expect_ids, no_expect_ids;
  bool checks_ids = false;  // only stages that name ids are counted
  std::string error;        // the stage could not be built
};

// Every stage of one corpus file, in order. A file that cannot be read or
// parsed gives no stages and `error`.
std::vector<Stage> ReadCorpusFile(const std::string& path, const std::string& name, std::string* error);

// A raw HTTP/1 request (request line, header lines, blank line, body);
// a chunked body is decoded and a Content-Length body is cut to its length,
// as a server would hand them on.
bool ParseRawRequest(std::string_view raw, Request* out, std::string* error);

// The echo backend: "/reflect" answers with the status, headers and body
// named in the request's JSON body; anything else with an empty 200.
Response BackendResponse(const Request& request);

struct Outcome {
  bool pass = false;
  std::vector<int> got;  // ids of the rules that logged, sorted, unique
  std::vector<int> missing, unexpected;
  // Every matched rule with its message, data and matched values, one
  // line each, escaped: what a before/after comparison of an engine
  // change diffs. Filled only when RunStage is asked for it.
  std::string detail;
};

// Runs one stage through every phase on a transaction of `waf`.
Outcome RunStage(brackwin::WAF& waf, const Stage& stage, int client_port, bool with_detail = false);

// The engine loaded with `setup`, then crs-setup.conf.example (beside
// `setup`, else beside `rules_dir`), then rules_dir/*.conf in name order.
std::shared_ptr<brackwin::WAF> LoadEngine(const std::string& rules_dir, const std::string& setup,
                                          std::string* error, size_t* files_loaded);

}  // namespace dorrik::crsregression
