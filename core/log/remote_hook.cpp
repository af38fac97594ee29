/*
 * Turns log entries into lines of text, gathers them into batches and posts those over HTTP from a
 * background thread. InitRemoteLogging builds the URL and registers the hook; from then on Fire
 * formats on the logging thread and adds to batch_, HandOffLocked moves a full or ticked batch to
 * pending_, and SenderLoop takes it from there. pile_mu_ guards the batch and the cached time
 * text, send_mu_ the queue and the stop flag. Where both are needed pile_mu_ is taken first, so
 * code holding send_mu_ must not ask for pile_mu_.
 */
#include "core/log/remote_hook.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/http/client.h"
#include "core/time/time_text.h"

namespace dorrik::log {
namespace {

const char kHex[] = "0123456789abcdef";

// Space, '=', quotes and every byte from 0x80 up are left out, so a bare value cannot run into the
// next field.
bool BareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Decodes one UTF-8 sequence at s[i]; answers the code point and its
// length, or -1 and 1 for a byte that starts no valid sequence (overlong
// forms and surrogates included).
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes first, so a sequence cut off by the end of the string fails here instead
  // of reading past it.
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  // Lead bytes C0 and C1 could only encode values below 0x80, so starting at C2 rules out two-byte
  // overlong forms. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *len = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // *len is still 1 here, so the caller escapes just the lead byte and then decodes the next
    // byte afresh: ED A0 80 comes out as three \x escapes.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return -1;
    *len = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return -1;
    *len = 4;
    return r;
  }
  return -1;
}

// Whether a code point of U+0080 and above prints as itself: letters,
// marks, numbers, punctuation and symbols do; control and format
// characters, spaces other than the ASCII one, line and paragraph
// separators, private-use code points and noncharacters do not.
// (Unassigned code points are not told apart and print as themselves.)
bool Printable(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kNot[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& range : kNot)
    if (r >= range.lo && r <= range.hi) return false;
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first, zero-padded: 0xA0 with 4 digits gives "00a0". Digits above the asked
  // width are cut off, so the caller must choose a width that fits.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r < 0x7F) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && Printable(r)) {
      // Copies the original bytes of the sequence, so printable text needs no re-encoding.
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x80) {
            out.append("\\x");
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out.append("\\U");
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    // DecodeRune sets len to at least 1 even for a bad byte, which is what makes the loop end.
    i += len;
  }
  out.push_back('"');
}

// RFC 3339 in whole seconds, local time: "2006-01-02T15:04:05Z" or with
// the offset.
std::string FormatSeconds(time_t secs) {
  const CivilTime c = ToCivilSeconds(secs, TimeZone::Local);
  std::string out;
  AppendDateTime(out, c.tm, 'T');
  AppendRfc3339Offset(out, c.tm.tm_gmtoff);
  return out;
}

void AppendEntry(std::string& out, const Entry& e, std::string_view time_text) {
  out.append("time=");
  AppendTextValue(out, time_text);
  out.append(" level=");
  AppendTextValue(out, LevelName(e.level));
  // An empty message leaves the whole field out, whereas id and key are written for every entry.
  // Without a record they show as "<nil>", quoted because '<' is not a bare character; a record
  // with an empty key gives a plain "key=".
  if (!e.message.empty()) {
    out.append(" msg=");
    AppendTextValue(out, e.message);
  }
  out.append(" id=");
  AppendTextValue(out, e.tag.has_record ? e.tag.id : std::string_view("<nil>"));
  out.append(" key=");
  AppendTextValue(out, e.tag.has_record ? e.tag.key : std::string_view("<nil>"));
  out.append(" src=dp\n");
}

struct UrlHolder {
  std::mutex mu;
  std::string url;
};
UrlHolder& TheUrl() {
  // Allocated once and not deleted, so a thread that asks for the URL while statics are being
  // destroyed still finds it.
  static auto* u = new UrlHolder();
  return *u;
}

}  // namespace

