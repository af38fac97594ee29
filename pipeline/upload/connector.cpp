#include "pipeline/upload/connector.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/bypass/bypass.h"
#include "core/http/uri_encode.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/sync/batch_scheduling.h"
#include "core/sync/thread_name.h"
#include "core/policy/policy.h"
#include "core/queue/record_returns.h"
#include "core/settings/run_mode.h"
#include "core/stats/sniffer_mode.h"
#include "pipeline/modules/registry.h"
#include "pipeline/upload/delayed_reply.h"
#include "record/har_job.h"

namespace dorrik {
namespace {

LogConnectorType g_saas;
LogConnectorType g_log;
ConnectorHooks g_hooks;

std::atomic<uint64_t> g_sequence{0};

std::mutex g_last_mu;
std::string g_last_saas_app;
std::shared_ptr<const std::string> g_last_log;  // its JSON

// Exit drain: tasks stop pausing, and count themselves busy while they hold
// records they have taken but not yet sent.
std::atomic<bool> g_draining{false};
std::mutex g_drain_mu;

// A task's pause, one per task for its life, listed under g_drain_mu while
// the task pauses. Shared, so that a waker may signal it after letting go
// of the lock: the woken task then takes the lock at once instead of
// waking only to wait for it, and the pause outlives a task that ends in
// between.
struct Pause {
  std::condition_variable cv;
  bool woken = false;  // cut short by WakeSaasConnectorTask
};
// The pausing tasks of each connector kind, the latest to pause last. An
// early wake-up goes to the latest, whose client, connection and memory are
// the warmest, so a light load keeps to a few tasks instead of going round
// all of them.
std::vector<std::shared_ptr<Pause>> g_saas_pausing, g_log_pausing;
std::atomic<int> g_busy_tasks{0};
// The queue elements the tasks have taken and not yet sent or dropped.
std::atomic<int64_t> g_held{0};
void LetGo(size_t n) { g_held.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed); }

// The most room an open batch reserves up front, in records and in bytes;
// a larger batch grows its text as records come.
constexpr size_t kBatchRoom = 256;
constexpr size_t kBatchBytesRoom = 256 << 10;
// The most text a task keeps between drains, for its next batch.
constexpr size_t kKeptTextBytes = 4 * kBatchBytesRoom;

// A paused task is woken for every this many bulks of queued elements:
// enough that the task it wakes drains a few batches back to back, with
// its compressor and connection warm, before it pauses again.
constexpr uint32_t kBulksPerWake = 4;

const char* LoggingModeName(SensorLoggingModeType m) { return SensorLoggingModeName(m).data(); }

}  // namespace

uint64_t GetSaasMsgSequenceCounter() { return g_sequence.fetch_add(1, std::memory_order_relaxed) + 1; }

void SetConnectorHooks(ConnectorHooks hooks) { g_hooks = std::move(hooks); }
ConnectorHooks GetConnectorHooks() { return g_hooks; }
const LogConnectorType& SaasConnector() { return g_saas; }
const LogConnectorType& LogConnector() { return g_log; }

std::string LastLogEncodedMsg() {
  std::shared_ptr<const std::string> last;
  {
    std::lock_guard g(g_last_mu);
    last = g_last_log;
  }
  return last ? *last : std::string();
}

std::string LastSaasEncodedApp() {
  std::lock_guard g(g_last_mu);
  return g_last_saas_app;
}

namespace {

// The longest pause between tries, and the longest time-out, that the
// back-off from time-outs reaches.
constexpr std::chrono::milliseconds kLongestBackOff = std::chrono::seconds(60);

// The back-off after one send of a task: a time-out doubles the task's
// time-out, up to a minute (or QueryTimeout when that is longer); a send
// answered within QueryTimeout brings it back. A destination slow to
// answer is then waited for, instead of having the same batch sent to it
// again and again, and answered each time after the sender gave up.
void NoteSendTime(const LogConnectorType& c, ConnectorTaskIO& io, bool timed_out, std::chrono::nanoseconds took) {
  const auto base = std::chrono::milliseconds(c.Config.QueryTimeout * 1000);
  if (base.count() <= 0) return;  // no time-out: nothing to back off from
  if (!timed_out) {
    io.timeouts = 0;
    if (took < base) io.send_timeout = std::chrono::milliseconds(0);
    return;
  }
  ++io.timeouts;
  const auto now = io.send_timeout.count() > 0 ? io.send_timeout : base;
  io.send_timeout = std::max(base, std::min(now * 2, kLongestBackOff));
}

}  // namespace

