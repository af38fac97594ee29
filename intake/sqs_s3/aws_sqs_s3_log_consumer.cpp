/*
 * Receives S3 notices from an SQS queue and feeds the events of the objects they name to the
 * pipeline. init_sqs_s3_log_consumer guards Run, which checks the settings, retries LoadConfig
 * until it succeeds and then loops on receives. Each message goes through processSQSS3Message,
 * which calls downloadAndProcessIndusfaceLog per object and deletes the message last. The order
 * matters: deleting earlier would lose objects that still need a retry. The work is done one
 * message at a time on the calling task.
 */
#include "intake/sqs_s3/aws_sqs_s3_log_consumer.h"

#include <thread>

#include "core/guard/exception_handler.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/startup/heap_trim.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "intake/awsclient/credentials.h"
#include "intake/awsclient/sts.h"
#include "intake/decode/body_decode.h"
#include "intake/sqs_s3/indusface_event.h"
#include "intake/sqs_s3/indusface_stream.h"

namespace dorrik::sqs_s3 {
namespace {

constexpr int kDefaultWait = 20;
// Used after a failed set-up and after a failed receive, so that a lasting fault does not become a
// busy loop. The set-up log line spells out the 5 by hand; change both together.
constexpr auto kRetryPause = std::chrono::seconds(5);

// What LoadConfig prepares and Run builds its clients from. The SQS and S3 clients share the one
// credentials provider.
struct Clients {
  std::shared_ptr<aws::CredentialsProvider> creds;
  aws::Endpoint sqs, s3;
};

// The configuration for the region: the endpoints and the credential chain.
bool LoadConfig(const SqsS3ConsumerOptions& o, Clients& out, std::string& error) {
  const std::string& region = o.settings.Region;
  aws::ChainResult chain = aws::DefaultCredentialChain(o.aws, region, aws::SystemClock());
  if (!chain.provider) {
    error = chain.error;
    return false;
  }
  if (!aws::ServiceEndpoint(o.aws, "sqs", region, out.sqs, error) ||
      !aws::ServiceEndpoint(o.aws, "s3", region, out.s3, error))
    return false;
  out.creds = chain.provider;
  // With a role set, the chain's credentials serve just to call STS, and the role's credentials
  // replace them in out.creds for SQS and S3.
  if (!o.settings.AssumeRoleArn.empty()) {
    aws::Endpoint sts;
    if (!aws::ServiceEndpoint(o.aws, "sts", region, sts, error)) return false;
    auto client = std::make_shared<aws::StsClient>(sts, region, chain.provider, aws::SystemClock());
    aws::AssumeRoleParams p{o.settings.AssumeRoleArn, "tervolan-consumer-session", 3600, o.settings.ExternalId};
    out.creds = std::make_shared<aws::CachedCredentials>(std::make_shared<aws::AssumeRoleCredentials>(client, p),
                                                         aws::SystemClock());
    // Logs whether an external ID is set, not its value.
    LInfo(nullptr, "init_sqs_s3_log_consumer: assuming role ", o.settings.AssumeRoleArn,
          " (externalID set=", o.settings.ExternalId ? "true" : "false", ")");
  }
  return true;
}

void Run(const SqsS3ConsumerOptions& o) {
  const SqsS3Settings& s = o.settings;
  // Missing settings end the task instead of being retried: the options do not change while it
  // runs, so waiting could not help.
  if (s.QueueUrl.empty()) {
    LError(nullptr, "init_sqs_s3_log_consumer: SQS_S3_LOG_QUEUE_URL not set");
    return;
  }
  if (s.Region.empty()) {
    LError(nullptr, "init_sqs_s3_log_consumer: SQS_S3_LOG_AWS_REGION not set");
    return;
  }
  int wait = WaitTimeSecs(s);
  Clients c;
  // Clears the error between attempts, so each log line shows the reason of its own attempt.
  for (std::string err; !LoadConfig(o, c, err); err.clear()) {
    LError(nullptr, "init_sqs_s3_log_consumer: failed to load AWS config, retrying in ", 5, "s: ", err);
    std::this_thread::sleep_for(kRetryPause);
  }
  // A receive may take its whole wait; the peer gets 10 seconds more.
  aws::SqsClient sqs(c.sqs, s.Region, c.creds, aws::SystemClock(), std::chrono::seconds(wait + 10));
  // max_object bounds the object as stored; what it may inflate to is bounded separately by
  // max_decompressed.
  aws::S3Client s3(c.s3, s.Region, c.creds, aws::SystemClock(), o.max_object);
  LError(nullptr, "init_sqs_s3_log_consumer: started; queue=", MaskUrl(s.QueueUrl), " region=", s.Region,
         " assumeRole=", s.AssumeRoleArn.empty() ? "false" : "true", " waitTimeSecs=", wait);
  // The wait here must be the one the client's time-out was derived from. With 20 the client waits
  // up to 30 seconds, so an empty long poll ends before the time-out does.
  aws::ReceiveParams params{10, wait, 300};
  for (;;) {
    aws::ReceiveResult r = sqs.ReceiveMessage(s.QueueUrl, params);
    if (r.error) {
      Inc(TrafficStats.IndusfaceSQSReceiveFailed);
      LError(nullptr, "init_sqs_s3_log_consumer: ReceiveMessage error: ", r.error.text);
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    // A message that fails does not stop the others, since processSQSS3Message reports nothing
    // back. An empty batch leads straight to the next receive.
    for (const auto& m : r.messages) processSQSS3Message(sqs, s3, s.QueueUrl, m, o.max_decompressed);
  }
}

}  // namespace

int WaitTimeSecs(const SqsS3Settings& s) {
  if (!s.WaitTimeSecs) return kDefaultWait;
  auto n = settings::ParseDecimal(*s.WaitTimeSecs);
  // Both ends are allowed: "0" gives 0 and "20" gives 20, while "21" and text that is no number
  // are logged and give the default.
  if (n && *n >= 0 && *n <= 20) return static_cast<int>(*n);
  LError(nullptr, "init_sqs_s3_log_consumer: invalid SQS_S3_WAIT_TIME_SECS=", *s.WaitTimeSecs,
         " (must be 0–20), using default ", kDefaultWait);
  return kDefaultWait;
}

void init_sqs_s3_log_consumer(const SqsS3ConsumerOptions& options) {
  guard::ExceptionHandler("SQS_S3_LOG_CONSUMER", ExceptionStats.ACL, [&] { Run(options); });
}

DownloadError downloadAndProcessIndusfaceLog(aws::S3Client& s3, const std::string& bucket, const std::string& key,
                                             size_t max_decompressed) {
  aws::GetObjectResult got = s3.GetObject(bucket, key);
  // The one failure here that can be transient; decoding errors below are final, because the same
  // object would fail again.
  if (got.error) return {got.error.text, got.error.transient};
  if (!log::Enabled(log::Level::Trace)) {
    // The events are read from the object as it is inflated, one at a time.
    std::string err = ForEachIndusfaceEvent(got.body, max_decompressed, handleIndusfaceMessage);
    NoteLargeFree(got.body.capacity());
    // Events ahead of the fault may already have been handled here, whereas the tracing path
    // handles none unless the whole object decodes.
    if (!err.empty()) {
      Inc(TrafficStats.IndusfaceLogParseFailed);
      return {err, false};
    }
    return {};
  }
  // Tracing shows the object whole: it is decoded whole.
  std::string content = std::move(got.body);
  // The size test must come first, as it guards the two reads. The casts are needed where char is
  // signed: the byte 0x8b would read as -117 and not match.
  if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0x1f &&
      static_cast<unsigned char>(content[1]) == 0x8b) {
    UnzipResult z = unzipBody(nullptr, "gzip", content, max_decompressed);
    if (!z.error.empty()) {
      Inc(TrafficStats.IndusfaceLogParseFailed);
      return {z.error, false};
    }
  }
  LTrace(nullptr, "downloadAndProcessIndusfaceLog: s3://", bucket, "/", key, " length=", content.size(),
         " content=", MaskBody(content));
  std::vector<indusfaceEvent> events;
  std::string err;
  if (!DecodeIndusfaceEvents(content, events, err)) {
    Inc(TrafficStats.IndusfaceLogParseFailed);
    return {err, false};
  }
  LTrace(nullptr, "downloadAndProcessIndusfaceLog: ", events.size(), " events in s3://", bucket, "/", key);
  for (const auto& ev : events) handleIndusfaceMessage(ev);
  return {};
}

void processSQSS3Message(aws::SqsClient& sqs, aws::S3Client& s3, const std::string& queue_url,
                         const aws::SqsMessage& message, size_t max_decompressed) {
  // If something throws in here, the deletion at the end is not reached and the message stays on
  // the queue.
  guard::ExceptionHandler("SQS_S3_LOG_CONSUMER", ExceptionStats.ACL, [&] {
    Inc(TrafficStats.IndusfaceSQSMessages);
    std::vector<s3SQSRecord> records;
    std::string err;
    if (!DecodeS3Event(message.body, records, err)) {
      Inc(TrafficStats.IndusfaceS3InvalidEvent);
      LError(nullptr, "processSQSS3Message: invalid S3 event payload, leaving for retry: ", err);
      return;
    }
    // A notice without records skips this loop and is deleted right away.
    for (const auto& r : records) {
      LTrace(nullptr, "processSQSS3Message: event=", r.EventName, " object=s3://", r.Bucket, "/", r.Key,
             " size=", r.Size);
      DownloadError e = downloadAndProcessIndusfaceLog(s3, r.Bucket, r.Key, max_decompressed);
      if (!e) continue;
      // Counts passing and final failures alike. If the first of two objects succeeds and the
      // second fails for a passing reason, the return below keeps the message, and the first is
      // processed again with it.
      Inc(TrafficStats.IndusfaceS3DownloadFailed);
      LError(nullptr, "processSQSS3Message: failed s3://", r.Bucket, "/", r.Key, " err=", e.text);
      // A passing failure keeps the message: it comes back after its
      // visibility timeout and is tried whole again.
      if (e.transient) return;
    }
    // The condition is true when the deletion failed. The failure is just counted, so the message
    // can come back and its events be processed again.
    if (aws::CallError d = sqs.DeleteMessage(queue_url, message.receipt_handle)) {
      Inc(TrafficStats.IndusfaceSQSDeleteFailed);
      LError(nullptr, "processSQSS3Message: DeleteMessage failed: ", d.text);
    }
  });
}

}  // namespace dorrik::sqs_s3