std::string GetLoggingURL(const RemoteLoggingSettings& s) {
  // value_or replaces an unset value only; one that is set but empty stays empty in the URL.
  std::string port = s.server_port.value_or("443");
  std::string host = s.server_name.value_or("localhost");
  if (!s.api_for_debug_logging) return {};
  std::string path = *s.api_for_debug_logging;
  std::optional<std::string> key_name = s.api_key_name;
  // The default name applies only when neither a name nor key headers are set. A name that was
  // given is used even along with key headers.
  if (!key_name && !s.api_key_headers_set) key_name = "apikey";
  std::string key_value = s.api_key_value.value_or("qmvtrwzkpu");
  std::string scheme = s.protocol.value_or("https");
  // The path is joined as it stands, so it has to bring its own leading slash.
  std::string url = scheme + "://" + host + ":" + port + path;
  if (key_name) url += "?" + *key_name + "=" + key_value;
  return url;
}

void InitRemoteLogging(const RemoteLoggingSettings& s) {
  std::string url = GetLoggingURL(s);
  {
    auto& u = TheUrl();
    std::lock_guard g(u.mu);
    // A copy, because the string is still needed below for the hook's options. An empty URL is
    // stored too, and the return that follows keeps any thread from starting.
    u.url = url;
  }
  if (url.empty()) return;
  RemoteLogHookOptions o;
  o.url = std::move(url);
  o.api_key = s.debug_logging_api_key.value_or(std::string(kDefaultDebugLoggingApiKey));
  // Lives as long as the process: every thread may log until the exit.
  static auto* hook = new RemoteLogHook(std::move(o));
  AddHook(Level::Trace, [](const Entry& e) { hook->Fire(e); });
}

std::string LoggingURL() {
  auto& u = TheUrl();
  std::lock_guard g(u.mu);
  return u.url;
}

void AppendTextValue(std::string& out, std::string_view value) {
  for (unsigned char c : value) {
    // A single byte outside the bare set quotes the whole value. An empty value never enters the
    // loop and adds nothing.
    if (!BareChar(c)) {
      AppendQuoted(out, value);
      return;
    }
  }
  out.append(value);
}

std::string FormatShippedEntry(const Entry& e, std::chrono::system_clock::time_point when) {
  std::string out;
  AppendEntry(out, e, FormatSeconds(std::chrono::system_clock::to_time_t(when)));
  return out;
}

RemoteLogHook::RemoteLogHook(RemoteLogHookOptions options) : options_(std::move(options)) {
  batch_.entries.reserve(options_.max_batch_entries);
  // The threads start in the body, after every member is built, because both loops use the mutex,
  // the condition variable and the queue straight away.
  ticker_ = std::thread([this] { TickerLoop(); });
  sender_ = std::thread([this] { SenderLoop(); });
}

RemoteLogHook::~RemoteLogHook() {
  {
    std::lock_guard g(send_mu_);
    // Set under send_mu_ so that a thread between testing the flag and going to sleep cannot miss
    // the wake-up. Batches still in pending_ are given up as well, but the join waits for the
    // sender to finish all attempts for the batch it is posting.
    stopping_ = true;
  }
  send_cv_.notify_all();
  ticker_.join();
  sender_.join();
}

void RemoteLogHook::Fire(const Entry& e) {
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string text;
  text.reserve(64 + e.message.size() + e.tag.id.size() + e.tag.key.size());
  std::lock_guard g(pile_mu_);
  // Formats the time once per second, not once per entry. The clock is read before the lock, so
  // threads may arrive with their seconds out of order; testing for a change in either direction
  // still gives each entry its own time.
  if (secs != cached_second_) {
    cached_second_ = secs;
    cached_time_ = FormatSeconds(secs);
  }
  AppendEntry(text, e, cached_time_);
  // Pile, with the lock already held.
  if (batch_.entries.size() >= options_.max_batch_entries || batch_.bytes + text.size() > options_.max_batch_bytes) {
    HandOffLocked(std::exchange(batch_, Batch{}));
    batch_.entries.reserve(options_.max_batch_entries);
  }
  batch_.bytes += text.size();
  batch_.entries.push_back(std::move(text));
}

