// Replies of the upload sends, read apart from the sending task.
//
// With DELAY_RESPONSE_READ_QUEUE_SIZE above 0 a successful send hands its
// reply to a process-wide bounded hand-off and returns at once; reader
// tasks (one started by each cloud connector task) take the replies and
// read them with readResponse, whose outcome only counts and logs: the send
// has already counted as a success. Without the hand-off the sender reads
// the reply itself and a failed read fails the send.
//
//   StartDelayResponseReader(64);                 // in each cloud connector task
//   if (DelayedReadEnabled()) HandOffReply(std::move(reply));   // waits while full
//   else auto r = readResponse(std::move(reply));
//
// Counters: AsyncEnqueueCount and AsyncDequeueCount (QueueStats) for the
// hand-off; SaasResponseReadFailed and SaasContentLengthReceived (the cloud
// connector's SaasStats) for every read, whichever connector sent.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/types/result.h"
#include "core/http/client.h"
#include "core/http/headers.h"

namespace dorrik {

// A reply whose body the HTTP client received, or failed to receive whole.
struct UploadReply {
  http::Headers headers;
  std::string body;
  std::string read_error;  // set when the body could not be read whole
  // Set when the body is still coming: readResponse reads it to its end.
  std::unique_ptr<http::PendingBody> rest;
};

// What a peer answered: its headers and body.
struct ReplyContent {
  http::Headers headers;
  std::string body;
  // Of a failed send: the status the peer answered (0: none), and whether
  // the exchange ran out of its time.
  int status = 0;
  bool timed_out = false;
};

// Reads a reply (the rest of its body first, when it is still coming): a
// read failure counts SaasResponseReadFailed and logs
// "Failed in reading the response err:"; otherwise the reply's declared
// length (its Content-Length, when it has one) is added to
// SaasContentLengthReceived.
// The headers are kept when the body failed.
Result<ReplyContent> readResponse(UploadReply reply);

// Makes the hand-off with `capacity` replies the first time (later calls
// keep it) and starts one reader task on it. Nothing when `capacity` is 0.
void StartDelayResponseReader(size_t capacity);
bool DelayedReadEnabled();

// Hands a reply to the readers, waiting while the hand-off is full, and
// counts AsyncEnqueueCount.
void HandOffReply(UploadReply reply);

// One reader's body: traces "SAAS startDelayResponseReader", then takes and
// reads replies until StopDelayResponseReadersForTest().
void startDelayResponseReader();

// Ends the readers (waiting for them) and removes the hand-off.
void StopDelayResponseReadersForTest();

}  // namespace dorrik
