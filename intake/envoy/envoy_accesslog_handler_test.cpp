/*
 * Drives the v3 access-log service over real gRPC streams on a loopback port and judges it by the
 * stream statuses and by how far the counters move. Start brings up the gRPC server, then a
 * listener that passes connections to it, then the client channel and stub, so a test calls it
 * first. Counters, gRPC limits and the request budget belong to the whole process: tests compare
 * with values read beforehand and put changed limits back. The last test sends raw bytes through a
 * generic stub.
 */
#include "intake/envoy/envoy_accesslog_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "core/http/grpc_server.h"
#include "core/http/request_budget.h"
#include "core/http/server.h"
#include "core/stats/stats_records.h"
#include "envoy/service/accesslog/v3/als.grpc.pb.h"

namespace dorrik {
namespace {

namespace v3 = envoy::service::accesslog::v3;

// The v3 service behind a listener that hands it every gRPC connection.
class AccessLogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = http::DefaultGrpcLimits();
    service_ = MakeAccessLogServiceV3();
  }
  // Takes the call limit from the test, so the defaults are changed before the server and its
  // options are made.
  void Start(int max_calls) {
    http::GrpcLimits l = saved_;
    l.max_calls = max_calls;
    http::SetDefaultGrpcLimits(l);
    http::GrpcServerOptions g;
    g.services = {service_.get()};
    std::string err;
    grpc_ = http::StartGrpcServer(std::move(g), &err);
    ASSERT_TRUE(grpc_) << err;
    http::ListenerOptions o;
    o.address = "127.0.0.1:0";
    o.http1 = false;
    o.grpc = grpc_.get();
    listener_ = http::Server::Start(std::move(o), &err);
    ASSERT_TRUE(listener_) << err;
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(listener_->Port()), grpc::InsecureChannelCredentials());
    stub_ = v3::AccessLogService::NewStub(channel_);
  }
  // The listener stops first, so that no new connection reaches the gRPC server while it shuts
  // down. Calls still open after two seconds are cancelled. Either pointer is null when Start
  // failed part of the way.
  void TearDown() override {
    if (listener_) listener_->Stop();
    if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    http::SetDefaultGrpcLimits(saved_);
  }

  // An open stream that has sent one message (so its call runs).
  struct Stream {
    grpc::ClientContext ctx;
    v3::StreamAccessLogsResponse resp;
    std::unique_ptr<grpc::ClientWriter<v3::StreamAccessLogsMessage>> writer;
  };
  // The result of Write is not looked at: a refused stream may already be closed, and Finish gives
  // the status that counts. The deadline keeps a stuck stream from hanging the test.
  std::unique_ptr<Stream> Open(const v3::StreamAccessLogsMessage& first) {
    auto s = std::make_unique<Stream>();
    s->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    s->writer = stub_->StreamAccessLogs(&s->ctx, &s->resp);
    s->writer->Write(first);
    return s;
  }

  http::GrpcLimits saved_;
  // Declared ahead of grpc_, so destroyed after it: a gRPC server does not own its services and
  // needs them for as long as it lives.
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<http::Server> listener_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v3::AccessLogService::Stub> stub_;
};

v3::StreamAccessLogsMessage TcpOnly() {
  v3::StreamAccessLogsMessage m;
  // Touching the list sets the oneof even with nothing in it. The service counts such a message in
  // AccessLogMessages and leaves AccessLogCounter alone.
  m.mutable_tcp_logs();
  return m;
}

v3::StreamAccessLogsMessage HttpEntries(int n, size_t path_bytes = 8) {
  v3::StreamAccessLogsMessage m;
  for (int i = 0; i < n; ++i) {
    auto* e = m.mutable_http_logs()->add_log_entry();
    e->mutable_request()->set_path("/" + std::string(path_bytes, 'p'));
    e->mutable_request()->set_request_id("id-" + std::to_string(i));
  }
  return m;
}

// Polls up to 500 times with 10 ms pauses, about five seconds. The call after the loop gives the
// answer, so f must stay true once it has become so.
bool WaitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

