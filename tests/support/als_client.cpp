// A client of Envoy's access-log service for tests and load runs: streams
// StreamAccessLogsMessage frames to the daemon, v2 or v3.
//
// Messages mode (default): one protobuf JSON message per line on standard
// input, all on one stream. A line "!garbage" sends a frame of random bytes
// that never parses (its first tag is zero); "!big N" a frame of N bytes.
// The stream then ends as --end says: "close" (the client's end of stream)
// or "cancel". Prints "status=<code> <message>".
//
//   als_client --target 127.0.0.1:9003 --version v3 < messages.jsonl
//
// Load mode: --load SECONDS on --streams S streams, each sending one
// prebuilt message of --entries E HTTP entries (no request id, a
// "tervolan-body" of --body-bytes B) over and over, at most --pace M
// messages per second per stream when given. Prints the entries sent and
// their rate.
//
// Bad-input mode: --bad N streams, each sending one frame that does not
// parse (every --oversize-every K-th instead one over the 32 MiB cap).
// Prints how many streams ended with an error status.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>

#include "envoy/service/accesslog/v2/als.pb.h"
#include "envoy/service/accesslog/v3/als.pb.h"

namespace {

struct Args {
  std::string target = "127.0.0.1:9003";
  std::string version = "v3";
  std::string end = "close";
  std::string ca_file;  // TLS when set
  int load_seconds = 0;
  int streams = 8;
  int entries = 100;
  int body_bytes = 1024;
  int bad = 0;
  int oversize_every = 0;
  int pace = 0;  // load: messages per second per stream; 0: no cap
};

const char* MethodName(const Args& a) {
  return a.version == "v2" ? "/envoy.service.accesslog.v2.AccessLogService/StreamAccessLogs"
                           : "/envoy.service.accesslog.v3.AccessLogService/StreamAccessLogs";
}

// One client stream of raw frames: messages are serialized by the caller,
// so that frames which are not messages can be sent as well.
class RawStream {
 public:
  RawStream(const std::shared_ptr<grpc::Channel>& ch, const Args& a)
      : method_(MethodName(a), grpc::internal::RpcMethod::CLIENT_STREAMING, ch),
        writer_(grpc::internal::ClientWriterFactory<grpc::ByteBuffer>::Create(ch.get(), method_, &ctx_, &resp_)) {}

  bool Write(const std::string& bytes) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer buf(&slice, 1);
    return writer_->Write(buf);
  }
  grpc::Status Close() {
    writer_->WritesDone();
    return writer_->Finish();
  }
  grpc::Status Cancel() {
    // Give the frames already written time to be read before the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx_.TryCancel();
    return writer_->Finish();
  }

 private:
  grpc::ClientContext ctx_;
  grpc::internal::RpcMethod method_;
  envoy::service::accesslog::v3::StreamAccessLogsResponse resp_;
  std::unique_ptr<grpc::ClientWriter<grpc::ByteBuffer>> writer_;
};

std::shared_ptr<grpc::Channel> Connect(const Args& a) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (!a.ca_file.empty()) {
    grpc::SslCredentialsOptions o;
    FILE* f = std::fopen(a.ca_file.c_str(), "rb");
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) o.pem_root_certs.append(buf, n);
      std::fclose(f);
    }
    creds = grpc::SslCredentials(o);
  }
  return grpc::CreateCustomChannel(a.target, creds, args);
}

template <class Message>
bool FromJson(const std::string& line, std::string* out) {
  Message m;
  auto st = google::protobuf::util::JsonStringToMessage(line, &m);
  if (!st.ok()) {
    std::cerr << "bad message JSON: " << st.ToString() << "\n";
    return false;
  }
  return m.SerializeToString(out);
}

std::string Garbage(size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  s[0] = 0;  // field number zero: never a valid message
  return s;
}

int Messages(const Args& a) {
  auto ch = Connect(a);
  RawStream stream(ch, a);
  std::mt19937 rng(7);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::string frame;
    if (line == "!garbage") {
      frame = Garbage(64, rng);
    } else if (line.rfind("!big ", 0) == 0) {
      frame = Garbage(std::stoul(line.substr(5)), rng);
    } else if (!(a.version == "v2" ? FromJson<envoy::service::accesslog::v2::StreamAccessLogsMessage>(line, &frame)
                                   : FromJson<envoy::service::accesslog::v3::StreamAccessLogsMessage>(line, &frame))) {
      return 2;
    }
    if (!stream.Write(frame)) break;  // the server ended the stream
  }
  grpc::Status st = a.end == "cancel" ? stream.Cancel() : stream.Close();
  std::printf("status=%d %s\n", static_cast<int>(st.error_code()), st.error_message().c_str());
  return 0;
}