void RemoteLogHook::Pile(std::string entry) {
  if (entry.empty()) return;
  // Entries are joined without a separator when posted, so each needs its own newline, and that
  // newline counts towards the byte limit. Fire repeats the steps below instead of calling Pile
  // because it already holds pile_mu_, which is not recursive.
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard g(pile_mu_);
  if (batch_.entries.size() >= options_.max_batch_entries || batch_.bytes + entry.size() > options_.max_batch_bytes) {
    HandOffLocked(std::exchange(batch_, Batch{}));
    batch_.entries.reserve(options_.max_batch_entries);
  }
  batch_.bytes += entry.size();
  batch_.entries.push_back(std::move(entry));
}

void RemoteLogHook::Tick() {
  std::lock_guard g(pile_mu_);
  if (batch_.entries.empty()) return;  // an empty batch sends nothing
  HandOffLocked(std::exchange(batch_, Batch{}));
  batch_.entries.reserve(options_.max_batch_entries);
}

void RemoteLogHook::HandOffLocked(Batch batch) {
  if (batch.entries.empty()) return;
  {
    std::lock_guard g(send_mu_);
    // The batch being posted has already left the queue, so with the default of 8 up to nine
    // batches can be with the sender.
    if (pending_.size() < options_.max_pending_batches) {
      pending_.push_back(std::move(batch));
      // The ticker sleeps on the same condition variable. notify_one could wake it alone, and the
      // sender would sleep on with work waiting.
      send_cv_.notify_all();
      return;
    }
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  // `batch` is freed here, outside the send lock.
}

void RemoteLogHook::TickerLoop() {
  const auto period = std::max(options_.flush_period, std::chrono::milliseconds(std::chrono::seconds(5)));
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock g(send_mu_);
      // A new batch wakes this wait too, but the predicate sends it back to sleep until the
      // deadline; true means stop.
      if (send_cv_.wait_until(g, next, [this] { return stopping_; })) return;
    }
    // Runs after send_mu_ is released, because Tick reaches HandOffLocked, which locks it again.
    Tick();
    // Steps from the last deadline, not from the current time, so the time spent in Tick does not
    // shift later ticks.
    next += period;
  }
}

void RemoteLogHook::SenderLoop() {
  http::ClientOptions co;
  co.timeout = options_.attempt_timeout;
  http::HttpClient client(co);
  http::ClientRequest rq;
  rq.method = "POST";
  rq.url = options_.url;
  rq.headers.Add("Dd-Api-Key", options_.api_key);
  rq.headers.Add("Content-Type", "text/plain");
  rq.headers.Add("charset", "UTF-8");
  for (;;) {
    Batch batch;
    {
      std::unique_lock g(send_mu_);
      send_cv_.wait(g, [this] { return stopping_ || !pending_.empty(); });
      // Tested before the queue is read, so a stop wins over waiting batches.
      if (stopping_) return;
      // Only the take is done under the lock. Posting happens outside it, so a slow server does
      // not block a hand-off.
      batch = std::move(pending_.front());
      pending_.pop_front();
    }
    rq.body.clear();
    rq.body.reserve(batch.bytes);
    for (const auto& e : batch.entries) rq.body.append(e);
    if (rq.body.empty()) continue;
    bool ok = false;
    // max_retry counts all attempts, the first included, and they follow each other without a
    // pause. An attempt that timed out may still have reached the server, which can then see the
    // batch twice.
    for (int attempt = 0; attempt < options_.max_retry && !ok; ++attempt) {
      http::ClientResponse rs = client.Do(rq);
      ok = rs.error.empty() && rs.status > 0 && rs.status < 400;
    }
    (ok ? sent_ : dropped_).fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace dorrik::log