SendResult sendHTTPThreaded(const LogConnectorType& c, ConnectorTaskIO& io, int index, const char* name,
                            const std::string& url, http::Headers headers, std::string_view body, bool compress) {
  SendResult res;
  SaasStatsType& stats = *c.ConnectorStats;
  if (bypass::CheckBypassPoint(bypass::kSaasSendingBypass)) {
    Inc(SaasStats.SaasSendingBypass);
    return res;
  }
  http::ClientRequest rq;
  rq.method = "POST";
  rq.url = url;
  rq.headers = std::move(headers);
  // The bytes sent: the body itself, or the compressor's buffer.
  std::string_view sent = body;
  if (compress) {
    auto gz = io.gzip.Compress(body);
    if (!gz) {
      LError(nullptr, "thr:", index, "sendHTTPThreaded: couldnt gzip payload of msg", name, " error:", "gzip failed");
      res.error = "gzip failed";
      return res;
    }
    rq.headers.Add("Content-Encoding", "gzip");
    sent = *gz;
  }
  LTrace(nullptr, "Sending saas msg:", name, " to url:", MaskUrl(url), " over thr:", index, " req len:", sent.size());
  rq.timeout = io.send_timeout;
  const auto started = std::chrono::steady_clock::now();
  // With the delayed readers, the send is done once the answer's status
  // and headers are in: a reader reads the body, and the task goes back
  // to its queue.
  std::unique_ptr<http::PendingBody> rest;
  const bool delayed = DelayedReadEnabled();
  http::ClientResponse rs = delayed ? io.client.DoHeadersFirst(rq, sent, &rest) : io.client.Do(rq, sent);
  // An answer whose body then failed is a reply that reads badly, not a
  // failed exchange.
  const int status = rs.error.empty() ? rs.status : rs.failed_body_status;
  // Any 2xx answer means the peer took the request: re-sending after a 202
  // or 204 would duplicate records on the other side.
  const bool accepted = status >= 200 && status < 300;
  NoteSendTime(c, io, rs.timed_out && !accepted, std::chrono::steady_clock::now() - started);
  if (!rs.error.empty() && !accepted) {
    Inc(stats.SaasSendingFailed);
    LError(nullptr, "thr:", index, " Failed in sending err:", rs.error);
    res.error = rs.error;
    res.value.status = status;
    res.value.timed_out = rs.timed_out;
    return res;
  }
  UploadReply reply{std::move(rs.headers), std::move(rs.body), std::move(rs.error), std::move(rest)};
  if (accepted) {
    LTrace(nullptr, "SaasSendingSuccess saas msg:", name, " to url:", MaskUrl(url), " over thr:", index,
           " req len:", sent.size());
    Inc(stats.SaasMessagesSent);
    Add(stats.SaasContentLengthSent, sent.size());
    Add(stats.SaasContentLengthSentUnzipped, body.size());
    if (delayed) {
      res.value.headers = reply.headers;
      HandOffReply(std::move(reply));
      return res;
    }
    return readResponse(std::move(reply));
  }
  LError(nullptr, "Recieved ", status, " from saas, thr:", index);
  res.value.headers = readResponse(std::move(reply)).value.headers;
  res.error = "Recieved " + std::to_string(status) + " from saas";
  res.value.status = status;
  return res;
}

