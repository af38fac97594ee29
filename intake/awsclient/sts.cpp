/*
 * Turns a role request into a form-encoded POST and the XML answer into temporary keys. Both
 * public calls go through Call, which builds the form, sends it signed or plain under the client's
 * mutex, and hands the answer to ParseStsAnswer. Failures travel as text in the result's `error`,
 * which Call prefixes with the action, so `creds` counts only when `error` is empty.
 * WebIdentityCredentials enters the same path with a token read from disk at that moment.
 */
#include "intake/awsclient/sts.h"

#include <fstream>
#include <sstream>

#include <pugixml.hpp>

namespace dorrik::aws {
namespace {

http::ClientOptions StsClientOptions() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  o.connect_timeout = std::chrono::seconds(10);
  o.max_response_body = 1 << 20;
  return o;
}

// Name and value are encoded before they are joined, so the '=' and '&' added here remain the only
// separators. Order is kept: Action and Version give "Action=AssumeRole&Version=2011-06-15".
std::string FormBody(const Pairs& params) {
  std::string out;
  for (const auto& [n, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(n, false) + "=" + UriEncode(v, false);
  }
  return out;
}

}  // namespace

StsClient::StsClient(Endpoint endpoint, std::string region, std::shared_ptr<CredentialsProvider> base, Clock clock)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      base_(std::move(base)),
      clock_(std::move(clock)),
      http_(StsClientOptions()) {}

CredentialsResult ParseStsAnswer(std::string_view xml, int status) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size()))
    return {{}, "STS answered status " + std::to_string(status) + " with a body that is not XML"};
  pugi::xml_node root = doc.document_element();
  // Either sign is enough for a failure. pugixml answers "" for absent nodes, so a body without
  // Error or Code still yields "unknown error"; status 403 with code AccessDenied and no message
  // reads "STS status 403: AccessDenied".
  if (std::string_view(root.name()) == "ErrorResponse" || status != 200) {
    pugi::xml_node err = root.child("Error");
    std::string code = err.child_value("Code"), message = err.child_value("Message");
    return {{}, "STS status " + std::to_string(status) + ": " + (code.empty() ? "unknown error" : code) +
                    (message.empty() ? "" : ": " + message)};
  }
  // <AssumeRoleResponse><AssumeRoleResult><Credentials>...
  pugi::xml_node creds = root.first_child().child("Credentials");
  CredentialsResult r;
  r.creds.access_key_id = creds.child_value("AccessKeyId");
  r.creds.secret_access_key = creds.child_value("SecretAccessKey");
  r.creds.session_token = creds.child_value("SessionToken");
  // A missing Expiration is accepted and leaves the field at its default; one that is present but
  // unreadable rejects the whole answer.
  std::string exp = creds.child_value("Expiration");
  if (r.creds.Empty()) return {{}, "STS answer holds no credentials"};
  if (!exp.empty() && !ParseIsoTime(exp, r.creds.expiration)) return {{}, "STS answer has an unreadable Expiration"};
  return r;
}

CredentialsResult StsClient::Call(const std::string& action, const Pairs& params, bool sign) {
  Pairs form = {{"Action", action}, {"Version", "2011-06-15"}};
  form.insert(form.end(), params.begin(), params.end());
  ServiceCall call;
  call.method = "POST";
  call.endpoint = endpoint_;
  call.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  call.body = FormBody(form);
  call.service = "sts";
  call.region = region_;
  // Held through the base provider's Retrieve and the request, since all calls share http_. The
  // mutex is not recursive, so `base_` must not lead back to this same StsClient.
  std::lock_guard<std::mutex> lock(mu_);
  http::ClientResponse rs;
  if (sign) {
    CredentialsResult base = base_ ? base_->Retrieve() : CredentialsResult{{}, "no credentials to sign with"};
    if (!base.error.empty()) return {{}, "STS " + action + ": " + base.error};
    rs = SendSigned(http_, call, base.creds, clock_());
  } else {
    http::ClientRequest rq;
    rq.method = "POST";
    rq.url = endpoint_.scheme + "://" + endpoint_.host + endpoint_.base_path + "/";
    rq.headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    rq.body = call.body;
    rs = http_.Do(rq);
  }
  // Checked before parsing: after a transport failure there is no answer to read.
  if (!rs.error.empty()) return {{}, "STS " + action + ": " + rs.error};
  auto r = ParseStsAnswer(rs.body, rs.status);
  if (!r.error.empty()) r.error = "STS " + action + ": " + r.error;
  return r;
}

CredentialsResult StsClient::AssumeRole(const AssumeRoleParams& p) {
  Pairs params = {{"RoleArn", p.role_arn},
                  {"RoleSessionName", p.session_name},
                  {"DurationSeconds", std::to_string(p.duration_seconds)}};
  // Sent whenever it is set, even if set to an empty text.
  if (p.external_id) params.emplace_back("ExternalId", *p.external_id);
  return Call("AssumeRole", params, true);
}

CredentialsResult StsClient::AssumeRoleWithWebIdentity(const std::string& role_arn, const std::string& session_name,
                                                       const std::string& token) {
  return Call("AssumeRoleWithWebIdentity",
              {{"RoleArn", role_arn}, {"RoleSessionName", session_name}, {"WebIdentityToken", token}}, false);
}

CredentialsResult WebIdentityCredentials::Retrieve() {
  std::ifstream f(token_file_, std::ios::binary);
  if (!f) return {{}, "web identity: cannot read the token file " + token_file_};
  std::ostringstream ss;
  ss << f.rdbuf();
  // Line ends and blanks after the token are cut, so "abc\r\n" is sent as "abc"; leading ones
  // stay.
  std::string token = ss.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return sts_->AssumeRoleWithWebIdentity(role_arn_, session_name_, token);
}

}  // namespace dorrik::aws
