/*
 * Finds AWS keys and keeps them fresh. DefaultCredentialChain picks the first configured source,
 * in a fixed order from settings to instance metadata, and wraps it in CachedCredentials, whose
 * Retrieve asks that source again as expiry nears. The container and instance metadata sources
 * fetch JSON over HTTP and share ParseCredentialsDocument, which uses ParseIsoTime for the expiry
 * that drives renewal. Sources report failure as text in the result's error, so callers must check
 * it before using the keys.
 */
#include "intake/awsclient/credentials.h"

#include <arpa/inet.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "core/http/client.h"
#include "core/time/time_text.h"
#include "intake/awsclient/sts.h"

namespace dorrik::aws {
namespace {

// Returns a copy, so a caller may assign the result back to the string it passed in. Stripping
// "\r" also makes files with CRLF line ends readable.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// False means the file could not be opened, and out is then untouched. An empty file succeeds with
// empty text.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// The keys of one section of an INI-style AWS file.
bool ReadProfileSection(const std::string& path, const std::string& section, Credentials& out) {
  // Callers pass a scratch object, because out may be partly filled even when the result is false,
  // for instance with a key id but no secret. When a key is repeated the last value wins.
  std::string text;
  if (path.empty() || !ReadFile(path, text)) return false;
  std::istringstream in(text);
  std::string line;
  bool inside = false, found = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      // "[profile cfg]" gives "profile cfg", which must equal the whole section name; each new
      // header also ends the section before it.
      inside = Trim(std::string_view(t).substr(1, t.size() - 2)) == section;
      continue;
    }
    if (!inside) continue;
    // Split at the first "=" only, so a value may contain more of them: "aws_session_token=ab=="
    // gives "ab==".
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(std::string_view(t).substr(0, eq));
    std::string value = Trim(std::string_view(t).substr(eq + 1));
    if (key == "aws_access_key_id") out.access_key_id = value, found = true;
    else if (key == "aws_secret_access_key") out.secret_access_key = value;
    else if (key == "aws_session_token") out.session_token = value;
  }
  return found && !out.Empty();
}

bool LoopbackOrContainerHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "[fd00:ec2::23]")
    return true;
  in_addr a{};
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The short timeouts keep a machine without such an endpoint from stalling the caller for long,
// and the body limit is 1 MiB.
http::ClientOptions MetadataClientOptions() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.connect_timeout = std::chrono::seconds(1);
  o.proxy = "";  // link-local and container addresses are never proxied
  o.max_response_body = 1 << 20;
  return o;
}

}  // namespace

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

CachedCredentials::CachedCredentials(std::shared_ptr<CredentialsProvider> source, Clock clock,
                                     std::chrono::seconds early)
    : source_(std::move(source)), clock_(std::move(clock)), early_(early) {}

CredentialsResult CachedCredentials::Retrieve() {
  // Held during the source's call too, so threads that arrive during a renewal wait and then use
  // its result instead of each fetching keys.
  std::lock_guard<std::mutex> lock(mu_);
  // With expiry at 12:00 and early_ at five minutes, the cached keys are served until just before
  // 11:55.
  if (have_ && (!cached_.Expires() || clock_() < cached_.expiration - early_)) return {cached_, {}};
  CredentialsResult r = source_->Retrieve();
  // An error leaves cached_ and have_ as they were, so the next call that needs a renewal asks the
  // source again.
  if (!r.error.empty()) return r;
  if (r.creds.Empty()) return {{}, "credentials source gave no keys"};
  cached_ = r.creds;
  have_ = true;
  return r;
}

// Writes out only on success. Fractions of a second are dropped, and a time without a zone is
// refused rather than assumed to be UTC.
bool ParseIsoTime(std::string_view t, std::chrono::system_clock::time_point& out) {
  // YYYY-MM-DDThh:mm:ss[.fff][Z|+hh:mm]
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
      t[16] != ':')
    return false;
  auto num = [&](size_t pos, size_t len, int& v) { return ReadDigits(t, pos, len, v); };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
    return false;
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  }
  int offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    // Exactly six characters are left here, so the reads at i + 1 and i + 4 stay inside the text.
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return false;
    // "+02:00" gives 7200, which is subtracted below: 12:00+02:00 is 10:00 UTC. A minus sign turns
    // the subtraction into an addition.
    offset = (oh * 60 + om) * 60 * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  // Refuses anything that follows the zone, such as a second "Z".
  if (i != t.size()) return false;
  out = std::chrono::system_clock::from_time_t(UtcSeconds(y, mo, d, h, mi, s) - offset);
  return true;
}

