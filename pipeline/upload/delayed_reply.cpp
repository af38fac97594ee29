#include "pipeline/upload/delayed_reply.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log/log.h"
#include "core/stats/stats_record.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

// The bounded first-in-first-out hand-off between senders and readers.
struct HandOff {
  explicit HandOff(size_t cap) : capacity(cap) {}
  const size_t capacity;
  std::mutex mu;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<UploadReply> replies;
  bool stopping = false;
};

std::mutex g_mu;  // guards g_handoff and g_running
std::condition_variable g_stopped;
std::shared_ptr<HandOff> g_handoff;
int g_running = 0;  // reader tasks (detached: they run until the process ends)

std::shared_ptr<HandOff> Current() {
  std::lock_guard g(g_mu);
  return g_handoff;
}

// The reply's declared length: its Content-Length, or 0 without a valid one.
uint64_t DeclaredLength(const http::Headers& headers) {
  auto v = headers.Get("Content-Length");
  if (!v) return 0;
  uint64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  return r.ec == std::errc() && r.ptr == v->data() + v->size() ? n : 0;
}

void ReadUntilStopped(const std::shared_ptr<HandOff>& h) {
  LTrace(nullptr, "SAAS startDelayResponseReader");
  for (;;) {
    UploadReply reply;
    {
      std::unique_lock g(h->mu);
      h->not_empty.wait(g, [&] { return h->stopping || !h->replies.empty(); });
      if (h->replies.empty()) return;  // stopping, nothing left
      reply = std::move(h->replies.front());
      h->replies.pop_front();
      Inc(QueueStats.AsyncDequeueCount);
    }
    h->not_full.notify_one();
    readResponse(std::move(reply));  // the outcome only counts and logs
  }
}

void ReaderTask(std::shared_ptr<HandOff> h) {
  ReadUntilStopped(h);
  std::lock_guard g(g_mu);
  --g_running;
  g_stopped.notify_all();
}

}  // namespace

Result<ReplyContent> readResponse(UploadReply reply) {
  if (reply.rest) {
    http::ClientResponse whole;
    reply.rest->Finish(whole);
    reply.rest.reset();
    reply.body = std::move(whole.body);
    if (!whole.error.empty()) reply.read_error = std::move(whole.error);
  }
  Result<ReplyContent> r;
  r.value.headers = std::move(reply.headers);
  if (!reply.read_error.empty()) {
    Inc(SaasStats.SaasResponseReadFailed);
    LError(nullptr, "Failed in reading the response err:", reply.read_error);
    r.error = std::move(reply.read_error);
    return r;
  }
  Add(SaasStats.SaasContentLengthReceived, DeclaredLength(r.value.headers));
  r.value.body = std::move(reply.body);
  return r;
}

void StartDelayResponseReader(size_t capacity) {
  if (capacity == 0) return;
  std::lock_guard g(g_mu);
  if (!g_handoff) g_handoff = std::make_shared<HandOff>(capacity);
  ++g_running;
  std::thread(ReaderTask, g_handoff).detach();
}

bool DelayedReadEnabled() { return Current() != nullptr; }

void HandOffReply(UploadReply reply) {
  auto h = Current();
  if (!h) {
    readResponse(std::move(reply));
    return;
  }
  {
    std::unique_lock g(h->mu);
    h->not_full.wait(g, [&] { return h->stopping || h->replies.size() < h->capacity; });
    if (h->stopping) return;
    h->replies.push_back(std::move(reply));
    Inc(QueueStats.AsyncEnqueueCount);
  }
  h->not_empty.notify_one();
}

void startDelayResponseReader() {
  if (auto h = Current()) ReadUntilStopped(h);
}

void StopDelayResponseReadersForTest() {
  std::shared_ptr<HandOff> h;
  {
    std::lock_guard g(g_mu);
    h = std::move(g_handoff);
  }
  if (h) {
    {
      std::lock_guard g(h->mu);
      h->stopping = true;
    }
    h->not_empty.notify_all();
    h->not_full.notify_all();
  }
  std::unique_lock g(g_mu);
  g_stopped.wait(g, [] { return g_running == 0; });
}

}  // namespace dorrik
