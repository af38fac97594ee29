// Cost of one upload post through the HTTP client: a body of the relay's
// batch size (112 KiB, one batch of 32 sniffer records) or of 4 KiB, posted
// over one kept-alive connection to Debian's nginx on loopback answering
// 200 "{}", as a connector task posts its batches.
//
//   ninja -C build http_client_post_bench && build/bench/http_client_post_bench
//
// The client's own instructions per post, free of the load on the machine:
//   valgrind --tool=callgrind --toggle-collect='dorrik::http::HttpClient::Do*'
//     build/bench/http_client_post_bench --benchmark_filter=BM_Post/114688
//     --benchmark_min_time=200x          (one command line)
// and divide the total by the posts made (the first iteration's warm-up
// included).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/scratch_nginx.h"
#include "core/http/client.h"

namespace {

using namespace dorrik::http;

// nginx answering 200 "{}" to anything.
dorrik::bench::ScratchNginx StartNginx(uint16_t port) {
  return dorrik::bench::ScratchNginx(
      "http_client_post_bench", "error",
      "worker_processes 1;\nevents { worker_connections 1024; }\n"
      "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
          ";\n    client_max_body_size 0;\n"
          "    location / { return 200 \"{}\"; }\n  }\n}\n");
}

void BM_Post(benchmark::State& state) {
  const uint16_t port = static_cast<uint16_t>(20000 + getpid() % 12000);
  const auto nginx = StartNginx(port);
  ClientOptions o;
  o.proxy = std::string();  // as a connector with no proxy set
  HttpClient client(o);
  ClientRequest rq;
  rq.method = "POST";
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/mergedlog";
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    ClientResponse rs = client.Do(rq, body);
    if (rs.status != 200) {
      state.SkipWithError(("post failed: " + rs.error).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Post)->Arg(4096)->Arg(114688)->UseRealTime();

}  // namespace