std::string LoadMessage(const Args& a) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body(static_cast<size_t>(a.body_bytes), 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = "{\"items\":[1,2,3]}"[i % 17];
  std::string b64;
  for (size_t i = 0; i < body.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(body[i]) << 16;
    if (i + 1 < body.size()) n |= static_cast<unsigned char>(body[i + 1]) << 8;
    if (i + 2 < body.size()) n |= static_cast<unsigned char>(body[i + 2]);
    b64 += abc[(n >> 18) & 63];
    b64 += abc[(n >> 12) & 63];
    b64 += i + 1 < body.size() ? abc[(n >> 6) & 63] : '=';
    b64 += i + 2 < body.size() ? abc[n & 63] : '=';
  }
  envoy::service::accesslog::v3::StreamAccessLogsMessage m;
  for (int i = 0; i < a.entries; ++i) {
    auto* e = m.mutable_http_logs()->add_log_entry();
    e->set_protocol_version(envoy::data::accesslog::v3::HTTPAccessLogEntry::HTTP11);
    auto* c = e->mutable_common_properties();
    c->mutable_downstream_remote_address()->mutable_socket_address()->set_address("203.0.113.7");
    c->mutable_downstream_remote_address()->mutable_socket_address()->set_port_value(40000 + i);
    c->mutable_downstream_local_address()->mutable_socket_address()->set_address("10.0.0.1");
    c->mutable_downstream_local_address()->mutable_socket_address()->set_port_value(8080);
    c->mutable_start_time()->set_seconds(1700000000);
    auto* rq = e->mutable_request();
    rq->set_request_method(envoy::config::core::v3::POST);
    rq->set_path("/api/v1/orders/" + std::to_string(i) + "?expand=items");
    rq->set_authority("shop.example");
    rq->set_user_agent("als-load");
    rq->set_request_body_bytes(0);
    (*rq->mutable_request_headers())["content-type"] = "application/json";
    auto* rs = e->mutable_response();
    rs->mutable_response_code()->set_value(200);
    rs->set_response_body_bytes(body.size());
    (*rs->mutable_response_headers())["content-type"] = "application/json";
    (*rs->mutable_response_headers())["tervolan-body"] = b64;
  }
  return m.SerializeAsString();
}

int Load(const Args& a) {
  const std::string frame = LoadMessage(a);
  auto ch = Connect(a);
  std::atomic<uint64_t> messages{0};
  std::atomic<int> failed{0};
  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = t0 + std::chrono::seconds(a.load_seconds);
  std::vector<std::thread> threads;
  for (int s = 0; s < a.streams; ++s) {
    threads.emplace_back([&] {
      RawStream stream(ch, a);
      auto next = std::chrono::steady_clock::now();
      const auto gap = a.pace > 0 ? std::chrono::nanoseconds(1000000000 / a.pace) : std::chrono::nanoseconds(0);
      while (std::chrono::steady_clock::now() < deadline) {
        if (!stream.Write(frame)) break;
        messages.fetch_add(1, std::memory_order_relaxed);
        if (a.pace > 0) {
          next += gap;
          std::this_thread::sleep_until(next);
        }
      }
      if (!stream.Close().ok()) failed.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t entries = messages.load() * static_cast<uint64_t>(a.entries);
  std::printf("entries=%llu seconds=%.2f entries_per_s=%.0f failed_streams=%d frame_bytes=%zu\n",
              static_cast<unsigned long long>(entries), secs, entries / secs, failed.load(), frame.size());
  return failed.load() ? 1 : 0;
}

int Bad(const Args& a) {
  auto ch = Connect(a);
  std::mt19937 rng(11);
  int errors = 0, ok = 0;
  for (int i = 0; i < a.bad; ++i) {
    RawStream stream(ch, a);
    bool big = a.oversize_every > 0 && i % a.oversize_every == a.oversize_every - 1;
    stream.Write(big ? Garbage((32u << 20) + 1024, rng) : Garbage(16 + rng() % 200, rng));
    if (stream.Close().ok()) ++ok;
    else ++errors;
  }
  std::printf("bad_streams=%d error_status=%d ok_status=%d\n", a.bad, errors, ok);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--target") a.target = v;
    else if (k == "--version") a.version = v;
    else if (k == "--end") a.end = v;
    else if (k == "--ca") a.ca_file = v;
    else if (k == "--load") a.load_seconds = std::stoi(v);
    else if (k == "--streams") a.streams = std::stoi(v);
    else if (k == "--entries") a.entries = std::stoi(v);
    else if (k == "--body-bytes") a.body_bytes = std::stoi(v);
    else if (k == "--bad") a.bad = std::stoi(v);
    else if (k == "--oversize-every") a.oversize_every = std::stoi(v);
    else if (k == "--pace") a.pace = std::stoi(v);
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  if (a.version != "v2" && a.version != "v3") {
    std::cerr << "--version must be v2 or v3\n";
    return 2;
  }
  if (a.load_seconds > 0) return Load(a);
  if (a.bad > 0) return Bad(a);
  return Messages(a);
}