CredentialsResult ParseCredentialsDocument(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return {{}, "credentials document is not a JSON object"};
  const auto& o = v.as_object();
  // A member that is missing or not a string reads as empty, so the checks below treat both alike.
  auto text = [&](const char* k) -> std::string {
    auto* p = o.if_contains(k);
    return p && p->is_string() ? std::string(p->as_string()) : std::string();
  };
  // Code is optional: a document without it is accepted, but one that has it must say "Success".
  if (auto code = text("Code"); !code.empty() && code != "Success")
    return {{}, "credentials endpoint answered code " + code};
  CredentialsResult r;
  r.creds.access_key_id = text("AccessKeyId");
  r.creds.secret_access_key = text("SecretAccessKey");
  r.creds.session_token = text("Token");
  // A missing Expiration leaves the field at its default, while one that cannot be parsed fails
  // the whole document, so a bad expiry never reaches the cache.
  if (auto exp = text("Expiration"); !exp.empty() && !ParseIsoTime(exp, r.creds.expiration))
    return {{}, "credentials document has an unreadable Expiration"};
  if (r.creds.Empty()) return {{}, "credentials document has no keys"};
  return r;
}

ContainerCredentials::ContainerCredentials(const AwsSettings& s)
    : url_(!s.ContainerFullUri.empty() ? s.ContainerFullUri : "http://169.254.170.2" + s.ContainerRelativeUri),
      token_(s.ContainerAuthToken),
      token_file_(s.ContainerAuthTokenFile) {}

// Returns an empty string when the URI is accepted and otherwise the reason.
std::string ContainerCredentials::CheckFullUri(const std::string& uri) {
  if (uri.starts_with("https://")) return {};
  if (!uri.starts_with("http://")) return "container credentials URI must be http or https: " + uri;
  std::string_view rest = std::string_view(uri).substr(7);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.starts_with("[")) {
    // An IPv6 literal contains colons, so it is cut after the bracket: "[::1]:8080" gives "[::1]".
    // With no closing bracket, npos + 1 wraps to 0 and the empty host is refused below.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (!LoopbackOrContainerHost(host))
    return "container credentials URI over http must name a loopback or container address: " + uri;
  return {};
}

CredentialsResult ContainerCredentials::Retrieve() {
  http::HttpClient client(MetadataClientOptions());
  http::ClientRequest rq;
  rq.url = url_;
  std::string token = token_;
  // The file wins over a token given directly and is read on every call, so a rotated token is
  // picked up at the next renewal.
  if (!token_file_.empty()) {
    if (!ReadFile(token_file_, token)) return {{}, "container credentials: cannot read the token file " + token_file_};
    token = Trim(token);
  }
  if (!token.empty()) rq.headers.Add("Authorization", token);
  auto rs = client.Do(rq);
  if (!rs.error.empty()) return {{}, "container credentials: " + rs.error};
  if (rs.status != 200) return {{}, "container credentials: status " + std::to_string(rs.status)};
  auto r = ParseCredentialsDocument(rs.body);
  if (!r.error.empty()) r.error = "container credentials: " + r.error;
  return r;
}

