// The AWS Security Token Service, query protocol: AssumeRole (signed with
// the keys of the chain) and AssumeRoleWithWebIdentity (unsigned, with the
// token file's content), each answering temporary keys in XML.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/http/client.h"
#include "intake/awsclient/credentials.h"
#include "intake/awsclient/service_call.h"

namespace dorrik::aws {

struct AssumeRoleParams {
  std::string role_arn;
  std::string session_name;
  int duration_seconds = 3600;
  std::optional<std::string> external_id;
};

class StsClient {
 public:
  // `base` signs AssumeRole; web identity calls need none.
  StsClient(Endpoint endpoint, std::string region, std::shared_ptr<CredentialsProvider> base, Clock clock);

  CredentialsResult AssumeRole(const AssumeRoleParams& params);
  CredentialsResult AssumeRoleWithWebIdentity(const std::string& role_arn, const std::string& session_name,
                                              const std::string& token);

 private:
  CredentialsResult Call(const std::string& action, const Pairs& params, bool sign);

  Endpoint endpoint_;
  std::string region_;
  std::shared_ptr<CredentialsProvider> base_;
  Clock clock_;
  std::mutex mu_;
  http::HttpClient http_;
};

// The keys of an AssumeRole or AssumeRoleWithWebIdentity answer, or the
// text of an error answer ("Code: Message").
CredentialsResult ParseStsAnswer(std::string_view xml, int status);

class AssumeRoleCredentials : public CredentialsProvider {
 public:
  AssumeRoleCredentials(std::shared_ptr<StsClient> sts, AssumeRoleParams params)
      : sts_(std::move(sts)), params_(std::move(params)) {}
  CredentialsResult Retrieve() override { return sts_->AssumeRole(params_); }

 private:
  std::shared_ptr<StsClient> sts_;
  AssumeRoleParams params_;
};

// Reads the token file on every renewal: the platform rotates it.
class WebIdentityCredentials : public CredentialsProvider {
 public:
  WebIdentityCredentials(std::shared_ptr<StsClient> sts, std::string role_arn, std::string session_name,
                         std::string token_file)
      : sts_(std::move(sts)),
        role_arn_(std::move(role_arn)),
        session_name_(std::move(session_name)),
        token_file_(std::move(token_file)) {}
  CredentialsResult Retrieve() override;

 private:
  std::shared_ptr<StsClient> sts_;
  std::string role_arn_, session_name_, token_file_;
};

}  // namespace dorrik::aws
