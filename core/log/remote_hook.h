// Remote log shipping: every printed log line also goes, in batches, by
// HTTP POST to a remote log server.
//
//   InitRemoteLogging(ReadRemoteLoggingSettings());   // once, at start
//
// When "SAAS_API_FOR_DEBUG_LOGGING" is set, the logging URL is built from
// the SAAS_* settings (GetLoggingURL) and a hook is added to the logger
// for every level. A log call pays for formatting the shipped text (the
// text formatter below, not the local line format) and appending it to the
// current batch; the network is another thread's.
//
// Batching: a batch holds at most 500 entries and at most 5,242,877 bytes;
// the entry that would overflow it starts a new one (so an entry longer
// than the limit goes alone). A full batch is handed to the sender at once;
// every flush period (5 s at least) the partial batch follows, an empty one
// is not sent.
//
// Sending: one sender thread posts the batches in order ("Dd-Api-Key",
// "Content-Type: text/plain", "charset: UTF-8"), three attempts each, each
// bounded by a time-out; a status below 400 is success. At most 8 batches
// wait for it: a batch that finds the queue full is dropped, as is a batch
// whose attempts all failed, so a silent server never holds up a log call
// or grows memory. The hook logs nothing itself: its own lines would be
// shipped again.
//
// The shipped text of one entry:
//   time="2026-01-02T15:04:05Z" level=error msg="text" id="<nil>" key="<nil>" src=dp
// Values are bare when they hold only ASCII letters, digits and "-._/@^+"
// (or nothing), otherwise double-quoted with backslash escapes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/settings/remote_logging_settings.h"

namespace dorrik::log {

inline constexpr std::string_view kDefaultDebugLoggingApiKey = "wobblerTQRNug";

// The logging URL: scheme "://" host ":" port path, then "?" name "=" value
// when a key parameter applies; empty when "SAAS_API_FOR_DEBUG_LOGGING" is
// not set. No escaping. Carries the API key value: never log it.
std::string GetLoggingURL(const RemoteLoggingSettings& s);

// Sets the process's logging URL and, when it is not empty, adds the
// shipping hook to the logger. Once, at start.
void InitRemoteLogging(const RemoteLoggingSettings& s);
// The URL InitRemoteLogging stored (empty: shipping off).
std::string LoggingURL();

// `value`, bare or quoted as described above, appended to `out`.
void AppendTextValue(std::string& out, std::string_view value);
// One entry in the shipped text form, newline included, at `when`.
std::string FormatShippedEntry(const Entry& e, std::chrono::system_clock::time_point when);

struct RemoteLogHookOptions {
  std::string url;
  std::string api_key;
  std::chrono::milliseconds flush_period{std::chrono::seconds(5)};  // raised to 5 s at least
  int max_retry = 3;
  std::chrono::milliseconds attempt_timeout{std::chrono::seconds(10)};
  size_t max_pending_batches = 8;
  size_t max_batch_entries = 500;
  size_t max_batch_bytes = 5242877;
};

class RemoteLogHook {
 public:
  // Starts the ticker and the sender (NewHook).
  explicit RemoteLogHook(RemoteLogHookOptions options);
  // Stops both threads; the current batch is not sent.
  ~RemoteLogHook();
  RemoteLogHook(const RemoteLogHook&) = delete;
  RemoteLogHook& operator=(const RemoteLogHook&) = delete;

  // The logger's call for one printed line.
  void Fire(const Entry& e);
  // Adds one formatted entry to the batch (Fire's second half).
  void Pile(std::string entry);
  // What a tick does: hands the partial batch to the sender.
  void Tick();

  // Tests: batches dropped because the queue was full or every attempt
  // failed, and batches posted successfully.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  struct Batch {
    std::vector<std::string> entries;
    size_t bytes = 0;
  };
  void HandOffLocked(Batch batch);  // pile_mu_ held
  void TickerLoop();
  void SenderLoop();

  const RemoteLogHookOptions options_;

  std::mutex pile_mu_;
  Batch batch_;
  int64_t cached_second_ = INT64_MIN;
  std::string cached_time_;

  std::mutex send_mu_;
  std::condition_variable send_cv_;
  std::deque<Batch> pending_;
  bool stopping_ = false;

  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> sent_{0};

  std::thread ticker_;
  std::thread sender_;
};

}  // namespace dorrik::log