TEST_F(AccessLogServiceTest, StreamsPastTheCallLimitAreRefusedAndCounted) {
  ASSERT_NO_FATAL_FAILURE(Start(2));
  const uint64_t messages = TrafficStats.AccessLogMessages.load();
  auto a = Open(TcpOnly());
  auto b = Open(TcpOnly());
  // Open returns without waiting for the service to read. The counter shows that both calls have
  // passed the gate and hold their places; without this wait the third stream could take one of
  // them.
  ASSERT_TRUE(WaitFor([&] { return TrafficStats.AccessLogMessages.load() == messages + 2; }));

  const uint64_t refused = TrafficStats.GrpcCallsRefused.load();
  auto c = Open(TcpOnly());
  grpc::Status st = c->writer->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_EQ(TrafficStats.GrpcCallsRefused.load(), refused + 1);

  // A stream that ends gives its place back.
  a->writer->WritesDone();
  EXPECT_TRUE(a->writer->Finish().ok());
  auto d = Open(TcpOnly());
  ASSERT_TRUE(WaitFor([&] { return TrafficStats.AccessLogMessages.load() == messages + 3; }));
  for (Stream* s : {b.get(), d.get()}) {
    s->writer->WritesDone();
    EXPECT_TRUE(s->writer->Finish().ok());
  }
  EXPECT_EQ(TrafficStats.GrpcCallsRefused.load(), refused + 1);
}

// Streams that come at once past the limit are each refused by the call
// limit, in this daemon's words, and counted: none is turned away by the
// server's thread pool first, unseen. The burst stays inside the server's
// spare threads less its pollers, so that no timing of the refusals can
// have more of them in flight than there are threads to run them; a margin
// of a few threads, as before, refuses most of such a burst uncounted.
TEST_F(AccessLogServiceTest, ABurstPastTheCallLimitIsRefusedAndCountedWhole) {
  ASSERT_NO_FATAL_FAILURE(Start(2));
  const uint64_t messages = TrafficStats.AccessLogMessages.load();
  auto a = Open(TcpOnly());
  auto b = Open(TcpOnly());
  ASSERT_TRUE(WaitFor([&] { return TrafficStats.AccessLogMessages.load() == messages + 2; }));

  const uint64_t refused = TrafficStats.GrpcCallsRefused.load();
  constexpr int kBurst = 20;
  std::vector<std::unique_ptr<Stream>> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(Open(TcpOnly()));
  int ours = 0;
  for (auto& s : burst) {
    grpc::Status st = s->writer->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    // gRPC's own thread limit answers with the same status code, so only the text tells whose
    // refusal it was.
    if (st.error_message() == "server busy: too many calls") ++ours;
  }
  EXPECT_EQ(ours, kBurst);
  EXPECT_EQ(TrafficStats.GrpcCallsRefused.load(), refused + kBurst);
  for (Stream* s : {a.get(), b.get()}) {
    s->writer->WritesDone();
    EXPECT_TRUE(s->writer->Finish().ok());
  }
}

TEST_F(AccessLogServiceTest, AMessageWithoutRoomInTheBudgetEndsItsStream) {
  ASSERT_NO_FATAL_FAILURE(Start(16));
  http::RequestBudget& budget = http::SharedRequestBudget();
  const size_t limit = budget.Limit();
  budget.SetLimit(64 << 10);
  const uint64_t refused = TrafficStats.GrpcCallsRefused.load();
  const uint64_t budget_refused = budget.Refused();
  const uint64_t entries = TrafficStats.AccessLogCounter.load();

  // Four paths of 32768 bytes make over 131072 bytes, twice the limit of 65536. The hold is
  // refused before the frame is parsed, so the entry counter stays where it was.
  auto big = Open(HttpEntries(4, 32 << 10));  // about 128 KB on the wire
  grpc::Status st = big->writer->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_EQ(TrafficStats.GrpcCallsRefused.load(), refused + 1);
  EXPECT_EQ(budget.Refused(), budget_refused + 1);
  EXPECT_EQ(TrafficStats.AccessLogCounter.load(), entries);

  // The same entries in small messages fit, one message at a time.
  auto small = Open(HttpEntries(1, 32 << 10));
  // Two such frames together would pass 65536 bytes, so four in a row succeed only if each hold is
  // given back before the next frame is held.
  for (int i = 0; i < 3; ++i) small->writer->Write(HttpEntries(1, 32 << 10));
  small->writer->WritesDone();
  EXPECT_TRUE(small->writer->Finish().ok());
  EXPECT_EQ(TrafficStats.AccessLogCounter.load(), entries + 4);
  EXPECT_EQ(budget.InUse(), 0u);
  budget.SetLimit(limit);
}

