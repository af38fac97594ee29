/*
 * Runs the metrics sink in two ways: its service object behind a real gRPC server on loopback, and
 * its start function against ports it cannot use. In the fixture a client stub streams messages,
 * and the tests then read the call's status, the message counter and the kept text. The start
 * tests judge by the log, since the function returns nothing.
 */
#include "intake/envoy/metrics_service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "core/settings/test_support.h"
#include "core/stats/envoy_metrics.h"
#include "core/stats/stats_records.h"
#include "envoy/service/metrics/v3/metrics_service.grpc.pb.h"

namespace dorrik {
namespace {

namespace metrics = envoy::service::metrics::v3;

// The service on a loopback port of its own, with a client stub.
class MetricsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters outlive a test, so they are cleared here and the tests can expect absolute
    // values.
    TrafficStats.Clear();
    service_ = MakeMetricsService();
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free one; port_ is filled in when BuildAndStart binds it, so
    // the channel must be made after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(service_.get());
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = metrics::MetricsService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { server_->Shutdown(); }

  static metrics::StreamMetricsMessage Message(const std::string& node, const std::string& family) {
    metrics::StreamMetricsMessage m;
    m.mutable_identifier()->mutable_node()->set_id(node);
    auto* f = m.add_envoy_metrics();
    f->set_name(family);
    f->set_type(io::prometheus::client::COUNTER);
    f->add_metric()->mutable_counter()->set_value(7);
    return m;
  }

  // Declared before server_ and so destroyed after it: the server does not own a registered
  // service, which must outlive it.
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<metrics::MetricsService::Stub> stub_;
  int port_ = 0;
};

TEST_F(MetricsServiceTest, TheFirstMessageOfAStreamIsCountedAndKept) {
  grpc::ClientContext ctx;
  metrics::StreamMetricsResponse response;
  auto writer = stub_->StreamMetrics(&ctx, &response);
  writer->Write(Message("envoy-node-1", "cluster.upstream_rq"));
  writer->Write(Message("envoy-node-2", "second"));  // not read: the call has ended
  writer->Write(Message("envoy-node-3", "third"));
  writer->WritesDone();
  // The status is success although two messages were left unread, so a sender sees no failure.
  grpc::Status st = writer->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Get(TrafficStats.MetricMessages), 1u);
  std::string text = LastEnvoyMetricsText();
  EXPECT_NE(text.find("id: \"envoy-node-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("cluster.upstream_rq"), std::string::npos) << text;
  EXPECT_EQ(text.find("envoy-node-2"), std::string::npos) << text;
}

TEST_F(MetricsServiceTest, AStreamClosedAtOnceCountsNothing) {
  testing::LogCapture logs(log::Level::Error);
  grpc::ClientContext ctx;
  metrics::StreamMetricsResponse response;
  auto writer = stub_->StreamMetrics(&ctx, &response);
  // Half-closing without a message makes the server's first read fail while the call is not
  // cancelled, which selects the "ended" answer.
  writer->WritesDone();
  grpc::Status st = writer->Finish();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_message(), "the stream ended before its first message");
  EXPECT_EQ(Get(TrafficStats.MetricMessages), 0u);
  EXPECT_TRUE(logs.Has("Error occured : the stream ended before its first message"));
}

TEST(MetricServiceStart, ATakenPortEndsTheSinkWithOneLine) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The port was bound as 0, so the chosen number has to be read back from the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin6_port));

  testing::LogCapture logs(log::Level::Info);
  InitMetricService({port});  // returns: the port is taken
  EXPECT_EQ(logs.Count("failed to listen: "), 1);
  EXPECT_NE(logs.LineOf("failed to listen: ").find("address already in use"), std::string::npos)
      << logs.LineOf("failed to listen: ");
  EXPECT_FALSE(logs.Has("Metric Service listening on "));

  // Text that is no number is refused before any socket is made. The capture still holds the first
  // failure, hence a count of 2.
  InitMetricService({"not-a-port"});
  EXPECT_EQ(logs.Count("failed to listen: "), 2);
  ::close(fd);
}

}  // namespace
}  // namespace dorrik
