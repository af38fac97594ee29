/*
 * Runs a local HTTP server that plays the decryption service. Its handler parses each request,
 * picks an answer under mu_, records the request if recording is on, and replies after the lock is
 * released. Tests may therefore change answers or read the record while requests are being served.
 */
#include "tests/support/fake_decryption.h"

#include <stdexcept>
#include <thread>

#include <boost/json.hpp>

#include "core/http/server.h"

namespace dorrik::testing {

namespace json = boost::json;

FakeDecryptionService::FakeDecryptionService() {
  http::ListenerOptions o;
  // Port 0 lets the system pick a free port, which Url() then reads back from the server.
  o.address = "127.0.0.1:0";
  o.label = "fake decryption: ";
  o.on_accept = [this] { connections_.fetch_add(1); };
  o.handler = [this](const http::ExchangePtr& ex) {
    requests_.fetch_add(1);
    const http::Request& rq = ex->request();
    json::error_code ec;
    // The error code form does not throw. A body that is not a JSON object leaves both fields
    // empty, and the request is still counted, recorded and answered.
    json::value v = json::parse(rq.body, ec);
    Seen s;
    if (!ec && v.is_object()) {
      if (auto* u = v.as_object().if_contains("apiUrl"); u && u->is_string()) s.apiUrl = u->as_string();
      if (auto* p = v.as_object().if_contains("apiPayload"); p && p->is_string()) s.apiPayload = p->as_string();
    }
    s.clientId = std::string(rq.headers.Value("Vorn-Client-Id"));
    s.clientSecret = std::string(rq.headers.Value("Vorn-Client-Secret"));
    s.contentType = std::string(rq.headers.Value("Content-Type"));
    Answer a;
    {
      std::lock_guard g(mu_);
      auto it = answers_.find(s.apiPayload);
      if (it != answers_.end()) {
        a = it->second;
      } else if (default_) {
        a = *default_;
      } else {
        // For the payload "abc" the body is {"statusCode":"000","decryptedPayload":["abc"]}.
        json::object o{{"statusCode", "000"}, {"decryptedPayload", json::array{json::string(s.apiPayload)}}};
        a.body = json::serialize(o);
      }
      // Moved from last, because the answer is chosen by s.apiPayload above.
      if (recording_) seen_.push_back(std::move(s));
    }
    ex->response().Set(a.status, a.body, "application/json");
    if (a.delay.count() > 0) {
      // Off the I/O thread: the answer goes out when the delay is over.
      http::RunOnWorker(ex, [delay = a.delay](http::Exchange&) { std::this_thread::sleep_for(delay); });
    }
  };
  std::string err;
  server_ = http::Server::Start(std::move(o), &err);
  if (!server_) throw std::runtime_error("fake decryption service: " + err);
}

FakeDecryptionService::~FakeDecryptionService() {
  // The handler uses this object's members. server_ is declared first and would be destroyed last,
  // so it is stopped here while the others still exist.
  if (server_) server_->Stop();
}

std::string FakeDecryptionService::Url() const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/decrypt";
}

void FakeDecryptionService::SetAnswer(const std::string& payload, Answer a) {
  std::lock_guard g(mu_);
  answers_[payload] = std::move(a);
}

void FakeDecryptionService::SetDefault(Answer a) {
  std::lock_guard g(mu_);
  default_ = std::make_unique<Answer>(std::move(a));
}

std::vector<FakeDecryptionService::Seen> FakeDecryptionService::SeenRequests() const {
  std::lock_guard g(mu_);
  return seen_;
}

}  // namespace dorrik::testing
