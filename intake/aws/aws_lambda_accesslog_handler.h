// AWS API Gateway execution logs on ACL_AWS_HTTP_SERVICE_PORT (9008).
//
// A CloudWatch Logs forwarder posts each subscription batch, as plain JSON,
// to "/awslog". The batch's events are the gateway's execution log of one
// call: text lines that each begin with a fixed phrase ("HTTP Method: ",
// "Method request headers: ", "Received response. Status: ", ...). The
// intake picks the request and response facts out of them, builds one
// merged record, runs it through the pipeline and only then answers "OK".
//
//   POST /awslog
//   {"logEvents":[{"timestamp":1700000000000,
//                  "message":"HTTP Method: GET, Resource Path: /pets"}, ...]}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http/exchange.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

struct AwsAccessLogOptions {
  std::optional<std::string> port;  // ACL_AWS_HTTP_SERVICE_PORT; 9008 when unset
};

// Registers "/awslog" on the shared route table and serves it in plain HTTP
// on the port, once: when the listener stops (a port that cannot be bound)
// the reason is logged and the task ends. Every other listener of the
// shared table answers "/awslog" too.
void init_aws_accesslog(const AwsAccessLogOptions& options);
// Registers "/awslog" (once per process).
void RegisterAwsAccessLogRoute();

// The route handler: builds the record and runs the pipeline on a worker,
// then answers 200 "OK" (with "X-Qz-Logging-Level" when the batch made a
// record).
void aws_acl_data(const http::ExchangePtr& ex);

// The merged record of one posted batch, or null with the error text (the
// body is not CloudWatch JSON).
NormalizedMsgPtr normalize_src_aws_accesslog(std::string_view body, std::string* error);

}  // namespace dorrik
