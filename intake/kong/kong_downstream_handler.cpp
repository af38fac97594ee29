#include "intake/kong/kong_downstream_handler.h"

#include <zlib.h>

#include <mutex>
#include <thread>

#include "core/bypass/latency.h"
#include "core/config/app_domain_config.h"
#include "core/config/global_config.h"
#include "core/guard/debug_samples.h"
#include "core/guard/exception_handler.h"
#include "core/http/router.h"
#include "core/http/serve_tls.h"
#include "core/http/server.h"
#include "core/log/log.h"
#include "core/log/summed_line.h"
#include "core/settings/env.h"
#include "core/stats/stats_records.h"
#include "core/stats/worker_queue_stats.h"
#include "intake/decode/body_decode.h"
#include "intake/kong/kong_normalize.h"
#include "pipeline/entry/pipeline_entry.h"

namespace dorrik {
namespace {


void AddNotes(NormalizedMsgInfo& rec, const std::string& sensor_hash, int worker, int mechanism) {
  if (!sensor_hash.empty()) NormalizeUpdateMetaData(rec, "sensor_hash", sensor_hash);
  NormalizeUpdateMetaData(rec, "dp_worker_queue_num", std::to_string(worker));
  NormalizeUpdateMetaData(rec, "dp_worker_queue_hash_mechanism", std::to_string(mechanism));
}

// The log is given up: its bodies move into the record.
void kong_mergedlog_handler(const logProcessTask& task, int worker, int mechanism, kong_log&& log) {
  Inc(TrafficStats.KongLogCounter);
  std::string err;
  auto rec = normalize_src_kong_mergedlog(task.sensor_type, task.remote_address, task.sensor_cap, std::move(log), &err);
  if (!rec) {
    LError(nullptr, "Kong: normalization of the merged log failed, err", err);
    Inc(TrafficStats.UnknownErrors);
    return;
  }
  LTrace(rec, "-------kong downstream data handler");
  AddNotes(*rec, task.sensor_queue_hash, worker, mechanism);
  trigger_controller_framework_msg_req(std::move(rec));
}

}  // namespace

void kong_responsedata_handler(kong_log log, const logProcessTask& task, int worker, int mechanism) {
  Inc(TrafficStats.AccessLogCounter);
  std::string err;
  auto rec = normalize_src_kong_accesslog(std::move(log), task.sensor_type, task.sensor_cap, &err);
  if (!rec) {
    LError(nullptr, "Kong normalization of the message failed, err:", err);
    Inc(TrafficStats.UnknownErrors);
    return;
  }
  AddNotes(*rec, task.sensor_queue_hash, worker, mechanism);
  trigger_controller_framework_msg_req(std::move(rec));
}

namespace {

// The log is given up to the handler it goes to.
void Dispatch(kong_log& log, const logProcessTask& task, int worker, int mechanism, bool preparsed) {
  if (log.Request.Headers.erase("x-qz-req-payload-early")) {
    Inc(TrafficStats.KongEarlyReqMessages);
    if (preparsed) LTrace(nullptr, "Kong response log available in the queue");
    kong_responsedata_handler(std::move(log), task, worker, mechanism);
  } else {
    if (preparsed) LTrace(nullptr, "Kong merged log available in the queue");
    kong_mergedlog_handler(task, worker, mechanism, std::move(log));
  }
}

// The parsed logs of the post a worker is processing, in storage kept on
// the worker's thread from one post to the next. A log is just past what
// the allocator's per-thread cache holds, so a vector made for every post
// took the allocator's slow path (and merged its free lists) each time.
// Storage grown by a long list is not kept.
class ParsedLogs {
 public:
  ParsedLogs() : logs_(std::move(Spare())) { logs_.clear(); }
  ~ParsedLogs() {
    logs_.clear();
    if (logs_.capacity() <= kKept) Spare() = std::move(logs_);
  }
  ParsedLogs(const ParsedLogs&) = delete;
  ParsedLogs& operator=(const ParsedLogs&) = delete;
  std::vector<kong_log>& get() { return logs_; }

