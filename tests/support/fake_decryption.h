// A loopback stand-in for the payload decryption service, for tests and
// benchmarks: answers each POST by the rule for its "apiPayload" (or the
// default rule), records what it received and counts the connections it
// accepted.
//
//   FakeDecryptionService fake;                  // listens on 127.0.0.1
//   fake.SetAnswer("secret", {200, R"({"statusCode":"000","decryptedPayload":["plain"]})"});
//   ... DECRYPTION_SERVER_URL = fake.Url() ...
//   fake.Connections();  fake.Seen();
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dorrik::http {
class Server;
}

namespace dorrik::testing {

class FakeDecryptionService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // answered this much later
  };
  struct Seen {
    std::string apiUrl;
    std::string apiPayload;
    std::string clientId;      // "Vorn-Client-Id", empty when absent
    std::string clientSecret;  // "Vorn-Client-Secret"
    std::string contentType;
  };

  FakeDecryptionService();
  ~FakeDecryptionService();

  std::string Url() const;  // "http://127.0.0.1:<port>/decrypt"
  // The answer for requests whose "apiPayload" is `payload`.
  void SetAnswer(const std::string& payload, Answer a);
  // The answer for every other request; at first "000" with the payload
  // itself as the plain text.
  void SetDefault(Answer a);
  // Records what it received only while on (off for load runs).
  void SetRecording(bool on) { recording_ = on; }

  uint64_t Connections() const { return connections_.load(); }
  uint64_t Requests() const { return requests_.load(); }
  std::vector<Seen> SeenRequests() const;

 private:
  std::unique_ptr<http::Server> server_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> requests_{0};
  std::atomic<bool> recording_{true};
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::unique_ptr<Answer> default_;
  std::vector<Seen> seen_;
};

}  // namespace dorrik::testing