namespace {

// What became of one batch.
enum class BatchEnd {
  kSent,
  kDropped,   // given up: counted and logged
  kTooLarge,  // refused as too large (413): to be split
  kStopped,   // the task was told to stop
};

// The pause before the next try of a failed batch: SendFailRetrySleepSec,
// doubled for each time-out in a row, up to a minute.
std::chrono::milliseconds RetryPause(const LogConnectorType& c, const ConnectorTaskIO& io, bool timed_out) {
  const auto base = std::chrono::milliseconds(std::max<int64_t>(c.Config.SendFailRetrySleepSec, 0) * 1000);
  if (!timed_out || io.timeouts <= 1) return base;
  const auto cap = std::max<std::chrono::milliseconds>(base, kLongestBackOff);
  auto pause = base;
  for (int i = 1; i < io.timeouts && pause < cap; ++i) pause *= 2;
  return std::min(pause, cap);
}

// One finished batch, sent until it goes, is dropped, or is refused as too
// large.
BatchEnd SendBatchUntilDone(const LogConnectorType& c, t_queue& q, int index, ConnectorTaskIO& io,
                            std::string_view body, size_t n, const std::string& url, const http::Headers& headers,
                            const std::atomic<bool>* stop) {
  SaasStatsType& stats = *c.ConnectorStats;
  for (;;) {
    auto r = sendHTTPThreaded(c, io, index, "BatchedEncNormalizedMsg", url, headers, body,
                              !c.Common.disable_compression);
    if (r.ok()) {
      Inc(stats.SaasNormalizedMsg);
      Add(stats.SaasNormalizedLogs, n);
      return BatchEnd::kSent;
    }
    // Sent again unchanged it would be refused again, for ever.
    if (r.value.status == 413) return BatchEnd::kTooLarge;
    if (q.isQOverloaded()) {
      Inc(stats.SaasNormalizedMsgFailed);
      Add(stats.SaasNormalizedLogsFailed, n);
      q.failedMsg(n);  // logs the loss with its records
      return BatchEnd::kDropped;
    }
    const auto pause = RetryPause(c, io, r.value.timed_out);
    for (auto waited = std::chrono::milliseconds(0); waited < pause; waited += std::chrono::milliseconds(50)) {
      if (stop && stop->load()) return BatchEnd::kStopped;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Inc(stats.SaasNormalizedMsgRetry);
  }
}

// Finishes `batch` with a header of its own and sends it; a batch refused
// as too large goes again as two halves, each a batch of its own, and a
// single record refused so is dropped, counted and logged.
void SendBatchOrSplit(const LogConnectorType& c, t_queue& q, int index, ConnectorTaskIO& io, BatchText& batch,
                      const std::string& app, const std::string& url, const http::Headers& headers, bool har,
                      const std::atomic<bool>* stop) {
  SaasStatsType& stats = *c.ConnectorStats;
  PMsgHeader h;
  h.Version = "2.0";
  h.MessageTime = BatchMessageTime(std::chrono::system_clock::now());
  h.TenantId = app;
  h.Sequence = GetSaasMsgSequenceCounter();
  h.PolicyVersion = har ? "1.0" : GlobalPolicyVersion();
  h.InternalKRNID = har ? "0xdeadbeef" : c.Common.internal_krn_id;
  const size_t n = batch.count();
  LTrace(nullptr, "app: ", app, " Saas connector sending batched msg, seq:", h.Sequence, "over thr:", index,
         " batchSize:", n);
  const std::string_view body = batch.Finish(h);
  if (SendBatchUntilDone(c, q, index, io, body, n, url, headers, stop) != BatchEnd::kTooLarge) return;
  if (n == 1) {
    Inc(stats.SaasNormalizedMsgFailed);
    Add(stats.SaasNormalizedLogsFailed, 1);
    LError(nullptr, "thr:", index, " app: ", app, " the destination refuses a record of ", batch.Record(0).size(),
           " bytes as too large (413); it is dropped");
    q.failedMsg(1);
    return;
  }
  LWarn(nullptr, "thr:", index, " app: ", app, " the destination refuses a batch of ", n,
        " records as too large (413); sending it in two halves");
  const size_t half = n / 2;
  for (auto [from, to] : {std::pair<size_t, size_t>{0, half}, {half, n}}) {
    BatchText part;
    for (size_t i = from; i < to; ++i) part.Add(batch.Record(i));
    SendBatchOrSplit(c, q, index, io, part, app, url, headers, har, stop);
    if (stop && stop->load()) return;
  }
}

}  // namespace

void httpSendBatchedEncodedMsg(const LogConnectorType& c, t_queue& q, int index, ConnectorTaskIO& io,
                               BatchText& batch, const std::string& app, const std::atomic<bool>* stop) {
  const auto& f = c.Config;
  bool har = ControllerMode == ControllerModeType::HarRunner;
  // In HAR-runner mode the job's own values, one snapshot for the batch.
  const std::shared_ptr<const HarJobValues> job = har ? HarJobValuesNow() : nullptr;
  std::string key = har ? job->api_key : f.APIKeyValue;
  http::Headers headers;
  headers.Add("Content-Type", "application/json");
  if (!key.empty()) headers.Add(f.APIKeyName, key);

  std::string url = f.APILogsServerURL;
  if (har) {
    // The job's values come from the HAR upload's query: each one path
    // segment, whatever it holds.
    url = FillOrgAndDomain(url, UriEncode(job->org, false), UriEncode(job->app_domain, false));
    ReplaceFirst(url, "*", UriEncode(app, false));
  } else {
    ReplaceFirst(url, "*", app);
  }
  SendBatchOrSplit(c, q, index, io, batch, app, url, headers, har, stop);
}

namespace {

void saasSendQueuedMsg(const LogConnectorType& c, t_queue& q, int index, ConnectorTaskIO& io,
                       const EncodedQueueMsg& m) {
  const auto& f = c.Config;
  SaasStatsType& stats = *c.ConnectorStats;
  static const std::string kEmpty;
  const std::string& payload = m.msg ? *m.msg : kEmpty;
  bool compress = !c.Common.disable_compression;
  http::Headers headers;
  auto fail = [&](std::atomic<uint64_t>& counter) {
    Inc(counter);
    q.failedMsg(1);
  };
  switch (m.msgType) {
    case kQueueMsgStats:
      if (ControllerMode == ControllerModeType::Relay) {
        Inc(stats.RelayStats);
        headers.Add("X-Qz-Sensor-Hostname", c.Common.host_name);
        if (GetSnifferLoggingMode() != SensorLoggingModeType::Default)
          headers.Add("X-Qz-Logging-Level", LoggingModeName(GetSnifferLoggingMode()));
        if (!c.Common.sensor_instance.empty()) headers.Add("X-Qz-Sensor-Instance", c.Common.sensor_instance);
        auto r = sendHTTPThreaded(c, io, index, "RelayStats", f.RemoteControllerStatsURL, headers, payload, compress);
        if (!r.ok()) fail(stats.SaasStatsFailed);
        else if (g_hooks.update_sniffer_logging_level) g_hooks.update_sniffer_logging_level(&r.value.headers);
      } else {
        Inc(stats.SaasStats);
        headers.Add("Content-Type", "application/json");
        headers.Add(f.APIKeyName, f.APIKeyValue);
        std::string url = f.APIStatsServerURL;
        ReplaceFirst(url, "*", m.App);
        auto r = sendHTTPThreaded(c, io, index, "SaasStats", url, headers, payload, compress);
        if (!r.ok()) fail(stats.SaasStatsFailed);
      }
      return;
    case kQueueMsgRelay: {
      Inc(stats.RelayMsg);
      auto r = sendHTTPThreaded(c, io, index, "RelayMsg", f.RemoteControllerURL, headers, payload, false);
      if (!r.ok()) {
        fail(stats.RelayMsgFailed);
      } else {
        Inc(stats.RelayMsgSuccess);
        if (g_hooks.update_sniffer_logging_level) g_hooks.update_sniffer_logging_level(&r.value.headers);
      }
      return;
    }
    case kQueueMsgRelayHB: {
      Inc(stats.RelayHB);
      headers.Add("X-Qz-Sensor-Hostname", c.Common.host_name);
      headers.Add("X-Qz-Sensor-Logging-Level", LoggingModeName(GetSnifferLoggingMode()));
      if (!c.Common.sensor_instance.empty()) headers.Add("X-Qz-Sensor-Instance", c.Common.sensor_instance);
      auto r = sendHTTPThreaded(c, io, index, "RelayHB", f.RemoteControllerHBURL, headers, "", false);
      if (!r.ok()) fail(stats.RelayHBFailed);
      else if (g_hooks.update_sniffer_logging_level) g_hooks.update_sniffer_logging_level(&r.value.headers);
      return;
    }
    default:
      LError(nullptr, "Unknown queue message type: ", m.msgType);
  }
}

// How a pause ended.
enum class PauseEnd {
  kDue,     // its time is up
  kWoken,   // cut short by a wake-up (WakeSaasConnectorTask, or the queue's waker)
  kExit,    // the exit drain began, or `stop` was set
};

// The pause before each drain, until `due`, cut short when the process
// drains for exit (which wakes every task at once) and by a wake-up of the
// connector kind's tasks. One wake-up per pause: fifty tasks polling a flag
// would wake the machine thousands of times a second. A `stop` flag (tests)
// is looked at every 50 ms.
//
// A signal may come late, from a wake-up of an earlier pause: the pause
// then goes on waiting, as after any spurious wake-up.
PauseEnd PauseUntil(std::chrono::steady_clock::time_point due, const std::atomic<bool>* stop,
                    const std::shared_ptr<Pause>& self, std::vector<std::shared_ptr<Pause>>& pausing) {
  std::unique_lock g(g_drain_mu);
  self->woken = false;
  pausing.push_back(self);
  PauseEnd end = PauseEnd::kDue;
  for (;;) {
    if (self->woken) {
      end = PauseEnd::kWoken;
      break;
    }
    if (g_draining.load() || (stop && stop->load())) {
      end = PauseEnd::kExit;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= due) break;
    auto wake = stop ? std::min(due, now + std::chrono::milliseconds(50)) : due;
    self->cv.wait_until(g, wake);
  }
  // A woken task was taken off the list by the one that woke it.
  if (!self->woken) pausing.erase(std::find(pausing.begin(), pausing.end(), self));
  return end;
}

// Cuts short the pause of the latest task of `pausing` to pause, whose
// client, connection and memory are the warmest.
void WakeOne(std::vector<std::shared_ptr<Pause>>& pausing) {
  // With no task pausing, one that is awake takes the element before it
  // pauses again.
  std::shared_ptr<Pause> p;
  {
    std::lock_guard g(g_drain_mu);
    if (pausing.empty()) return;
    p = std::move(pausing.back());
    pausing.pop_back();
    p->woken = true;
  }
  p->cv.notify_one();
}

void WakeLogConnectorTask() { WakeOne(g_log_pausing); }

}  // namespace

void RunConnectorTask(const LogConnectorType& c, t_queue& q, int index, const std::atomic<bool>* stop) {
  const auto& f = c.Config;
  LError(nullptr, f.ChannelStartMsg, " thread:", index);
  if (c.RunContext == RunContextType::RunContextSaas && f.DelayRespReadQueueSize > 0)
    StartDelayResponseReader(static_cast<size_t>(f.DelayRespReadQueueSize));
  const std::string& url = f.RemoteControllerURL.empty() ? f.APILogsServerURL : f.RemoteControllerURL;
  ConnectorTaskIO io(ConnectorClientOptions(c, url));
  q.setCheckOverflow();
  uint32_t bulk_size = f.MinMessagesinBatch > 0 ? static_cast<uint32_t>(f.MinMessagesinBatch) : 1;
  const bool saas = c.RunContext == RunContextType::RunContextSaas;
  // A paused task is woken for every few bulks' worth of waiting elements,
  // so that records are taken as they come, by as few tasks as keep up.
  q.setWaker(bulk_size * kBulksPerWake, saas ? WakeSaasConnectorTask : WakeLogConnectorTask);
  size_t batch_min = c.Common.min_batched_saas_msg > 0 ? static_cast<size_t>(c.Common.min_batched_saas_msg) : 1;
  // An application's open batch, with the queue weights of the records
  // it holds, given back to the queue's byte bound once it is sent or
  // dropped.
  struct OpenBatch {
    BatchText text;
    uint64_t bytes = 0;
  };
  std::map<std::string, OpenBatch> batches;
  std::optional<BatchText> spare_text;  // kept from the last drain
  // The records of a bulk that were written out, with their makers' boxes.
  ReturnBox::Spent spent;
  const auto pause = std::make_shared<Pause>();
  const auto sleep = std::chrono::seconds(f.ConnectorSleep);
  auto due = std::chrono::steady_clock::now() + sleep;
  // Busy from before the first take until every batch is out, so the exit
  // drain never sees a record that is neither queued nor sent; also while
  // partial batches wait, open, in a pause.
  bool busy = false;

  while (!(stop && stop->load())) {
    const PauseEnd end = PauseUntil(due, stop, pause, saas ? g_saas_pausing : g_log_pausing);
    if (!busy) g_busy_tasks.fetch_add(1);
    busy = true;
    bool took_any = false;
    for (;;) {
      auto bulk = q.dequeue_bulk(bulk_size, /*hold=*/true);
      if (bulk.taken == 0) break;
      took_any = true;
      g_held.fetch_add(bulk.taken, std::memory_order_relaxed);
      // The last record of the bulk that was encoded, published once the
      // bulk is done: its JSON is still in io.record_json then.
      const std::string* last_app = nullptr;
      for (auto& m : bulk.msgs) {
        // Held until sent: by itself, or by its batch once it joined one.
        // Its weight stays counted against the queue's byte bound as long.
        struct Held {
          t_queue& q;
          uint64_t bytes;
          bool in_batch = false;
          ~Held() {
            if (in_batch) return;
            LetGo(1);
            q.Release(bytes);
          }
        } held{q, m.Bytes};
        // One bad element must not end the task: count it and go on.
        try {
          if (m.msgType == kQueueMsgNormalized) {
            if (!m.normalizedMsg) continue;
            const NormalizedMsgInfo& rec = *m.normalizedMsg;
            ModuleAction a = invokePhase2DataHandlers(c.RunContext, rec);
            if (a == ModuleAction::Skip || a == ModuleAction::SkipUnconditional || a == ModuleAction::SkipAndBlock) {
              LTrace(&rec, "Phase2Saas connector: skipping sending");
              continue;
            }
            // Written out whole before it joins a batch, so a record that
            // fails half-way leaves no part of itself in the batch.
            last_app = nullptr;
            EncodeNormalizedData(*c.ConnectorStats, rec, c.RunContext, io.record);
            io.record_json.clear();
            io.record.AppendJson(io.record_json);
            io.record.Keep.reset();
            auto [it, added] = batches.try_emplace(rec.IdentifiedApp);
            BatchText& batch = it->second.text;
            // Room for a whole batch at once, with an eighth to spare for
            // records longer than this one, so the text is not moved and
            // doubled near its end: the text the task kept from its last
            // drain, or a new one. The application's next batch of this
            // drain reuses it.
            if (added) {
              if (spare_text) {
                batch = std::move(*spare_text);
                spare_text.reset();
              }
              const size_t guess = std::min(batch_min, kBatchRoom) * (io.record_json.size() + 1);
              batch.reserve(std::min(guess + guess / 8, kBatchBytesRoom));
            }
            batch.Add(io.record_json);
            uint64_t& weight = it->second.bytes;
            weight += m.Bytes;
            held.in_batch = true;
            last_app = &it->first;
            // The batch holds what is sent from this record: the record
            // goes back to the thread that made it, to be freed there.
            spent.emplace_back(m.maker, std::move(m.normalizedMsg));
            if (batch.count() >= batch_min) {
              LTrace(nullptr, "Done Sending batch of size:", batch.count(), " MinBatchedMsg:", batch_min);
              // Forgotten once sent, and also when the send throws, so
              // that no record goes out twice.
              struct Forget {
                BatchText& b;
                t_queue& q;
                uint64_t& weight;
                ~Forget() {
                  LetGo(b.count());
                  b.Clear();
                  q.Release(weight);
                  weight = 0;
                }
              } forget{batch, q, weight};
              httpSendBatchedEncodedMsg(c, q, index, io, batch, it->first, stop);
            }
          } else if (saas) {
            saasSendQueuedMsg(c, q, index, io, m);
          }
        } catch (const std::exception& ex) {
          Inc(c.ConnectorStats->SaasSendingFailedInternal);
          LError(nullptr, "thr:", index, " connector dropped one queue element after an error: ", ex.what());
        }
      }
      ReturnBox::GiveBack(spent);
      // The last record is kept as its JSON, for an operator who asks for it.
      if (last_app) {
        auto json = std::make_shared<const std::string>(io.record_json);
        if (saas) {
          SetLastSaasEncodedMsg(std::move(json));
          std::lock_guard g(g_last_mu);
          g_last_saas_app = *last_app;
        } else {
          std::shared_ptr<const std::string> previous = std::move(json);  // freed after the lock
          std::lock_guard g(g_last_mu);
          g_last_log.swap(previous);
        }
      }
    }
    // The partial batches go out when the queue is found empty after the
    // pause's time is up. A pause cut short by a wake-up keeps them open
    // until then, and the task pauses again until the same time: the
    // batches are cut as they would be had the task drained only then, and
    // no record waits longer than a pause and a drain.
    const bool flush = end != PauseEnd::kWoken || std::chrono::steady_clock::now() >= due || g_draining.load() ||
                       (stop && stop->load());
    if (flush) {
      for (auto& [app, open] : batches) {
        BatchText& batch = open.text;
        if (batch.count() == 0) continue;  // sent when it filled
        LTrace(nullptr, "Sending batch of size:", 0);
        try {
          httpSendBatchedEncodedMsg(c, q, index, io, batch, app, stop);
        } catch (const std::exception& ex) {
          Inc(c.ConnectorStats->SaasSendingFailedInternal);
          LError(nullptr, "thr:", index, " connector dropped one batch of ", batch.count(), " records after an error: ",
                 ex.what());
        }
        LetGo(batch.count());
        q.Release(open.bytes);
      }
      // One text is kept for the next drain, so a task sending for one
      // application writes every batch into the same bytes instead of
      // freeing and allocating them once a drain.
      // A text grown past a few batches' room by large records is not
      // kept, nor the record text that grew with it: fifty tasks would
      // otherwise each hold their largest batch for good.
      if (!batches.empty() && !spare_text && batches.begin()->second.text.capacity() <= kKeptTextBytes) {
        auto& kept = batches.begin()->second.text;
        kept.Clear();
        spare_text = std::move(kept);
      }
      batches.clear();
      if (io.record_json.capacity() > kKeptTextBytes) std::string().swap(io.record_json);
      due = std::chrono::steady_clock::now() + sleep;
    }
    if (std::all_of(batches.begin(), batches.end(), [](const auto& b) { return b.second.text.count() == 0; })) {
      g_busy_tasks.fetch_sub(1);
      busy = false;
    }
    // Once the exit drain has begun the pause no longer waits: a task that
    // found nothing to send is done, instead of spinning until the exit.
    if (g_draining.load() && !took_any) break;
  }
  if (busy) g_busy_tasks.fetch_sub(1);
  for (const auto& [app, open] : batches) {
    LetGo(open.text.count());
    q.Release(open.bytes);
  }
}

void StartSaasConnectors(const SaasConnectorSettings& saas) {
  if (ControllerMode == ControllerModeType::DebugMirrored) {
    LError(nullptr, "Saas connector NOT started in debugging mode");
    return;
  }
  const int64_t tasks = SaasConnectorLimitOf(saas);
  g_saas = ConfigureSaasConnector(saas);
  t_queue* q = SaasConnectorQueue();
  if (!q) return;
  for (int64_t i = 0; i < tasks; ++i)
    std::thread([q, i] {
      SetThreadName("dk-saas", static_cast<long>(i));
      AskBatchScheduling();
      RunConnectorTask(g_saas, *q, static_cast<int>(i), nullptr); }).detach();
}

void StartLoggingConnectors(const LogConnectorSettings& settings) {
  bool enabled = false;
  g_log = ConfigureLogConnector(settings, &enabled);
  if (!enabled) return;
  const int64_t tasks = LogConnectorLimitOf(settings);
  t_queue* q = LogConnectorQueue();
  if (!q) return;
  for (int64_t i = 0; i < tasks; ++i)
    std::thread([q, i] {
      SetThreadName("dk-logc", static_cast<long>(i));
      AskBatchScheduling();
      RunConnectorTask(g_log, *q, static_cast<int>(i), nullptr); }).detach();
}

int ConnectorTasksBusy() { return g_busy_tasks.load(); }

uint64_t ConnectorRecordsHeld() {
  return static_cast<uint64_t>(std::max<int64_t>(g_held.load(std::memory_order_relaxed), 0));
}

int SaasConnectorTasksPausing() {
  std::lock_guard g(g_drain_mu);
  return static_cast<int>(g_saas_pausing.size());
}

void WakeSaasConnectorTask() { WakeOne(g_saas_pausing); }

bool DrainConnectorsForExit(std::chrono::milliseconds limit, bool logging_enabled) {
  {
    std::lock_guard g(g_drain_mu);
    g_draining.store(true);
    for (auto* list : {&g_saas_pausing, &g_log_pausing})
      for (const auto& p : *list) p->cv.notify_one();
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto empty = [logging_enabled] {
    t_queue* s = SaasConnectorQueue();
    t_queue* l = LogConnectorQueue();
    bool saas_drained = !s || ControllerMode == ControllerModeType::DebugMirrored || s->MsgCount() == 0;
    bool log_drained = !l || !logging_enabled || l->MsgCount() == 0;
    return saas_drained && log_drained && g_busy_tasks.load() == 0;
  };
  // Give tasks that are mid-sleep a moment to wake and take their share.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (std::chrono::steady_clock::now() < deadline) {
    if (empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return empty();
}

}  // namespace dorrik