// The entries are read from the wire one at a time; the message is handled
// as it would be parsed whole.
TEST_F(AccessLogServiceTest, EntriesAsTheWholeMessageHoldsThem) {
  ASSERT_NO_FATAL_FAILURE(Start(16));
  const std::string http = HttpEntries(3).SerializeAsString();
  const std::string tcp = TcpOnly().SerializeAsString();
  // The literal is in two parts because the e of envoy would otherwise be read as a further hex
  // digit of the escape before it.
  const std::string id("\x0a\x05" "envoy", 7);  // the stream's identifier, field 1
  struct Case {
    const char* name;
    std::string wire;
    bool parses;
    uint64_t entries;
  };
  const std::vector<Case> cases = {
      {"three entries", http, true, 3},
      {"identifier after the entries", http + id, true, 3},
      {"TCP entries only", tcp, true, 0},
      {"HTTP list, then TCP list: the TCP list wins", http + tcp, true, 0},
      {"TCP list, then HTTP list", tcp + http, true, 3},
      {"two HTTP lists merge", http + http, true, 6},
      {"cut short", http.substr(0, http.size() - 3), false, 0},
      {"bad UTF-8 in a path", [] {
         auto m = HttpEntries(2);
         // The bad entry is the second. The first is well formed but still must not be handed out,
         // since the whole message is checked before any entry is: hence 0 entries, not 1.
         m.mutable_http_logs()->mutable_log_entry(1)->mutable_request()->set_path("/\xff\xfe");
         std::string s;
         m.SerializePartialToString(&s);
         return s;
       }(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v3::StreamAccessLogsMessage whole;
    EXPECT_EQ(whole.ParseFromString(c.wire), c.parses);
    const uint64_t entries = TrafficStats.AccessLogCounter.load();
    const uint64_t errors = TrafficStats.AccessLogReceiveErrorGen.load();
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::CompletionQueue cq;
    auto call = stub.PrepareCall(&ctx, "/envoy.service.accesslog.v3.AccessLogService/StreamAccessLogs", &cq);
    void* tag = nullptr;
    bool ok = false;
    call->StartCall(reinterpret_cast<void*>(1));
    ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
    grpc::Slice slice(c.wire);
    grpc::ByteBuffer frame(&slice, 1);
    call->Write(frame, reinterpret_cast<void*>(2));
    // From here on ok is not required: once the service has rejected the frame, later operations
    // may fail. Finish gives the verdict.
    ASSERT_TRUE(cq.Next(&tag, &ok));
    call->WritesDone(reinterpret_cast<void*>(3));
    ASSERT_TRUE(cq.Next(&tag, &ok));
    grpc::ByteBuffer answer;
    call->Read(&answer, reinterpret_cast<void*>(4));
    ASSERT_TRUE(cq.Next(&tag, &ok));
    grpc::Status st;
    call->Finish(&st, reinterpret_cast<void*>(5));
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(st.ok(), c.parses) << st.error_message();
    // When the TCP list has won the oneof, http_logs() gives an empty default, so the size is 0.
    // After a failed parse the message may be partly filled, so 0 is used instead.
    EXPECT_EQ(TrafficStats.AccessLogCounter.load() - entries, c.parses ? whole.http_logs().log_entry_size() : 0);
    EXPECT_EQ(TrafficStats.AccessLogCounter.load() - entries, c.entries);
    EXPECT_EQ(TrafficStats.AccessLogReceiveErrorGen.load() - errors, c.parses ? 0u : 1u);
    cq.Shutdown();
    // A completion queue must be shut down and drained before it is destroyed.
    while (cq.Next(&tag, &ok)) {
    }
  }
}

}  // namespace
}  // namespace dorrik