 private:
  static constexpr size_t kKept = 16;
  // Taken while in use, so a post processed inside another's processing
  // gets storage of its own.
  static std::vector<kong_log>& Spare() {
    thread_local std::vector<kong_log> spare;
    return spare;
  }
  std::vector<kong_log> logs_;
};

}  // namespace

size_t LogPostBodyLimit() { return 2 * (DecodedBodyLimit(true) + DecodedBodyLimit(false)); }

std::string GetSensorQueueHash(const http::Request& rq) {
  if (!GetGlobalConfig()->SensorLogQueueHash) return {};
  return "hash=" + std::string(rq.headers.Get("X-Qz-Queue-Hash").value_or("")) + ";" + "host=" +
         std::string(rq.headers.Get("X-Qz-Kong-Host").value_or(""));
}

namespace {

bool IsGzipPost(const http::Request& rq) { return rq.headers.Get("Content-Encoding").value_or("") == "gzip"; }

// Decompresses the gzip post `in` into `body`, in place.
bool GunzipKongLogBody(std::string in, std::string& body, std::string* error, bool* too_large) {
  if (in.size() < 10 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b) {
    *error = in.size() < 10 ? "unexpected EOF" : "gzip: invalid header";
    LError(nullptr, "Failed to create gzip reader, err:", *error);
    Inc(TrafficStats.MergedLogGzipFail);
    body.clear();
    return false;
  }
  auto r = unzipBody(nullptr, "gzip", in, LogPostBodyLimit());
  body = std::move(in);
  if (!r.error.empty()) {
    *error = r.error;
    if (too_large) *too_large = r.too_large;
    return false;
  }
  return true;
}

SummedLine g_decoded_too_large;

}  // namespace

bool GetKongLogBody(http::Request& rq, std::string& body, std::string* error, bool* too_large) {
  if (too_large) *too_large = false;
  if (!IsGzipPost(rq)) {
    body = std::move(rq.body);
    return true;
  }
  return GunzipKongLogBody(std::move(rq.body), body, error, too_large);
}

void RefuseDecodedTooLarge(http::Exchange& ex, std::string_view label, std::atomic<uint64_t>& counter) {
  Inc(counter);
  if (uint64_t n = g_decoded_too_large.Add()) {
    LError(nullptr, label, "refused ", n, " gzip log posts that decode past their limit of ",
           static_cast<uint64_t>(LogPostBodyLimit()), " bytes (413)");
  }
  ex.response().Set(413, "Request Entity Too Large", "text/plain; charset=utf-8");
  ex.Send();
}

bool ViewKongLogBody(const http::Request& rq, std::string& decoded, std::string_view& body, std::string* error,
                     bool* too_large) {
  if (too_large) *too_large = false;
  if (!IsGzipPost(rq)) {
    body = rq.body;
    return true;
  }
  bool ok = GunzipKongLogBody(rq.body, decoded, error, too_large);
  body = decoded;
  return ok;
}

void HTTPEarlyResponseToLog(http::Exchange& ex, std::string_view text) {
  auto& rs = ex.response();
  rs.headers.Set("Content-Length", std::to_string(text.size()));
  rs.status = 200;
  rs.body = std::string(text);
  ex.Send();
}

namespace {

// A post whose handling costs more than a bounded step: a gzip body is
// inflated (up to the post limit), and distribution by client address
// parses the whole JSON. Such posts are handled on a worker, not on the
// I/O thread that read them. A post that a mechanism ahead of the client
// address takes (rotation, by default) is queued from the I/O thread: the
// worker's hop cost it two more wake-ups (to the worker and back with the
// answer), which on two processors was a third of its CPU.
bool NeedsWorker(const http::Request& rq) {
  if (IsGzipPost(rq)) return true;
  if (LogWorkerCount() < 2) return false;
  return ChoiceParsesBody(rq.headers.Get("X-Qz-Queue-Hash").value_or(""), rq.RemoteAddr());
}

void HandleMergedLog(http::Exchange& exchange) {
  http::Exchange* ex = &exchange;
  guard::ExceptionHandler("KONG MERGEDLOG", ExceptionStats.MergedLog, [&] {
    Inc(TrafficStats.KongLogMessages);
    auto [proceed, start] = bypass::AuthzStart();
    if (!proceed) return;  // an empty 200
    // Completed here unless a worker takes the log (and the bracket) over.
    bypass::LatencyBracket done(start, bypass::AuthzDone);
    http::Request& rq = ex->request();
    std::string body;
    std::string err;
    bool too_large = false;
    bool ok = GetKongLogBody(rq, body, &err, &too_large);
    if (too_large) {
      // Refused as a post sent that large is, so the sender knows the log
      // was not taken.
      RefuseDecodedTooLarge(*ex, "init_kong_downstream: ", ListnerStats.KongDownStreamBodiesTooLarge);
      return;
    }
    ex->response().headers.Reserve(2);  // this one and the length
    ex->response().headers.Set("X-Qz-Logging-Level",
                               std::string(SensorLoggingModeName(GetAppDomainConfig()->SensorLoggingLevel)));
    HTTPEarlyResponseToLog(*ex, "OK");
    if (!ok) {
      Inc(TrafficStats.KongLogMessagesErrorEOF);
      guard::AddDebugSample("log_body_error_eof", body);
      return;
    }
    LogPostFacts post;
    post.body = body;
    std::string qh(rq.headers.Get("X-Qz-Queue-Hash").value_or(""));
    post.queue_hash_header = qh;
    std::string remote = rq.RemoteAddr();
    post.remote_address = remote;
    post.sensor_queue_hash = GetSensorQueueHash(rq);
    post.sensor_type = rq.QueryValue("sensor").value_or("");
    post.sensor_cap = rq.QueryValue("cap").value_or("");
    post.context = start;
    int worker = 0, mechanism = 0;
    if (LogWorkerCount() < 2) {
      LTrace(nullptr, "Only one worker, inserting log into queue: ", 0);
    } else {
      auto choice = ChooseLogWorker(post);
      // Distributed by client address: the logs are queued, and the
      // post's own sample completes as the bracket closes.
      if (!choice) return;
      std::tie(worker, mechanism) = *choice;
    }
    LTrace(nullptr, "Inserting log into queue: ", worker);
    logProcessTask t;
    t.body = std::move(body);
    t.sensor_queue_hash = std::move(post.sensor_queue_hash);
    t.sensor_type = std::move(post.sensor_type);
    t.sensor_cap = std::move(post.sensor_cap);
    t.remote_address = std::move(remote);
    t.context = start;
    t.hashMechanism = mechanism;
    if (OfferLogTask(worker, std::move(t))) done.Release();
  });
}

}  // namespace

void mergedlog_data(const http::ExchangePtr& ex) {
  if (NeedsWorker(ex->request())) http::RunOnWorker(ex, HandleMergedLog);
  else HandleMergedLog(*ex);
}

void processLogData(logProcessTask& task, int worker, int mechanism) {
  guard::ExceptionHandler("KONG MERGEDLOG ASYNC", ExceptionStats.MergedLog, [&] {
    bypass::LatencyBracket done(task.context, bypass::AuthzDone);
    auto& stats = DataplaneWorkerQueueStats.PerWorker(worker);
    if (task.isKongLog) {
      LTrace(nullptr, "Kong log available in the queue");
      if (!task.klog) {
        LError(nullptr, "Invalid kong log, while reading body");
        return;
      }
      Inc(stats.KongFormatLogCount);
      Inc(stats.MsgCount);
      Dispatch(*task.klog, task, worker, mechanism, true);
      return;
    }
    Inc(stats.JsonFormatLogCount);
    LTrace(nullptr, "Raw JSON log available in the queue");
    ParsedLogs parsed;
    std::vector<kong_log>& logs = parsed.get();
    if (!task.body.empty() && task.body[0] == '[') {
      LTrace(nullptr, "Raw JSON log is an array");
      if (!ParseKongLogsAt(KongParseSite::WorkerList, task.body, logs, nullptr)) return;
      Inc(stats.BatchCount);
      for (auto& log : logs) {
        Dispatch(log, task, worker, mechanism, false);
        Inc(stats.MsgCount);
      }
      return;
    }
    if (!ParseKongLogsAt(KongParseSite::WorkerSingle, task.body, logs, nullptr)) return;
    Dispatch(logs[0], task, worker, mechanism, false);
    Inc(stats.MsgCount);
  });
}

namespace {

// The port's listener options for bodies: a log post over the cap is
// refused (413), a check over it judged on its first bytes; both counted.
http::ListenerOptions BodyOptions() {
  http::ListenerOptions o;
  o.body_limit = LogPostBodyLimit();
  o.body_cap_counters = {&ListnerStats.KongDownStreamPartialBodies, &ListnerStats.KongDownStreamBodiesTooLarge};
  return o;
}

}  // namespace

void RegisterKongRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* path : {"/mergedlog", "/konglog", "/kong"}) http::SharedRouteTable().Add("", path, mergedlog_data);
  });
}

void init_kong_downstream(const KongDownstreamOptions& options) {
  std::string address;
  if (const auto& p = options.port) {
    address = ":" + *p;
  } else {
    LInfo(nullptr, "init_kong_downstream: service port not available defaulting to 9004");
    address = ":9004";
  }
  RegisterKongRoutes();
  for (;;) {
    if (options.tls || options.tls_client_auth) {
      http::ServeTLSForEver(address, "/certs/server.crt", "/certs/server.key", "init_kong_downstream: ",
                            options.tls_client_auth, BodyOptions());
    } else {
      LError(nullptr, "init_kong_downstream: starting http service on ", address);
      http::ListenerOptions o = BodyOptions();
      o.address = address;
      o.label = "init_kong_downstream: ";
      std::string err = http::Serve(o);
      LError(nullptr, "init_kong_downstream: starting http service failed: ", err);
    }
    // A listener that cannot bind must not spin: pause before the next try.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace dorrik
