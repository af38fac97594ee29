// The WAF access events that Indusface writes to S3 (a JSON array per
// object) and their merged traffic records.
//
// Decoding is strict: every known key must carry its JSON type (null is
// allowed anywhere and leaves the field empty), or the whole object fails.
// Keys match without regard to case; unknown keys are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record/normalized_msg_info.h"

namespace dorrik::sqs_s3 {

struct indusfaceEvent {
  std::string domain;
  int64_t websiteId = 0;
  std::string client;
  std::string method;
  std::string uri;
  std::string date;
  int64_t inputByte = 0;
  int64_t outputByte = 0;
  int64_t timeTaken = 0;  // microseconds
  int64_t responseCode = 0;
  std::string requestHeader;   // a JSON object, as text
  std::string responseHeader;  // a JSON object, as text
  std::string uniqueId;
  std::string tlsVersion;
  std::string protocol;
  std::string country;
  std::string deployment;
  std::string saasBlock;
  std::string saasMachine;
  std::string alias;
  std::string countryCode;
  std::string sid;
  std::string sidValue;
  std::string userAgent;
  std::string parsedTimeStamp;
  int64_t bot = 0;
  int64_t botScore = 0;
  std::string apiId;
  std::string host;
};

// The events of one object; false with `error` when the content is not a
// JSON array of events of the right types.
bool DecodeIndusfaceEvents(std::string_view json, std::vector<indusfaceEvent>& out, std::string& error);
// One element of that array: an event, or null (an event with every field
// empty), under the same rules.
bool DecodeIndusfaceEvent(std::string_view json, indusfaceEvent& out, std::string& error);

// One record of the S3 event notification that an SQS message carries.
struct s3SQSRecord {
  std::string EventName;
  std::string Bucket;
  std::string Key;
  int64_t Size = 0;
};

// The notification's records (none for S3's test event); false with
// `error` when the body is not such a notification.
bool DecodeS3Event(std::string_view json, std::vector<s3SQSRecord>& out, std::string& error);

// Adds the members of a JSON object held as text to `headers`, each under
// its name as written: texts as they are, numbers in their shortest decimal
// form without exponent, booleans as "true"/"false"; null, lists and objects
// are skipped. Text that is not a JSON object adds nothing.
void indusfaceDecodeHeadersInto(std::string_view text, StringListMap& headers);

// The event's start: parsedTimeStamp, else date, in the first of the
// accepted forms that reads (RFC 3339 with or without fractions, then
// "YYYY-MM-DDThh:mm:ss.mmm", "YYYY-MM-DDThh:mm:ss" and "YYYY-MM-DD hh:mm:ss"
// as UTC); the current time when neither reads.
std::chrono::system_clock::time_point indusfaceStartTime(const indusfaceEvent& ev);

// The merged record of one event, or null with `error` ("Indusface: empty
// method", "Indusface: empty uri", "Indusface: empty URL after
// normalization").
NormalizedMsgPtr parseIndusfaceAndNormalize(const indusfaceEvent& ev, std::string* error);

// Counts the event, parses it and hands the record to the pipeline, under
// the fault guard "INDUSFACE_HANDLER".
void handleIndusfaceMessage(const indusfaceEvent& ev);

}  // namespace dorrik::sqs_s3
