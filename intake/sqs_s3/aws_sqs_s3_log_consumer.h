// The SQS/S3 WAF-event intake: one task long-polls an SQS queue of S3
// event notifications, fetches each announced object (a JSON array of WAF
// events, plain or gzip), turns every event into a merged record and runs
// the pipeline. Nothing is answered.
//
// A message is deleted only after every object it names was tried: an
// object that fails for a passing reason (no answer, a time-out, throttling,
// a 5xx, a credentials problem) stops the message and leaves it on the queue
// for redelivery, while one that is missing or unreadable is counted and
// skipped. Records done before a redelivery may come twice, with the same Id.
#pragma once

#include <string>

#include "core/settings/env.h"
#include "intake/awsclient/s3.h"
#include "intake/awsclient/sqs.h"

namespace dorrik::sqs_s3 {

struct SqsS3ConsumerOptions {
  SqsS3Settings settings;
  AwsSettings aws;
  // Bounds of one object in memory.
  size_t max_object = 64u << 20;
  size_t max_decompressed = 512u << 20;
};

// The long-poll wait: 20, or SQS_S3_WAIT_TIME_SECS when it is 0 to 20
// (anything else is logged and gives 20).
int WaitTimeSecs(const SqsS3Settings& settings);

// Sets up the clients and receives for ever; returns only when a required
// setting is missing. Runs on a task of its own, under its own guard.
void init_sqs_s3_log_consumer(const SqsS3ConsumerOptions& options);

struct DownloadError {
  std::string text;
  bool transient = false;  // leave the message for redelivery
  explicit operator bool() const { return !text.empty(); }
};

// Fetches one object, decompresses it when it starts with the gzip magic,
// decodes the events and hands each to handleIndusfaceMessage.
DownloadError downloadAndProcessIndusfaceLog(aws::S3Client& s3, const std::string& bucket, const std::string& key,
                                             size_t max_decompressed);

// One received message: its objects, then its deletion.
void processSQSS3Message(aws::SqsClient& sqs, aws::S3Client& s3, const std::string& queue_url,
                         const aws::SqsMessage& message, size_t max_decompressed);

}  // namespace dorrik::sqs_s3
