// Where the AWS clients get their keys: the standard credential chain and a
// cache that renews expiring keys before they run out.
//
// The chain takes the first source that is configured, in the order the AWS
// tools use: the static keys of the environment, the profile of the shared
// files, a web identity token with its role, the container endpoint, and
// last the instance metadata service (version 2, with a session token),
// unless AWS_EC2_METADATA_DISABLED is "true".
//
//   auto chain = DefaultCredentialChain(Env.Aws, region, clock);
//   if (!chain.error.empty()) ...            // nothing usable configured
//   CredentialsResult r = chain.provider->Retrieve();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/settings/env.h"
#include "intake/awsclient/sigv4.h"

namespace dorrik::aws {

using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SystemClock();

struct CredentialsResult {
  Credentials creds;
  std::string error;  // empty on success
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual CredentialsResult Retrieve() = 0;
};

// Keys that are given, and never change.
class StaticCredentials : public CredentialsProvider {
 public:
  explicit StaticCredentials(Credentials c) : creds_(std::move(c)) {}
  CredentialsResult Retrieve() override { return {creds_, {}}; }

 private:
  Credentials creds_;
};

// Holds the keys of `source` and asks it again only when they expire within
// `early` (or have no expiry and were never fetched). Safe from any thread.
class CachedCredentials : public CredentialsProvider {
 public:
  CachedCredentials(std::shared_ptr<CredentialsProvider> source, Clock clock,
                    std::chrono::seconds early = std::chrono::minutes(5));
  CredentialsResult Retrieve() override;

 private:
  std::shared_ptr<CredentialsProvider> source_;
  Clock clock_;
  std::chrono::seconds early_;
  std::mutex mu_;
  bool have_ = false;
  Credentials cached_;
};

// The container credentials endpoint: the full URI, or the relative one on
// 169.254.170.2, with the authorization token when one is set. A full URI
// must be https or name a loopback or container address.
class ContainerCredentials : public CredentialsProvider {
 public:
  explicit ContainerCredentials(const AwsSettings& settings);
  CredentialsResult Retrieve() override;
  // Empty when the URI may be used; else why not.
  static std::string CheckFullUri(const std::string& uri);

 private:
  std::string url_;
  std::string token_;
  std::string token_file_;
};

// The instance metadata service, version 2: a session token by PUT, the
// role name, then the role's keys.
class InstanceMetadataCredentials : public CredentialsProvider {
 public:
  explicit InstanceMetadataCredentials(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  CredentialsResult Retrieve() override;

 private:
  std::string endpoint_;
};

// Static keys of a profile ("[name]" in the credentials file, "[profile
// name]" or "[default]" in the config file). False when the profile has no
// keys in either file.
bool ProfileCredentials(const AwsSettings& settings, Credentials& out);

// Reads the JSON keys document that the container and metadata endpoints
// answer (AccessKeyId, SecretAccessKey, Token, Expiration).
CredentialsResult ParseCredentialsDocument(std::string_view json);

// An RFC 3339 UTC time ("2026-12-15T20:00:00Z", fractions allowed).
bool ParseIsoTime(std::string_view text, std::chrono::system_clock::time_point& out);

struct ChainResult {
  std::shared_ptr<CredentialsProvider> provider;  // renewing; null on error
  std::string source;  // "environment", "profile", "web identity", "container", "instance metadata"
  std::string error;
};

ChainResult DefaultCredentialChain(const AwsSettings& settings, const std::string& region, Clock clock);

}  // namespace dorrik::aws
