/*
 * Finds the address of an AWS service and sends one signed request to it. ServiceEndpoint takes an
 * override, split by ParseEndpoint, or builds the regional host; the Endpoint then travels inside
 * a ServiceCall to SendSigned, which signs and sends it once. Retrying is left to the caller, who
 * can sort a failed status with TransientStatus. Nothing is kept between calls.
 */
#include "intake/awsclient/service_call.h"

namespace dorrik::aws {
bool ParseEndpoint(std::string_view url, Endpoint& out) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty() || authority.find_first_of("@?# ") != std::string_view::npos) return false;
  if (path.find_first_of("?# ") != std::string_view::npos) return false;
  // The default port is left out of the host, as clients send it.
  std::string host(authority);
  std::string default_port = scheme == "https" ? ":443" : ":80";
  // Under https "example.com:443" becomes "example.com", while "example.com:80" keeps its port.
  // The size test keeps a bare ":443" from shrinking to an empty host.
  if (host.size() > default_port.size() && host.ends_with(default_port) && host[0] != '[')
    host.resize(host.size() - default_port.size());
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out.scheme = std::string(scheme);
  out.host = std::move(host);
  out.base_path = std::string(path);
  return true;
}

bool ServiceEndpoint(const AwsSettings& s, std::string_view service, std::string_view region, Endpoint& out,
                     std::string& error) {
  // A service other than "sqs" and "s3" reads the STS override.
  const std::string& own = service == "sqs" ? s.EndpointUrlSqs : service == "s3" ? s.EndpointUrlS3 : s.EndpointUrlSts;
  const std::string& url = !own.empty() ? own : s.EndpointUrl;
  if (!url.empty()) {
    if (!ParseEndpoint(url, out)) {
      error = "invalid endpoint URL for " + std::string(service) + ": " + url;
      return false;
    }
    out.overridden = true;
    return true;
  }
  // Clears whatever the caller's Endpoint held, so no old base path or override flag survives.
  out = Endpoint{};
  // The China regions live under their own domain: "cn-north-1" gives
  // "sqs.cn-north-1.amazonaws.com.cn".
  std::string suffix = region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  out.host = std::string(service) + "." + std::string(region) + suffix;
  return true;
}

http::ClientResponse SendSigned(http::HttpClient& client, const ServiceCall& call, const Credentials& creds,
                                std::chrono::system_clock::time_point now) {
  std::string date = AmzDate(now);
  std::string payload_hash = Sha256Hex(call.body);
  // The same string is signed and put in the URL; if the two differed by a byte, AWS would refuse
  // the signature.
  std::string canonical_uri = call.endpoint.base_path + (call.path.empty() ? "/" : call.path);

  // Several fields are views into `call` and the locals above, which must stay alive and unchanged
  // until AuthorizationHeader has run.
  SignInput in;
  in.method = call.method;
  in.canonical_uri = canonical_uri;
  in.query = call.query;
  in.headers = call.headers;
  in.headers.emplace_back("Host", call.endpoint.host);
  in.headers.emplace_back("X-Amz-Date", date);
  if (!creds.session_token.empty()) in.headers.emplace_back("X-Amz-Security-Token", creds.session_token);
  if (call.s3_payload_header) in.headers.emplace_back("X-Amz-Content-Sha256", payload_hash);
  in.payload_hash = payload_hash;
  in.region = call.region;
  in.service = call.service;
  in.amz_date = date;

  http::ClientRequest rq;
  rq.method = call.method;
  rq.url = call.endpoint.scheme + "://" + call.endpoint.host + canonical_uri;
  // The URL keeps the caller's order although the signature sorts the parameters; AWS sorts them
  // again when it verifies.
  for (size_t i = 0; i < call.query.size(); ++i) {
    rq.url += i ? "&" : "?";
    rq.url += UriEncode(call.query[i].first, false) + "=" + UriEncode(call.query[i].second, false);
  }
  // Sending from the list that was signed keeps the two in step. "Authorization" comes last
  // because it is computed from that list and is not part of it.
  for (const auto& [n, v] : in.headers) rq.headers.Add(n, v);
  rq.headers.Add("Authorization", AuthorizationHeader(in, creds));
  rq.body = call.body;
  return client.Do(rq);
}

bool TransientStatus(int status, std::string_view code) {
  if (status == 0 || status >= 500 || status == 408 || status == 429 || status == 401 || status == 403) return true;
  // The codes matter for statuses not listed above: 400 with "ThrottlingException" is transient,
  // 404 with "NoSuchKey" is not.
  return code == "Throttling" || code == "ThrottlingException" || code == "RequestThrottled" ||
         code == "SlowDown" || code == "RequestTimeout" || code == "RequestThrottledException";
}

}  // namespace dorrik::aws
