// Amazon SQS over the AWS JSON 1.0 protocol: ReceiveMessage and
// DeleteMessage, posted to the service endpoint with "X-Amz-Target".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "intake/awsclient/credentials.h"
#include "intake/awsclient/service_call.h"

namespace dorrik::aws {

struct SqsMessage {
  std::string message_id;
  std::string body;  // empty when the message has none
  std::string receipt_handle;
};

struct ReceiveParams {
  int max_messages = 10;
  int wait_time_seconds = 20;
  int visibility_timeout = 300;
};

struct ReceiveResult {
  std::vector<SqsMessage> messages;
  CallError error;
};

// One task's client: not shared between threads.
class SqsClient {
 public:
  // `timeout` bounds each call; a receive needs its wait time and more.
  SqsClient(Endpoint endpoint, std::string region, std::shared_ptr<CredentialsProvider> creds, Clock clock,
            std::chrono::seconds timeout);

  ReceiveResult ReceiveMessage(const std::string& queue_url, const ReceiveParams& params);
  CallError DeleteMessage(const std::string& queue_url, const std::string& receipt_handle);

 private:
  CallError Post(const std::string& target, const std::string& body, std::string& answer);

  Endpoint endpoint_;
  std::string region_;
  std::shared_ptr<CredentialsProvider> creds_;
  Clock clock_;
  http::HttpClient http_;
};

// Reads a ReceiveMessage answer; false with `error` for one that is not.
bool ParseReceiveAnswer(std::string_view json, std::vector<SqsMessage>& out, std::string& error);

}  // namespace dorrik::aws
