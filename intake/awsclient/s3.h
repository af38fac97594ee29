// Amazon S3 GetObject: the whole object into memory, bounded.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/http/client.h"
#include "intake/awsclient/credentials.h"
#include "intake/awsclient/service_call.h"

namespace dorrik::aws {

struct GetObjectResult {
  std::string body;
  CallError error;
};

// One task's client: not shared between threads. A fetch has no overall
// limit but fails once no byte arrived for `stall`; an object past
// `max_object` bytes fails without being retried.
class S3Client {
 public:
  S3Client(Endpoint endpoint, std::string region, std::shared_ptr<CredentialsProvider> creds, Clock clock,
           size_t max_object = 64u << 20, std::chrono::seconds stall = std::chrono::seconds(60));

  GetObjectResult GetObject(const std::string& bucket, const std::string& key);

 private:
  Endpoint endpoint_;
  std::string region_;
  std::shared_ptr<CredentialsProvider> creds_;
  Clock clock_;
  size_t max_object_;
  http::HttpClient http_;
};

// The endpoint and path of an object: the bucket as a host of its own on
// the regional endpoint when its name allows it (lower case letters, digits
// and "-"), else, and always on an overridden endpoint, by path.
void ObjectLocation(const Endpoint& service, const std::string& bucket, const std::string& key, Endpoint& host,
                    std::string& path);

}  // namespace dorrik::aws
