#include "pipeline/upload/delayed_reply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/queue/queue.h"
#include "core/settings/connector_settings.h"
#include "core/settings/env.h"
#include "core/settings/run_mode.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "pipeline/upload/connector.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// A loopback peer that reads each request whole and writes a fixed answer,
// then closes the connection (so each answer's body ends as the text says).
class RawCloud {
 public:
  explicit RawCloud(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawCloud() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  int Requests() const { return requests_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t want = std::string::npos;
      while (want == std::string::npos || in.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end = in.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          size_t at = in.find("Content-Length: ");
          size_t body = at == std::string::npos || at > end ? 0 : std::stoul(in.substr(at + 16));
          want = end + 4 + body;
        }
      }
      requests_++;
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

bool WaitUntil(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class DelayedReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEnvSettingsForTest();
    SaasStats.Clear();
    QueueStats.Clear();
  }
  void TearDown() override {
    StopDelayResponseReadersForTest();
    for (const char* v : {"SAAS_PROTOCOL", "SAAS_SERVER_NAME", "SAAS_SERVER_PORT", "DELAY_RESPONSE_READ_QUEUE_SIZE"})
      unsetenv(v);
    ResetEnvSettingsForTest();
  }
  LogConnectorType Connector(uint16_t port, int delay_queue) {
    setenv("SAAS_PROTOCOL", "http", 1);
    setenv("SAAS_SERVER_NAME", "127.0.0.1", 1);
    setenv("SAAS_SERVER_PORT", std::to_string(port).c_str(), 1);
    setenv("DELAY_RESPONSE_READ_QUEUE_SIZE", std::to_string(delay_queue).c_str(), 1);
    return ConfigureSaasConnector(ReadSaasConnectorSettings());
  }
  testing::LogCapture logs_{log::Level::Error};
};

// A 200 whose body is cut short: the sender that reads it fails the send;
// with the hand-off the send has succeeded and the reader only counts and
// logs the failure.
TEST_F(DelayedReplyTest, BodyCutShortFailsOnlyTheSenderThatReadsIt) {
  RawCloud cloud("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  for (bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "delayed" : "read by the sender");
    SaasStats.Clear();
    QueueStats.Clear();
    LogConnectorType c = Connector(cloud.Port(), delayed ? 4 : 0);
    if (delayed) StartDelayResponseReader(static_cast<size_t>(c.Config.DelayRespReadQueueSize));
    EXPECT_EQ(DelayedReadEnabled(), delayed);
    ConnectorTaskIO io(ConnectorClientOptions(c, c.Config.APILogsServerURL));
    SendResult r = sendHTTPThreaded(c, io, 0, "test", c.Config.APILogsServerURL, {}, "{}", false);
    EXPECT_EQ(r.ok(), delayed) << r.error;
    EXPECT_EQ(r.error.empty(), delayed);
    EXPECT_TRUE(WaitUntil([] { return SaasStats.SaasResponseReadFailed.load() == 1; }));
    EXPECT_EQ(SaasStats.SaasMessagesSent.load(), 1u);
    EXPECT_EQ(SaasStats.SaasSendingFailed.load(), 0u);
    EXPECT_EQ(SaasStats.SaasContentLengthReceived.load(), 0u);
    EXPECT_EQ(QueueStats.AsyncEnqueueCount.load(), delayed ? 1u : 0u);
    EXPECT_EQ(QueueStats.AsyncDequeueCount.load(), delayed ? 1u : 0u);
    EXPECT_TRUE(logs_.Has("Failed in reading the response err:"));
    StopDelayResponseReadersForTest();
  }
}

// With DELAY_RESPONSE_READ_QUEUE_SIZE the cloud connector task starts a
// reader; its records still arrive, every reply passes the hand-off and its
// declared length is counted.
TEST_F(DelayedReplyTest, ConnectorTaskHandsItsRepliesToTheReader) {
  RawCloud cloud("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  Env.MinBatchedSaasMsg = 1;
  LogConnectorType c = Connector(cloud.Port(), 64);
  SaasEnqueueEnabled = true;
  auto q = create_queue("SAAS_CONNECTOR_QUEUE");
  for (int i = 0; i < 3; ++i) {
    auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
    r->Id = "id-" + std::to_string(i);
    r->IdentifiedApp = "app" + std::to_string(i);  // one batch each
    ASSERT_TRUE(q->enqueueNormalizedMsg(std::move(r)));
  }
  std::atomic<bool> stop{false};
  std::thread task([&] { RunConnectorTask(c, *q, 0, &stop); });
  EXPECT_TRUE(WaitUntil([] { return QueueStats.AsyncDequeueCount.load() == 3; }));
  stop = true;
  task.join();
  EXPECT_EQ(cloud.Requests(), 3);
  EXPECT_EQ(SaasStats.SaasNormalizedMsg.load(), 3u);
  EXPECT_EQ(QueueStats.AsyncEnqueueCount.load(), 3u);
  EXPECT_TRUE(WaitUntil([] { return SaasStats.SaasContentLengthReceived.load() == 6; }));
  EXPECT_EQ(SaasStats.SaasResponseReadFailed.load(), 0u);
}

}  // namespace
}  // namespace dorrik
