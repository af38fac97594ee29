/*
 * Turns corpus YAML into requests, plays each one through an engine transaction and judges the
 * rule ids that were logged. ReadCorpusFile makes a Stage of each stage entry, taking its Request
 * from separate YAML fields or, through ParseRawRequest, from one base64 text. RunStage feeds that
 * Request to a new transaction phase by phase, gets the reply from BackendResponse and compares
 * ids. LoadEngine supplies the engine that RunStage needs. The functions keep no mutable state
 * between calls, so concurrent RunStage calls share only the engine and whatever the caller passes
 * to them.
 */
#include "tests/crs/regression.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <filesystem>
#include <set>

#include "brackwin/waf.h"
#include "core/json/base64.h"

namespace dorrik::crsregression {
namespace {

namespace fs = std::filesystem;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return IEquals(kv.first, name); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// HTTP/1.x delimits a body by Content-Length or chunking only.
bool BodyNeedsLength(std::string_view version) { return version.rfind("HTTP/1.", 0) == 0; }

// A missing node, a null and a map all give an empty string, so callers that must tell absent from
// empty test the node itself. A list of "a" and "b" gives "a\r\nb", with no break after the last
// line.
std::string Scalar(const YAML::Node& n) {
  if (!n || n.IsNull()) return {};
  if (n.IsScalar()) return n.Scalar();
  if (n.IsSequence()) {
    // Old corpora wrote a body as a list of lines.
    std::string out;
    for (size_t i = 0; i < n.size(); ++i) {
      if (i) out += "\r\n";
      out += Scalar(n[i]);
    }
    return out;
  }
  return {};
}

// Takes a list or a single value; an entry that does not start with a number is skipped without an
// error.
std::vector<int> Ids(const YAML::Node& n) {
  std::vector<int> ids;
  if (!n) return ids;
  auto add = [&](const YAML::Node& v) {
    int id = 0;
    const std::string s = Scalar(v);
    if (std::from_chars(s.data(), s.data() + s.size(), id).ec == std::errc()) ids.push_back(id);
  };
  if (n.IsSequence()) {
    for (const auto& v : n) add(v);
  } else if (n.IsScalar()) {
    add(n);
  }
  return ids;
}

// The request the test client sends for a stage's input.
bool BuildRequest(const YAML::Node& in, Request* req, std::string* error) {
  // A non-empty encoded_request replaces all the separate fields except dest_addr and port, which
  // are applied to both forms at the end.
  if (const std::string enc = Scalar(in["encoded_request"]); !enc.empty()) {
    std::string raw, why;
    if (!dorrik::DecodeBase64Bounded(enc, enc.size(), raw, &why)) {
      *error = "encoded_request is not base64: " + why;
      return false;
    }
    if (!ParseRawRequest(raw, req, error)) return false;
  } else {
    // A key that is present overrides the default even when its value is empty; an absent one
    // leaves the default, such as GET for the method.
    if (in["method"]) req->method = Scalar(in["method"]);
    if (in["uri"]) req->uri = Scalar(in["uri"]);
    if (in["version"]) req->version = Scalar(in["version"]);
    if (const YAML::Node h = in["headers"]; h && h.IsMap()) {
      for (const auto& kv : h) req->headers.emplace_back(Scalar(kv.first), Scalar(kv.second));
    }
    req->body = Scalar(in["data"]);
    bool autocomplete = true;
    if (in["autocomplete_headers"]) autocomplete = in["autocomplete_headers"].as<bool>(true);
    if (autocomplete) {
      if (!HasHeader(req->headers, "Connection")) req->headers.emplace_back("Connection", "close");
      // This has to come before the body check below, which would otherwise drop the body of an
      // ordinary stage that gives data but no length.
      if (!req->body.empty() && !HasHeader(req->headers, "Content-Length")) {
        req->headers.emplace_back("Content-Length", std::to_string(req->body.size()));
      }
    }
    // A request line without a version is read as HTTP/0.9.
    if (req->version.empty()) req->version = "HTTP/0.9";
    // An HTTP/1 server reads no body that neither a length nor chunking
    // announces.
    bool chunked = false;
    for (const auto& [k, v] : req->headers) {
      if (IEquals(k, "Transfer-Encoding") && v.find("chunked") != std::string::npos) chunked = true;
    }
    // With autocomplete_headers false, data "a=1" and no length header, an HTTP/1.1 request loses
    // its body, while an HTTP/2 or HTTP/0.9 request keeps it.
    if (BodyNeedsLength(req->version) && !chunked && !HasHeader(req->headers, "Content-Length")) req->body.clear();
  }
  if (in["dest_addr"]) req->dest_addr = Scalar(in["dest_addr"]);
  if (in["port"]) {
    const std::string p = Scalar(in["port"]);
    // A value that is not a number leaves the default port 80 in place.
    std::from_chars(p.data(), p.data() + p.size(), req->port);
  }
  return true;
}

// Guesses a type from the content: HTML tags first, then an XML prologue, then a scan for binary
// bytes. Leading blanks are skipped for the first two tests only.
std::string SniffContentType(std::string_view body) {
  std::string_view s = body;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  static constexpr std::string_view kHtml[] = {"<!doctype html", "<html", "<head", "<script", "<iframe",
                                               "<h1",            "<div",  "<font", "<table",  "<a",
                                               "<style",         "<title", "<b",   "<body",   "<br",
                                               "<p",             "<!--"};
  for (std::string_view tag : kHtml) {
    // The tag must be followed by a space or ">", so "<b>" counts as HTML and "<bold>" does not.
    // The strict size comparison keeps s[tag.size()] in range.
    if (s.size() > tag.size() && IEquals(s.substr(0, tag.size()), tag) &&
        (s[tag.size()] == ' ' || s[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (s.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // The bytes must be unsigned here: as signed values, those from 0x80 up would be below 0x20 and
  // make UTF-8 text look binary.
  for (unsigned char c : body) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

std::vector<Stage> ReadCorpusFile(const std::string& path, const std::string& name, std::string* error) {
  std::vector<Stage> out;
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(path);
  } catch (const std::exception& e) {
    *error = e.what();
    return out;
  }
  const std::string rule_id = Scalar(doc["rule_id"]);
  const YAML::Node tests = doc["tests"];
  if (!tests || !tests.IsSequence()) {
    *error = "no tests";
    return out;
  }
  int test_index = 0;
  for (const auto& t : tests) {
    ++test_index;
    std::string test_id = Scalar(t["test_id"]);
    // A test without an id is named by its position in the file, counted from 1.
    if (test_id.empty()) test_id = std::to_string(test_index);
    const YAML::Node stages = t["stages"];
    if (!stages || !stages.IsSequence()) continue;
    for (size_t i = 0; i < stages.size(); ++i) {
      // Older corpora wrap each stage in a "stage" key.
      YAML::Node st = stages[i];
      if (st["stage"]) st = st["stage"];
      Stage s;
      s.file = name;
      s.test = rule_id + "-" + test_id;
      // The second of two stages of test 3 for rule 942100 is named "942100-3/2"; a lone stage has
      // no suffix.
      if (stages.size() > 1) s.test += "/" + std::to_string(i + 1);
      const YAML::Node log = st["output"]["log"];
      if (log) {
        s.expect_ids = Ids(log["expect_ids"]);
        s.no_expect_ids = Ids(log["no_expect_ids"]);
      }
      s.checks_ids = !s.expect_ids.empty() || !s.no_expect_ids.empty();
      // A stage that cannot be built is still added, with its error set, so the caller can count
      // it as failed and the file's other stages are kept. The return value can be ignored because
      // a false result comes with the error filled in.
      try {
        BuildRequest(st["input"], &s.request, &s.error);
      } catch (const std::exception& e) {
        s.error = e.what();
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

bool ParseRawRequest(std::string_view raw, Request* out, std::string* error) {
  // Takes the next line off raw, without its line break, and returns false only when nothing is
  // left. Because raw itself advances, it stands at the first body byte once the header loop has
  // consumed the blank line.
  auto line = [&raw](std::string_view* l) {
    if (raw.empty()) return false;
    const size_t nl = raw.find('\n');
    *l = raw.substr(0, nl);
    raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
    if (!l->empty() && l->back() == '\r') l->remove_suffix(1);
    return true;
  };
  std::string_view l;
  if (!line(&l) || l.empty()) {
    *error = "encoded request without a request line";
    return false;
  }
  // Splitting at the first and the last space keeps spaces inside the URI: "GET /a b HTTP/1.1"
  // gives "/a b". With one space both positions are equal and the line has no version.
  const size_t sp1 = l.find(' ');
  const size_t sp2 = l.rfind(' ');
  if (sp1 == std::string_view::npos) {
    *error = "malformed request line";
    return false;
  }
  out->method.assign(l.substr(0, sp1));
  if (sp2 > sp1) {
    out->uri.assign(l.substr(sp1 + 1, sp2 - sp1 - 1));
    out->version.assign(l.substr(sp2 + 1));
  } else {
    out->uri.assign(l.substr(sp1 + 1));
    out->version = "HTTP/0.9";
  }
  out->headers.clear();
  while (line(&l) && !l.empty()) {
    const size_t colon = l.find(':');
    // A line without a colon is skipped, and the headers after it are still read.
    if (colon == std::string_view::npos) continue;
    out->headers.emplace_back(std::string(Trim(l.substr(0, colon))), std::string(Trim(l.substr(colon + 1))));
  }
  bool chunked = false;
  int64_t length = -1;
  for (const auto& [k, v] : out->headers) {
    if (IEquals(k, "Transfer-Encoding") && v.find("chunked") != std::string::npos) chunked = true;
    if (IEquals(k, "Content-Length")) {
      int64_t n = 0;
      // Of several numeric Content-Length values the last one counts; one that does not parse
      // leaves length unchanged.
      if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) length = n;
    }
  }
  out->body.clear();
  // Chunking takes precedence over Content-Length. Reading stops at the zero-size chunk or at the
  // end of the input, and trailer lines are not looked at.
  if (chunked) {
    while (line(&l)) {
      size_t size = 0;
      // A chunk extension is cut off before the size is read as hexadecimal: "1a;x=1" means 26
      // bytes.
      const std::string_view hex = Trim(l.substr(0, l.find(';')));
      if (std::from_chars(hex.data(), hex.data() + hex.size(), size, 16).ec != std::errc()) {
        *error = "malformed chunk size";
        return false;
      }
      if (size == 0) break;
      // A size larger than the remaining input is cut to it, since remove_prefix must not go past
      // the end of the view.
      size = std::min(size, raw.size());
      out->body.append(raw.substr(0, size));
      raw.remove_prefix(size);
      // The line break after the chunk data has to go, or the next pass would read an empty line
      // and report a malformed size.
      if (raw.substr(0, 2) == "\r\n") raw.remove_prefix(2);
      else if (raw.substr(0, 1) == "\n") raw.remove_prefix(1);
    }
  } else if (length >= 0) {
    out->body.assign(raw.substr(0, static_cast<size_t>(std::min<int64_t>(length, raw.size()))));
  } else if (!BodyNeedsLength(out->version)) {
    out->body.assign(raw);
  }
  return true;
}

// The query string plays no part in choosing the path. A body that is not a JSON object gets the
// same default answer as any other path.
Response BackendResponse(const Request& request) {
  Response r;
  const std::string_view path = std::string_view(request.uri).substr(0, request.uri.find('?'));
  if (path == "/reflect") {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(request.body, ec);
    if (!ec && v.is_object()) {
      const auto& o = v.as_object();
      // Members of an unexpected type are ignored: {"status":403} gives 403, while
      // {"status":"403"} stays at 200.
      if (const auto* s = o.if_contains("status"); s && s->is_int64()) r.status = static_cast<int>(s->as_int64());
      if (const auto* h = o.if_contains("headers"); h && h->is_object()) {
        for (const auto& [k, val] : h->as_object()) {
          if (val.is_string()) r.headers.emplace_back(std::string(k), std::string(val.as_string()));
        }
      }
      if (const auto* b = o.if_contains("body"); b && b->is_string()) r.body.assign(b->as_string());
    }
  }
  // The type is guessed only for a non-empty body whose headers name none.
  if (!HasHeader(r.headers, "Content-Type") && !r.body.empty()) {
    r.headers.emplace_back("Content-Type", SniffContentType(r.body));
  }
  r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
  return r;
}

namespace {

// Bytes outside printable ASCII (and the backslash) as \xNN.
void AppendEscaped(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Escaping line breaks keeps each record on one line, and escaping the backslash keeps a
    // literal "\x0a" in the text apart from an escaped newline.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out->push_back(ch);
    } else {
      *out += "\\x";
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
}

// Writes one line for the rule, then a deeper indented line for each matched value.
void AppendDetail(const brackwin::types::MatchedRule& m, std::string* out) {
  *out += "  rule " + std::to_string(m.Rule().ID()) + (m.Log() ? " log" : "") +
          (m.Disruptive() ? " disruptive" : "") + " msg=";
  AppendEscaped(m.Message(), out);
  *out += " data=";
  AppendEscaped(m.Data(), out);
  out->push_back('\n');
  for (const auto& d : m.MatchedDatas()) {
    *out += "    " + std::to_string(static_cast<int>(d.Variable())) + ":";
    AppendEscaped(d.Key(), out);
    *out += " level=" + std::to_string(d.ChainLevel()) + " value=";
    AppendEscaped(d.Value(), out);
    *out += " msg=";
    AppendEscaped(d.Message(), out);
    *out += " data=";
    AppendEscaped(d.Data(), out);
    out->push_back('\n');
  }
}

}  // namespace

Outcome RunStage(brackwin::WAF& waf, const Stage& stage, int client_port, bool with_detail) {
  const Request& q = stage.request;
  Outcome o;
  // A line break inside a header is refused by the server (400) before any
  // rule sees the request.
  for (const auto& [k, v] : q.headers) {
    if ((k + v).find_first_of("\r\n") != std::string::npos) {
      // No rule can have logged, so the stage passes only if it expects no ids; its no_expect_ids
      // hold by themselves.
      o.missing = stage.expect_ids;
      o.pass = o.missing.empty();
      return o;
    }
  }
  brackwin::Transaction* tx = waf.NewTransaction();
  tx->ProcessConnection("127.0.0.1", client_port, q.dest_addr, q.port);
  tx->ProcessURI(q.uri, q.method, q.version);
  for (const auto& [k, v] : q.headers) {
    tx->AddRequestHeader(k, v);
    // "example.com:8080" gives the server name "example.com"; without a colon the whole value is
    // used.
    if (IEquals(k, "Host")) tx->SetServerName(std::string_view(v).substr(0, v.find(':')));
  }
  // Once a phase interrupts, the later request and response phases are skipped, but logging below
  // still runs. The body phase is processed for an empty body too.
  bool interrupted = tx->ProcessRequestHeaders().has_value();
  if (!interrupted && !q.body.empty()) interrupted = tx->WriteRequestBody(q.body).interruption.has_value();
  if (!interrupted) interrupted = tx->ProcessRequestBody().interruption.has_value();
  if (!interrupted) {
    const Response r = BackendResponse(q);
    for (const auto& [k, v] : r.headers) tx->AddResponseHeader(k, v);
    interrupted = tx->ProcessResponseHeaders(r.status, "HTTP/1.1").has_value();
    if (!interrupted && !r.body.empty()) interrupted = tx->WriteResponseBody(r.body).interruption.has_value();
    if (!interrupted) tx->ProcessResponseBody();
  }
  // The runner judges rule matches only: no audit record is written.
  tx->AuditEngine = brackwin::types::AuditEngineOff;
  tx->ProcessLogging();

  std::set<int> got;
  for (const auto& m : tx->MatchedRules()) {
    // Only rules that log count for the verdict, while the detail text takes in every matched
    // rule.
    if (m.Log()) got.insert(m.Rule().ID());
    if (with_detail) AppendDetail(m, &o.detail);
  }
  tx->Close();
  o.got.assign(got.begin(), got.end());
  // Ids that the stage does not name never fail it: expecting 1 and not 2, a result of 1 and 3
  // passes, while a result of 2 alone gives 1 missing and 2 unexpected.
  for (int id : stage.expect_ids) {
    if (!got.count(id)) o.missing.push_back(id);
  }
  for (int id : stage.no_expect_ids) {
    if (got.count(id)) o.unexpected.push_back(id);
  }
  o.pass = o.missing.empty() && o.unexpected.empty();
  return o;
}

std::shared_ptr<brackwin::WAF> LoadEngine(const std::string& rules_dir, const std::string& setup,
                                          std::string* error, size_t* files_loaded) {
  std::vector<std::string> files = {setup};
  fs::path crs_setup = fs::path(setup).parent_path() / "crs-setup.conf.example";
  if (!fs::exists(crs_setup)) {
    fs::path dir = fs::path(rules_dir).lexically_normal();
    // A trailing slash leaves an empty file name, so "crs/rules/" becomes "crs/rules" first;
    // otherwise the next parent_path would yield the rules directory itself instead of "crs".
    if (!dir.has_filename()) dir = dir.parent_path();  // "rules/"
    crs_setup = dir.parent_path() / "crs-setup.conf.example";
  }
  if (!fs::exists(crs_setup)) {
    *error = "crs-setup.conf.example not found beside " + setup + " or " + rules_dir;
    return nullptr;
  }
  files.push_back(crs_setup.string());
  std::vector<std::string> rules;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(rules_dir, ec)) {
    if (e.path().extension() == ".conf") rules.push_back(e.path().string());
  }
  if (ec) {
    *error = "cannot read " + rules_dir + ": " + ec.message();
    return nullptr;
  }
  // Directory iteration has no defined order, so sorting is what makes the load order repeatable.
  std::sort(rules.begin(), rules.end());
  files.insert(files.end(), rules.begin(), rules.end());
  auto cfg = brackwin::NewWAFConfig();
  for (const auto& f : files) cfg = cfg->WithDirectivesFromFile(f);
  // The count includes the two setup files, so 30 rule files are reported as 32.
  if (files_loaded) *files_loaded = files.size();
  return brackwin::NewWAF(cfg, error);
}

}  // namespace dorrik::crsregression