// Takes three steps in order, since each needs the one before: a session token, the role name,
// then that role's keys. The token is local, so every call asks for a new one.
CredentialsResult InstanceMetadataCredentials::Retrieve() {
  http::HttpClient client(MetadataClientOptions());
  http::ClientRequest rq;
  rq.method = "PUT";
  rq.url = endpoint_ + "/latest/api/token";
  rq.headers.Add("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto rs = client.Do(rq);
  if (!rs.error.empty() || rs.status != 200)
    return {{}, "instance metadata: no session token (" + (rs.error.empty() ? std::to_string(rs.status) : rs.error) +
                    ")"};
  std::string token = Trim(rs.body);
  auto get = [&](const std::string& path) {
    http::ClientRequest g;
    g.url = endpoint_ + path;
    g.headers.Add("X-aws-ec2-metadata-token", token);
    return client.Do(g);
  };
  rs = get("/latest/meta-data/iam/security-credentials/");
  if (!rs.error.empty() || rs.status != 200)
    return {{}, "instance metadata: no role (" + (rs.error.empty() ? std::to_string(rs.status) : rs.error) + ")"};
  std::string role = Trim(rs.body);
  // The listing may have several lines; only the first is used. With a single line, find gives
  // npos and the name stays whole.
  role = role.substr(0, role.find('\n'));
  if (role.empty()) return {{}, "instance metadata: no role attached"};
  rs = get("/latest/meta-data/iam/security-credentials/" + role);
  if (!rs.error.empty() || rs.status != 200)
    return {{}, "instance metadata: no keys (" + (rs.error.empty() ? std::to_string(rs.status) : rs.error) + ")"};
  auto r = ParseCredentialsDocument(rs.body);
  if (!r.error.empty()) r.error = "instance metadata: " + r.error;
  return r;
}

// The credentials file is tried before the config file, and out is written only when one of them
// has usable keys.
bool ProfileCredentials(const AwsSettings& s, Credentials& out) {
  std::string name = s.Profile.empty() ? "default" : s.Profile;
  Credentials c;
  if (ReadProfileSection(s.SharedCredentialsFile, name, c)) {
    out = c;
    return true;
  }
  // Clears what an incomplete section in the first file left behind, so an id from one file is
  // never paired with a secret from the other.
  c = {};
  // The config file writes named profiles as "profile ops", but the default one as plain
  // "default".
  if (ReadProfileSection(s.ConfigFile, name == "default" ? name : "profile " + name, c)) {
    out = c;
    return true;
  }
  return false;
}

ChainResult DefaultCredentialChain(const AwsSettings& s, const std::string& region, Clock clock) {
  ChainResult out;
  std::shared_ptr<CredentialsProvider> source;
  // Both halves are needed; with only one set, the chain goes on as if neither were.
  if (!s.AccessKeyId.empty() && !s.SecretAccessKey.empty()) {
    source = std::make_shared<StaticCredentials>(Credentials{s.AccessKeyId, s.SecretAccessKey, s.SessionToken, {}});
    out.source = "environment";
  } else if (Credentials c; ProfileCredentials(s, c)) {
    source = std::make_shared<StaticCredentials>(c);
    out.source = "profile";
  } else if (!s.Profile.empty()) {
    // A profile asked for by name but not found ends the chain, so the program does not quietly
    // run under another identity. Without a name, the search goes on.
    out.error = "failed to get shared config profile, " + s.Profile;
    return out;
  } else if (!s.WebIdentityTokenFile.empty()) {
    if (s.RoleArn.empty()) {
      out.error = "AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not";
      return out;
    }
    Endpoint sts;
    // On failure ServiceEndpoint has put the reason in out.error, and the result goes back without
    // a provider.
    if (!ServiceEndpoint(s, "sts", region, sts, out.error)) return out;
    // No key provider is passed, since this exchange is what obtains the first keys; STS accepts
    // the web identity call unsigned.
    auto client = std::make_shared<StsClient>(sts, region, nullptr, clock);
    std::string session = s.RoleSessionName;
    // A clock at 1800000000 gives "dorrik-1800000000". The name is made once here, so later
    // renewals by this provider keep it.
    if (session.empty()) session = "dorrik-" + std::to_string(std::chrono::system_clock::to_time_t(clock()));
    source = std::make_shared<WebIdentityCredentials>(client, s.RoleArn, session, s.WebIdentityTokenFile);
    out.source = "web identity";
  } else if (!s.ContainerFullUri.empty() || !s.ContainerRelativeUri.empty()) {
    if (s.ContainerRelativeUri.empty()) {
      if (auto err = ContainerCredentials::CheckFullUri(s.ContainerFullUri); !err.empty()) {
        out.error = err;
        return out;
      }
    }
    source = std::make_shared<ContainerCredentials>(s);
    out.source = "container";
  } else if (!s.Ec2MetadataDisabled) {
    source = std::make_shared<InstanceMetadataCredentials>(s.Ec2MetadataEndpoint);
    out.source = "instance metadata";
  } else {
    out.error = "no AWS credentials: none in the environment or the shared files, and the instance metadata "
                "service is disabled";
    return out;
  }
  // Moving the clock is correct only here, at its last use: the web identity branch above still
  // needs it for its client and the session name.
  out.provider = std::make_shared<CachedCredentials>(std::move(source), std::move(clock));
  return out;
}

}  // namespace dorrik::aws
