/*
 * Receives and deletes SQS messages over the service's JSON protocol, where each operation is a
 * signed POST and a header names the action. ReceiveMessage and DeleteMessage build the JSON body
 * and pass it to Post, which gets the keys, sends the call and turns a failure into a CallError.
 * ParseReceiveAnswer reads the messages from a good answer. A received message is only hidden for
 * the visibility timeout, so it comes back unless DeleteMessage is called with its receipt handle.
 */
#include "intake/awsclient/sqs.h"

#include <boost/json.hpp>


namespace dorrik::aws {
namespace {

// Gives the text with its quotes and escapes, ready to be joined into a body: a"b becomes "a\"b".
std::string JsonText(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

// "com.amazonaws.sqs#QueueDoesNotExist" and its message from an error answer.
std::string ErrorText(std::string_view body, std::string& code) {
  // With an error code the parser does not throw on a body that is not JSON, such as a proxy's
  // HTML page; the text and code then stay empty.
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  std::string message;
  if (!ec && v.is_object()) {
    const auto& o = v.as_object();
    if (auto* t = o.if_contains("__type"); t && t->is_string()) {
      std::string_view type = t->as_string();
      // Keeps what follows "#", or the whole type when there is none. TransientStatus compares
      // against such bare codes.
      code = std::string(type.substr(type.find('#') == std::string_view::npos ? 0 : type.find('#') + 1));
    }
    // Either spelling is accepted; when both are present the later one, "Message", wins.
    for (const char* k : {"message", "Message"})
      if (auto* m = o.if_contains(k); m && m->is_string()) message = std::string(m->as_string());
  }
  return code.empty() ? message : message.empty() ? code : code + ": " + message;
}

}  // namespace

SqsClient::SqsClient(Endpoint endpoint, std::string region, std::shared_ptr<CredentialsProvider> creds, Clock clock,
                     std::chrono::seconds timeout)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      creds_(std::move(creds)),
      clock_(std::move(clock)),
      http_([&] {
        http::ClientOptions o;
        // This limit also spans a long poll, so it has to be longer than wait_time_seconds, or a
        // receive on a quiet queue ends as an error.
        o.timeout = timeout;
        o.connect_timeout = std::chrono::seconds(10);
        o.max_response_body = 16u << 20;
        return o;
      }()) {}

CallError SqsClient::Post(const std::string& target, const std::string& body, std::string& answer) {
  std::string op = "SQS " + target;
  CredentialsResult c = creds_->Retrieve();
  if (!c.error.empty()) return {op + ": failed to retrieve credentials: " + c.error, true, 0};
  ServiceCall call;
  call.method = "POST";
  call.endpoint = endpoint_;
  // The path stays "/" because the queue is named in the body, not in the URL.
  call.headers = {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Amz-Target", "AmazonSQS." + target}};
  call.body = body;
  call.service = "sqs";
  call.region = region_;
  http::ClientResponse rs = SendSigned(http_, call, c.creds, clock_());
  if (!rs.error.empty()) return {op + ": " + rs.error, true, 0};
  if (rs.status != 200) {
    std::string code;
    std::string text = ErrorText(rs.body, code);
    // The code can turn a 400 around: "ThrottlingException" is transient, "QueueDoesNotExist" is
    // not.
    return {op + ": status " + std::to_string(rs.status) + (text.empty() ? "" : ": " + text),
            TransientStatus(rs.status, code), rs.status};
  }
  answer = std::move(rs.body);
  // Success is the empty text, which makes the CallError false; its `transient` flag is still true
  // and means nothing here.
  return {};
}

bool ParseReceiveAnswer(std::string_view json, std::vector<SqsMessage>& out, std::string& error) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) {
    error = "ReceiveMessage answer is not a JSON object";
    return false;
  }
  const auto* list = v.as_object().if_contains("Messages");
  // No "Messages" member is the normal answer of an empty queue: success, with nothing added.
  if (!list || list->is_null()) return true;
  if (!list->is_array()) {
    error = "ReceiveMessage answer: Messages is not a list";
    return false;
  }
  for (const auto& m : list->as_array()) {
    // An entry that is not an object is passed over, and the rest of the batch is still read.
    if (!m.is_object()) continue;
    SqsMessage msg;
    const auto& o = m.as_object();
    auto text = [&](const char* k) {
      // A field that is missing or not a string becomes an empty string; the message is still
      // added.
      auto* p = o.if_contains(k);
      return p && p->is_string() ? std::string(p->as_string()) : std::string();
    };
    msg.message_id = text("MessageId");
    msg.body = text("Body");
    msg.receipt_handle = text("ReceiptHandle");
    out.push_back(std::move(msg));
  }
  return true;
}

ReceiveResult SqsClient::ReceiveMessage(const std::string& queue_url, const ReceiveParams& p) {
  ReceiveResult r;
  std::string body = "{\"QueueUrl\":" + JsonText(queue_url) +
                     ",\"MaxNumberOfMessages\":" + std::to_string(p.max_messages) +
                     ",\"WaitTimeSeconds\":" + std::to_string(p.wait_time_seconds) +
                     ",\"VisibilityTimeout\":" + std::to_string(p.visibility_timeout) + "}";
  std::string answer;
  r.error = Post("ReceiveMessage", body, answer);
  if (r.error) return r;
  std::string err;
  // Both parse errors arise before any message is added, so `messages` is empty here. The failure
  // is marked transient although the status was 200.
  if (!ParseReceiveAnswer(answer, r.messages, err)) r.error = {"SQS ReceiveMessage: " + err, true, 200};
  return r;
}

CallError SqsClient::DeleteMessage(const std::string& queue_url, const std::string& receipt_handle) {
  std::string body = "{\"QueueUrl\":" + JsonText(queue_url) + ",\"ReceiptHandle\":" + JsonText(receipt_handle) + "}";
  // Required by Post but not read: status 200 alone counts as success.
  std::string answer;
  return Post("DeleteMessage", body, answer);
}

}  // namespace dorrik::aws
