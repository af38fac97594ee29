// Where an AWS service answers, and one signed call to it.
//
// The endpoint of a service is the standard override when one is set
// (AWS_ENDPOINT_URL_<SERVICE>, then AWS_ENDPOINT_URL), else the regional
// one ("https://sqs.us-east-1.amazonaws.com"). S3 buckets are addressed as
// a host of their own on the regional endpoint when the name allows it, and
// by path on an overridden endpoint.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/settings/env.h"
#include "intake/awsclient/sigv4.h"

namespace dorrik::aws {

struct Endpoint {
  std::string scheme = "https";
  std::string host;       // as the "Host" header carries it: name, and ":port" unless the scheme's own
  std::string base_path;  // path prefix of an overridden endpoint, without a trailing "/"
  bool overridden = false;
};

// Reads "scheme://host[:port][/path]"; false for anything else.
bool ParseEndpoint(std::string_view url, Endpoint& out);

// The endpoint of "sqs", "s3" or "sts" for the region. An override that does
// not parse is reported in `error`.
bool ServiceEndpoint(const AwsSettings& settings, std::string_view service, std::string_view region, Endpoint& out,
                     std::string& error);

struct ServiceCall {
  std::string method = "GET";
  Endpoint endpoint;
  std::string path = "/";  // URI-encoded, below the endpoint's base path
  Pairs query;             // decoded
  Pairs headers;           // signed and sent, besides those added here
  std::string body;
  std::string service;  // signing name: "sqs", "s3", "sts"
  std::string region;
  bool s3_payload_header = false;  // add "x-amz-content-sha256" (S3 wants it)
};

// Adds "Host", "X-Amz-Date", "X-Amz-Security-Token" (temporary keys) and the
// payload header, signs with the keys and sends.
http::ClientResponse SendSigned(http::HttpClient& client, const ServiceCall& call, const Credentials& creds,
                                std::chrono::system_clock::time_point now);

// A failed call: its text, and whether trying again later may succeed (no
// answer, a time-out, throttling, a 5xx or a credentials problem) or not
// (the object or queue is not there, or the request is wrong).
struct CallError {
  std::string text;
  bool transient = true;
  int status = 0;
  explicit operator bool() const { return !text.empty(); }
};

// Transient for status 0, 5xx, 408, 429, 401, 403 and the throttling codes.
bool TransientStatus(int status, std::string_view error_code);

}  // namespace dorrik::aws
