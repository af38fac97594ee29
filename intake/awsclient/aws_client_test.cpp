// The AWS client against an in-process loopback server that plays the
// service; nothing here reaches a link-local or container address.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/http/server.h"
#include "intake/awsclient/credentials.h"
#include "intake/awsclient/s3.h"
#include "intake/awsclient/sqs.h"
#include "intake/awsclient/sts.h"

namespace dorrik::aws {
namespace {

using std::chrono::system_clock;

// A loopback server whose answers the test sets; it keeps every request.
class FakeAws : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which Url() reads back from server_. The handler
  // holds mu_ while it runs answer_, so an answer function must not call Answer() or Requests():
  // either would lock mu_ a second time on the same thread.
  void SetUp() override {
    http::ListenerOptions o;
    o.address = "127.0.0.1:0";
    o.handler = [this](const http::ExchangePtr& ex) {
      std::lock_guard<std::mutex> lock(mu_);
      // The request is stored before the answer runs, so it is kept even when no answer has been
      // set.
      requests_.push_back(ex->request());
      if (answer_) answer_(ex->request(), ex->response());
    };
    std::string err;
    server_ = http::Server::Start(o, &err);
    ASSERT_TRUE(server_) << err;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  Endpoint Ep() const {
    Endpoint e;
    EXPECT_TRUE(ParseEndpoint(Url(), e));
    // Set by hand because only ParseEndpoint runs here, not ServiceEndpoint. The S3 test relies on
    // it: it expects the bucket in the path, as AwsEndpoints does for an overridden endpoint.
    e.overridden = true;
    return e;
  }
  // Can be called again in mid-test to change the service's behaviour. It does not clear
  // requests_, so indexes keep counting across answers: the first request after one earlier call
  // is at(1).
  void Answer(std::function<void(const http::Request&, http::Response&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(f);
  }
  // Returns a copy made under the lock, so a test can read it while the server thread may still
  // append.
  std::vector<http::Request> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  std::mutex mu_;
  std::function<void(const http::Request&, http::Response&)> answer_;
  std::vector<http::Request> requests_;
  // Declared last so that it is destroyed first; the handler uses the mutex, the answer and the
  // request list, which must outlive the server.
  std::unique_ptr<http::Server> server_;
};

// ExpectSigned has this key id and secret written into it, so the two must change together.
std::shared_ptr<CredentialsProvider> TestKeys(std::string token = "") {
  return std::make_shared<StaticCredentials>(Credentials{"AKIDTEST", "secret/test+key", std::move(token), {}});
}

// Returns the path of a new file holding content. Nothing deletes it automatically, so each test
// removes its own files.
std::string TempFile(const std::string& content) {
  // mkstemp overwrites the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/dorrik-aws-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

// Settings with every ambient source off: no home files, no metadata.
AwsSettings Isolated() {
  AwsSettings s;
  s.SharedCredentialsFile = "/nonexistent/credentials";
  s.ConfigFile = "/nonexistent/config";
  s.Ec2MetadataDisabled = true;
  // Some cases switch metadata back on; with this address even a lookup made by mistake stays on
  // the loopback interface.
  s.Ec2MetadataEndpoint = "http://127.0.0.1:1";
  return s;
}

// Checks the signature of a request the server received with the test keys.
void ExpectSigned(const http::Request& rq, const std::string& service) {
  // The signature is computed again from what arrived, not from what the client meant to send, so
  // a header, path or body changed after signing makes the comparison fail.
  std::string auth(rq.headers.Value("Authorization"));
  ASSERT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDTEST/")) << auth;
  std::string date(rq.headers.Value("X-Amz-Date"));
  size_t sh = auth.find("SignedHeaders="), sig = auth.find(", Signature=");
  // "SignedHeaders=" has 14 characters, so the list starts at sh + 14 and runs up to the next
  // comma.
  std::string signed_names = auth.substr(sh + 14, auth.find(',', sh) - sh - 14);
  SignInput in;
  in.method = rq.method;
  // The path is used as received, still percent-encoded; decoding it first would give another
  // canonical request and so another signature.
  in.canonical_uri = rq.path;
  size_t start = 0;
  // The test is <= so that the loop ends only after the last name. For "host;x-amz-date", 15
  // characters long, end is 4 and then 15, and start goes 0, 5, 16, which stops it.
  while (start <= signed_names.size()) {
    size_t end = signed_names.find(';', start);
    if (end == std::string::npos) end = signed_names.size();
    std::string name = signed_names.substr(start, end - start);
    // The host value comes from rq.host; the other signed names are looked up among the received
    // headers.
    in.headers.emplace_back(name, name == "host" ? rq.host : std::string(rq.headers.Value(name)));
    start = end + 1;
  }
  std::string hash = Sha256Hex(rq.body);
  in.payload_hash = hash;
  in.region = "us-east-1";
  in.service = service;
  in.amz_date = date;
  // ", Signature=" has 12 characters, and the hex signature is the rest of the header.
  EXPECT_EQ(auth.substr(sig + 12), Signature(in, "secret/test+key")) << signed_names;
}

TEST(AwsEndpoints, RegionalOverriddenAndObjectLocations) {
  AwsSettings s = Isolated();
  Endpoint e;
  std::string err;
  ASSERT_TRUE(ServiceEndpoint(s, "sqs", "eu-west-1", e, err));
  EXPECT_EQ(e.host, "sqs.eu-west-1.amazonaws.com");
  EXPECT_EQ(e.scheme, "https");
  EXPECT_FALSE(e.overridden);
  // Regions in China use another DNS suffix, so the suffix must follow from the region and cannot
  // be a constant.
  ASSERT_TRUE(ServiceEndpoint(s, "sts", "cn-north-1", e, err));
  EXPECT_EQ(e.host, "sts.cn-north-1.amazonaws.com.cn");

  Endpoint host;
  std::string path;
  ASSERT_TRUE(ServiceEndpoint(s, "s3", "us-east-1", e, err));
  // A bucket name that can be a host label goes in front of the service host. In the key the
  // slashes stay as separators while the space becomes %20.
  ObjectLocation(e, "waf-logs", "2026/12/a b.json", host, path);
  EXPECT_EQ(host.host, "waf-logs.s3.us-east-1.amazonaws.com");
  EXPECT_EQ(path, "/2026/12/a%20b.json");
  ObjectLocation(e, "Waf.Logs", "k", host, path);  // not a host name: by path
  EXPECT_EQ(host.host, "s3.us-east-1.amazonaws.com");
  EXPECT_EQ(path, "/Waf.Logs/k");

  // The general URL serves s3, while the one set for sts wins over it there. The trailing slash
  // must leave base_path empty, or joined paths would start with two slashes.
  s.EndpointUrl = "http://127.0.0.1:4566/";
  s.EndpointUrlSts = "https://sts.example:443/base";
  ASSERT_TRUE(ServiceEndpoint(s, "s3", "us-east-1", e, err));
  EXPECT_EQ(e.host, "127.0.0.1:4566");
  EXPECT_EQ(e.base_path, "");
  ObjectLocation(e, "waf-logs", "k", host, path);
  EXPECT_EQ(host.host, "127.0.0.1:4566");
  EXPECT_EQ(path, "/waf-logs/k");
  ASSERT_TRUE(ServiceEndpoint(s, "sts", "us-east-1", e, err));
  // Port 443 is the default for https and is dropped from the host, whereas 4566 above is kept.
  EXPECT_EQ(e.host, "sts.example");
  EXPECT_EQ(e.base_path, "/base");
  // A bad URL for one service is an error even though the general EndpointUrl is still set and
  // usable: there is no silent fallback.
  s.EndpointUrlSqs = "ftp://x";
  EXPECT_FALSE(ServiceEndpoint(s, "sqs", "us-east-1", e, err));
  EXPECT_NE(err.find("invalid endpoint URL for sqs"), std::string::npos);
}

TEST(AwsCredentialChain, TakesTheFirstConfiguredSource) {
  // The spaces around the first "=" check that keys and values are trimmed. The config file below
  // names its section "profile cfg", while this file uses bare profile names.
  std::string creds_file = TempFile("[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key=s1\n"
                                    "[ops]\naws_access_key_id=AKIDOPS\naws_secret_access_key=s2\n"
                                    "aws_session_token=tok\n");
  std::string config_file = TempFile("[profile cfg]\naws_access_key_id=AKIDCFG\naws_secret_access_key=s3\n");
  struct Case {
    const char* name;
    std::function<void(AwsSettings&)> set;
    const char* source;  // empty: an error
    const char* key;     // for the sources read without a call
  };
  // Each entry changes isolated settings and names the source that must win. "env id alone" shows
  // that half a key pair does not count: the chain moves on to the file and gives AKIDFILE.
  std::vector<Case> cases = {
      {"env", [](AwsSettings& s) { s.AccessKeyId = "AKIDENV", s.SecretAccessKey = "x"; }, "environment", "AKIDENV"},
      {"env id alone", [&](AwsSettings& s) { s.AccessKeyId = "AKIDENV", s.SharedCredentialsFile = creds_file; },
       "profile", "AKIDFILE"},
      {"default profile", [&](AwsSettings& s) { s.SharedCredentialsFile = creds_file; }, "profile", "AKIDFILE"},
      {"named profile", [&](AwsSettings& s) { s.SharedCredentialsFile = creds_file, s.Profile = "ops"; }, "profile",
       "AKIDOPS"},
      {"config profile", [&](AwsSettings& s) { s.ConfigFile = config_file, s.Profile = "cfg"; }, "profile",
       "AKIDCFG"},
      {"missing profile", [&](AwsSettings& s) { s.SharedCredentialsFile = creds_file, s.Profile = "nope"; }, "", ""},
      {"web identity", [](AwsSettings& s) { s.WebIdentityTokenFile = "/t", s.RoleArn = "arn:aws:iam::1:role/r"; },
       "web identity", ""},
      {"web identity without role", [](AwsSettings& s) { s.WebIdentityTokenFile = "/t"; }, "", ""},
      {"container relative", [](AwsSettings& s) { s.ContainerRelativeUri = "/v2/creds"; }, "container", ""},
      {"container full loopback", [](AwsSettings& s) { s.ContainerFullUri = "http://127.0.0.1:9/c"; }, "container",
       ""},
      {"container full elsewhere", [](AwsSettings& s) { s.ContainerFullUri = "http://10.1.2.3/c"; }, "", ""},
      {"instance metadata", [](AwsSettings& s) { s.Ec2MetadataDisabled = false; }, "instance metadata", ""},
      {"nothing", [](AwsSettings&) {}, "", ""},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case, so nothing set by one can decide the next.
    AwsSettings s = Isolated();
    c.set(s);
    ChainResult r = DefaultCredentialChain(s, "us-east-1", SystemClock());
    EXPECT_EQ(r.source, c.source) << c.name << ": " << r.error;
    // A provider must exist exactly when a source is named; an error case has an empty source and
    // a null provider.
    EXPECT_EQ(r.provider != nullptr, *c.source != 0) << c.name;
    // An empty key also skips the error cases, where r.provider is null and must not be
    // dereferenced.
    if (*c.key) {
      EXPECT_EQ(r.provider->Retrieve().creds.access_key_id, c.key) << c.name;
    }
  }
  std::remove(creds_file.c_str());
  std::remove(config_file.c_str());
}

TEST(AwsCredentialChain, ContainerFullUriMustBeSafe) {
  // Any host is accepted over https. Plain http passes only for loopback and the known container
  // addresses, with or without a port.
  for (const char* ok : {"https://creds.example/x", "http://127.0.0.1:80/x", "http://localhost/x",
                         "http://169.254.170.2/v2", "http://169.254.170.23/v1", "http://[::1]:8080/x"})
    EXPECT_EQ(ContainerCredentials::CheckFullUri(ok), "") << ok;
  // The last entry starts like a loopback address but is a DNS name, so a prefix comparison would
  // wrongly accept it. The first is link-local, yet not one of the container addresses.
  for (const char* bad : {"http://169.254.169.254/latest", "http://10.0.0.1/x", "file:///etc/passwd",
                          "http://127.0.0.1.evil.example/x"})
    EXPECT_NE(ContainerCredentials::CheckFullUri(bad), "") << bad;
}

// Puts the call number in the key id, so a test can tell cached keys from fresh ones. With fail
// set it returns keys and an error together, which checks that the cache looks at the error first.
class CountingSource : public CredentialsProvider {
 public:
  CredentialsResult Retrieve() override {
    ++calls;
    Credentials c{"AKID" + std::to_string(calls), "s", "t", expiry};
    return {c, fail ? "down" : ""};
  }
  int calls = 0;
  bool fail = false;
  system_clock::time_point expiry;
};

TEST(AwsCredentialCache, RenewsFiveMinutesBeforeExpiry) {
  auto source = std::make_shared<CountingSource>();
  system_clock::time_point now = system_clock::from_time_t(1'800'000'000);
  source->expiry = now + std::chrono::hours(1);
  // The clock captures now by reference, so moving the variable moves the cache's time without any
  // sleeping.
  CachedCredentials cache(source, [&] { return now; });
  EXPECT_EQ(cache.Retrieve().creds.access_key_id, "AKID1");
  // With expiry at minute 60 and renewal 5 minutes early, the limit is minute 55: at minute 54 the
  // cached keys are still served.
  now += std::chrono::minutes(54);
  EXPECT_EQ(cache.Retrieve().creds.access_key_id, "AKID1");
  now += std::chrono::minutes(1);  // 5 minutes left: renew
  // The new expiry has to be in place before the next call. With the old one the renewed keys
  // would again have 5 minutes left, and the following Retrieve would renew once more.
  source->expiry = now + std::chrono::hours(1);
  EXPECT_EQ(cache.Retrieve().creds.access_key_id, "AKID2");
  EXPECT_EQ(cache.Retrieve().creds.access_key_id, "AKID2");
  now += std::chrono::hours(2);
  source->fail = true;
  EXPECT_EQ(cache.Retrieve().error, "down");  // never the expired keys
  // Five calls to the cache reached the source three times: the first fill, the renewal and the
  // failure.
  EXPECT_EQ(source->calls, 3);
}

TEST_F(FakeAws, ContainerCredentialsSendTheTokenAndReadTheDocument) {
  Answer([](const http::Request& rq, http::Response& rs) {
    // An exact comparison: the token is sent as the file gives it, with no scheme added by the
    // client.
    if (rq.headers.Value("Authorization") != "Bearer abc") return rs.Set(401, "no");
    rs.Set(200, R"({"AccessKeyId":"AKIDC","SecretAccessKey":"sc","Token":"tc","Expiration":"2030-01-02T03:04:05Z"})");
  });
  AwsSettings s = Isolated();
  s.ContainerFullUri = Url() + "/creds";
  // The newline at the end must be trimmed, otherwise the header would not match and the answer
  // would be 401.
  s.ContainerAuthTokenFile = TempFile("Bearer abc\n");
  CredentialsResult r = ContainerCredentials(s).Retrieve();
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.creds.access_key_id, "AKIDC");
  EXPECT_EQ(r.creds.session_token, "tc");
  // 2030-01-02 starts at 1893542400, and 03:04:05 adds 10800 + 240 + 5 = 11045 seconds.
  EXPECT_EQ(system_clock::to_time_t(r.creds.expiration), 1893553445);
  EXPECT_EQ(Requests().at(0).path, "/creds");
  std::remove(s.ContainerAuthTokenFile.c_str());
}

TEST_F(FakeAws, InstanceMetadataUsesASessionToken) {
  Answer([](const http::Request& rq, http::Response& rs) {
    // The token comes only from a PUT that states its lifetime; a plain GET falls through to the
    // 401 below.
    if (rq.method == "PUT" && rq.path == "/latest/api/token" &&
        rq.headers.Value("X-aws-ec2-metadata-token-ttl-seconds") == "21600")
      return rs.Set(200, "imds-token");
    // Checked ahead of both paths, so the role listing and the key request must each carry the
    // token.
    if (rq.headers.Value("X-aws-ec2-metadata-token") != "imds-token") return rs.Set(401, "");
    if (rq.path == "/latest/meta-data/iam/security-credentials/") return rs.Set(200, "web-role\n");
    if (rq.path == "/latest/meta-data/iam/security-credentials/web-role")
      return rs.Set(200, R"({"Code":"Success","AccessKeyId":"AKIDI","SecretAccessKey":"si","Token":"ti",
                             "Expiration":"2030-01-02T03:04:05Z"})");
    rs.Set(404, "");
  });
  CredentialsResult r = InstanceMetadataCredentials(Url()).Retrieve();
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.creds.access_key_id, "AKIDI");
  // One PUT for the token, one GET for the role name and one for its keys, with no retries or
  // repeated lookups.
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(FakeAws, AssumeRoleSendsItsParametersSignedAndReadsTheKeys) {
  Answer([](const http::Request&, http::Response& rs) {
    rs.Set(200,
           "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
           "<Credentials><AccessKeyId>ASIAROLE</AccessKeyId><SecretAccessKey>rs</SecretAccessKey>"
           "<SessionToken>rt</SessionToken><Expiration>2030-01-02T03:04:05Z</Expiration></Credentials>"
           "</AssumeRoleResult></AssumeRoleResponse>");
  });
  StsClient sts(Ep(), "us-east-1", TestKeys(), SystemClock());
  CredentialsResult r = sts.AssumeRole({"arn:aws:iam::1:role/r", "tervolan-consumer-session", 3600, "ext 1"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.creds.access_key_id, "ASIAROLE");
  EXPECT_EQ(r.creds.session_token, "rt");
  auto rq = Requests().at(0);
  // Compared as a whole string, so the parameter order is fixed too. Colons become %3A, slashes
  // %2F, and the space in "ext 1" becomes %20 and not "+".
  EXPECT_EQ(rq.body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr"
            "&RoleSessionName=tervolan-consumer-session&DurationSeconds=3600&ExternalId=ext%201");
  ExpectSigned(rq, "sts");

  Answer([](const http::Request&, http::Response& rs) {
    rs.Set(403, "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed</Message>"
                "</Error></ErrorResponse>");
  });
  // Without an external id the parameter is left out altogether, not sent with an empty value.
  r = sts.AssumeRole({"arn:aws:iam::1:role/r", "s", 3600, std::nullopt});
  // The text joins the operation, the HTTP status and the Code and Message elements taken from the
  // XML.
  EXPECT_EQ(r.error, "STS AssumeRole: STS status 403: AccessDenied: not allowed");
  EXPECT_EQ(Requests().at(1).body.find("ExternalId"), std::string::npos);
}

TEST_F(FakeAws, SqsReceiveAndDelete) {
  Answer([](const http::Request& rq, http::Response& rs) {
    if (rq.headers.Value("X-Amz-Target") == "AmazonSQS.ReceiveMessage")
      return rs.Set(200, R"({"Messages":[{"MessageId":"m1","ReceiptHandle":"r1","Body":"{}"},
                                         {"MessageId":"m2","ReceiptHandle":"r2"}]})");
    rs.Set(200, "{}");
  });
  SqsClient sqs(Ep(), "us-east-1", TestKeys("session-tok"), SystemClock(), std::chrono::seconds(10));
  // The three numbers are the message limit, the wait and the visibility timeout, as the body
  // checked below shows. The queue URL is only data in that body: the request itself goes to the
  // fake server.
  ReceiveResult r = sqs.ReceiveMessage("http://q/1/queue", {10, 0, 300});
  ASSERT_FALSE(r.error) << r.error.text;
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].body, "{}");
  EXPECT_EQ(r.messages[1].receipt_handle, "r2");
  // A message without a Body member is still delivered, with empty text, and does not fail the
  // batch.
  EXPECT_EQ(r.messages[1].body, "");
  // The returned error converts to true when something failed, so false means the delete
  // succeeded.
  EXPECT_FALSE(sqs.DeleteMessage("http://q/1/queue", "r1"));
  auto rqs = Requests();
  ASSERT_EQ(rqs.size(), 2u);
  EXPECT_EQ(rqs[0].body,
            R"({"QueueUrl":"http://q/1/queue","MaxNumberOfMessages":10,"WaitTimeSeconds":0,"VisibilityTimeout":300})");
  EXPECT_EQ(rqs[0].headers.Value("Content-Type"), "application/x-amz-json-1.0");
  EXPECT_EQ(rqs[0].headers.Value("X-Amz-Security-Token"), "session-tok");
  EXPECT_EQ(rqs[1].body, R"({"QueueUrl":"http://q/1/queue","ReceiptHandle":"r1"})");
  EXPECT_EQ(rqs[1].headers.Value("X-Amz-Target"), "AmazonSQS.DeleteMessage");
  for (const auto& rq : rqs) ExpectSigned(rq, "sqs");

  Answer([](const http::Request&, http::Response& rs) {
    rs.Set(400, R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"The specified queue does not exist."})");
  });
  r = sqs.ReceiveMessage("http://q/1/queue", {});
  // Only the part of __type after "#" appears in the text.
  EXPECT_EQ(r.error.text, "SQS ReceiveMessage: status 400: QueueDoesNotExist: The specified queue does not exist.");
  // Asking again would not make the queue exist, so a caller must not treat this as worth a retry.
  EXPECT_FALSE(r.error.transient);
}

TEST_F(FakeAws, S3GetObjectAndItsFailures) {
  // Atomic because the test thread writes it while the server thread reads it in the answer.
  std::atomic<int> status{200};
  Answer([&](const http::Request& rq, http::Response& rs) {
    if (status == 404) return rs.Set(404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>");
    if (status == 503) return rs.Set(503, "<Error><Code>SlowDown</Code></Error>");
    if (rq.path.ends_with("/big")) return rs.Set(200, std::string(2000, 'x'));
    rs.Set(200, "object:" + rq.path);
  });
  // The last argument limits the object size in bytes; the 2000-byte "big" object exceeds it.
  S3Client s3(Ep(), "us-east-1", TestKeys(), SystemClock(), 1000);
  GetObjectResult r = s3.GetObject("logs", "dir/a b+c.json");
  ASSERT_FALSE(r.error) << r.error.text;
  // The slash in the key stays, the space becomes %20 and "+" becomes %2B.
  EXPECT_EQ(r.body, "object:/logs/dir/a%20b%2Bc.json");
  auto rq = Requests().at(0);
  // S3 requests carry the payload hash in a header, and a GET has no body, so it is the hash of
  // the empty string.
  EXPECT_EQ(rq.headers.Value("X-Amz-Content-Sha256"), Sha256Hex(""));
  ExpectSigned(rq, "s3");

  struct Case {
    int status;
    const char* key;
    const char* text;
    bool transient;
  };
  // A 503 may pass and is transient; a missing key or an oversized object would fail the same way
  // again. The 503 body has no Message, so its text ends after the code without a dangling colon.
  for (const Case& c : {Case{404, "k", "S3 GetObject: status 404: NoSuchKey: gone", false},
                        Case{503, "k", "S3 GetObject: status 503: SlowDown", true},
                        Case{200, "big", "S3 GetObject: object larger than 1000 bytes", false}}) {
    status = c.status;
    r = s3.GetObject("logs", c.key);
    EXPECT_EQ(r.error.text, c.text);
    EXPECT_EQ(r.error.transient, c.transient) << c.text;
  }
  // Nothing listens: a transient failure.
  Endpoint dead;
  ASSERT_TRUE(ParseEndpoint("http://127.0.0.1:1", dead));
  r = S3Client(dead, "us-east-1", TestKeys(), SystemClock()).GetObject("b", "k");
  // No answer came at all, which says nothing about the object, so another try is reasonable.
  EXPECT_TRUE(r.error.transient);
  EXPECT_NE(r.error.text.find("S3 GetObject: http client:"), std::string::npos);
}

}  // namespace
}  // namespace dorrik::aws
