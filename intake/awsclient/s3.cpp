/*
 * Fetches S3 objects whole into memory, one signed GET per call. GetObject takes keys from the
 * provider, lets ObjectLocation choose host and path, and hands the call to SendSigned with the
 * clock's current time. The body is filled only on status 200; other outcomes set the error and
 * say whether a retry may help.
 */
#include "intake/awsclient/s3.h"

#include <pugixml.hpp>

namespace dorrik::aws {
namespace {

// A name with a dot, such as "my.bucket", goes by path: as a host it would add a second label,
// which a wildcard TLS certificate does not match.
bool VirtualHostBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return b.front() != '-' && b.back() != '-';
}

}  // namespace

void ObjectLocation(const Endpoint& service, const std::string& bucket, const std::string& key, Endpoint& host,
                    std::string& path) {
  host = service;
  if (!service.overridden && VirtualHostBucket(bucket)) {
    host.host = bucket + "." + service.host;
    // The key keeps its slashes: "a/b c" becomes "/a/b%20c".
    path = "/" + UriEncode(key, true);
  } else {
    path = "/" + UriEncode(bucket, false) + "/" + UriEncode(key, true);
  }
}

S3Client::S3Client(Endpoint endpoint, std::string region, std::shared_ptr<CredentialsProvider> creds, Clock clock,
                   size_t max_object, std::chrono::seconds stall)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      creds_(std::move(creds)),
      clock_(std::move(clock)),
      max_object_(max_object),
      http_([&] {
        http::ClientOptions o;
        o.timeout = std::chrono::milliseconds(0);
        o.stall_timeout = stall;
        o.connect_timeout = std::chrono::seconds(10);
        o.max_response_body = max_object;
        return o;
      }()) {}

GetObjectResult S3Client::GetObject(const std::string& bucket, const std::string& key) {
  GetObjectResult r;
  CredentialsResult c = creds_->Retrieve();
  if (!c.error.empty()) {
    r.error = {"S3 GetObject: failed to retrieve credentials: " + c.error, true, 0};
    return r;
  }
  ServiceCall call;
  call.method = "GET";
  ObjectLocation(endpoint_, bucket, key, call.endpoint, call.path);
  call.service = "s3";
  call.region = region_;
  call.s3_payload_header = true;
  http::ClientResponse rs = SendSigned(http_, call, c.creds, clock_());
  // Tested ahead of rs.error so that an oversized object counts as permanent; the branch below
  // would mark it transient and have it fetched again.
  if (rs.body_over_limit) {
    r.error = {"S3 GetObject: object larger than " + std::to_string(max_object_) + " bytes", false, 0};
    return r;
  }
  if (!rs.error.empty()) {
    r.error = {"S3 GetObject: " + rs.error, true, 0};
    return r;
  }
  if (rs.status != 200) {
    std::string code, message;
    pugi::xml_document doc;
    // A body that is not XML leaves code and message empty, and the status alone then decides
    // whether the failure is transient.
    if (doc.load_buffer(rs.body.data(), rs.body.size())) {
      code = doc.child("Error").child_value("Code");
      message = doc.child("Error").child_value("Message");
    }
    std::string text = "S3 GetObject: status " + std::to_string(rs.status);
    if (!code.empty()) text += ": " + code;
    if (!message.empty()) text += ": " + message;
    r.error = {text, TransientStatus(rs.status, code), rs.status};
    return r;
  }
  r.body = std::move(rs.body);
  return r;
}

}  // namespace dorrik::aws
