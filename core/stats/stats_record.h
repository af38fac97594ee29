// The machinery behind every statistics record.
//
// A record is declared once by its field list, an X-macro of three kinds of
// entries:
//   F(Name)          an unsigned 64-bit counter shown under its own name
//   K(Name, "Key")   an unsigned 64-bit counter shown under another key
//   U(Name)          an unsigned 32-bit value shown under its own name
// and DORRIK_STATS_RECORD(Type, FIELDS) turns that list into a struct of
// atomics with its JSON writer and its reset, so that the three can never
// disagree. Counting is one relaxed atomic add on a named member:
//
//   Inc(TrafficStats.KongLogMessages);
//   Add(SaasStats.SaasContentLengthSent, bytes);
//
// In JSON a record is an object of its fields in declaration order, zero
// values left out; a record whose values are all zero is "{}".
//
// DORRIK_SHARDED_STATS_RECORD(Type, FIELDS) declares the same record with
// its F and K counters as ShardedCounter (sharded_counter.h): same calls,
// same JSON, no cache line shared between the threads that count. Use it
// for records that every record thread counts into; each counter takes
// 1 KiB.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log/text.h"
#include "core/stats/sharded_counter.h"

namespace dorrik {

inline void Inc(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
inline void Add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }
inline uint64_t Get(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

namespace stats {

// Writes one JSON object member by member; keys are plain ASCII and are
// written as given.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member; the caller appends its value.
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    return out_;
  }
  // A number member, left out when zero.
  template <class T>
  void Number(std::string_view key, T value) {
    if (value == 0) return;
    text::AppendText(Key(key), value);
  }
  void Close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace stats
}  // namespace dorrik

#define DORRIK_STATS_DECL_F_(n) std::atomic<uint64_t> n{0};
#define DORRIK_STATS_DECL_K_(n, k) std::atomic<uint64_t> n{0};
#define DORRIK_STATS_DECL_U_(n) std::atomic<uint32_t> n{0};
#define DORRIK_STATS_CLEAR_F_(n) n.store(0, std::memory_order_relaxed);
#define DORRIK_STATS_CLEAR_K_(n, k) n.store(0, std::memory_order_relaxed);
#define DORRIK_STATS_JSON_F_(n) w.Number(#n, n.load(std::memory_order_relaxed));
#define DORRIK_STATS_JSON_K_(n, k) w.Number(k, n.load(std::memory_order_relaxed));
#define DORRIK_STATS_VISIT_F_(n) fn(std::string_view(#n), n);
#define DORRIK_STATS_VISIT_K_(n, k) fn(std::string_view(k), n);

#define DORRIK_STATS_DECL_SF_(n) ::dorrik::ShardedCounter n;
#define DORRIK_STATS_DECL_SK_(n, k) ::dorrik::ShardedCounter n;

// Declares `Type` with the fields of FIELDS, plus:
//   Clear()              every value back to zero, one atomic store each
//   AppendJson(out)      the JSON object described above
//   ForEachField(fn)     fn(json_key, counter&) for every field, in order
#define DORRIK_STATS_RECORD(Type, FIELDS) \
  DORRIK_STATS_RECORD_OF_(Type, FIELDS, DORRIK_STATS_DECL_F_, DORRIK_STATS_DECL_K_)
#define DORRIK_SHARDED_STATS_RECORD(Type, FIELDS) \
  DORRIK_STATS_RECORD_OF_(Type, FIELDS, DORRIK_STATS_DECL_SF_, DORRIK_STATS_DECL_SK_)

#define DORRIK_STATS_RECORD_OF_(Type, FIELDS, DECL_F, DECL_K)                                 \
  struct Type {                                                                               \
    FIELDS(DECL_F, DECL_K, DORRIK_STATS_DECL_U_)                                              \
    void Clear() { FIELDS(DORRIK_STATS_CLEAR_F_, DORRIK_STATS_CLEAR_K_, DORRIK_STATS_CLEAR_F_) } \
    void AppendJson(std::string& out) const {                                                 \
      ::dorrik::stats::ObjectWriter w(out);                                                   \
      FIELDS(DORRIK_STATS_JSON_F_, DORRIK_STATS_JSON_K_, DORRIK_STATS_JSON_F_)                \
      w.Close();                                                                              \
    }                                                                                         \
    template <class Fn>                                                                       \
    void ForEachField(Fn&& fn) {                                                              \
      FIELDS(DORRIK_STATS_VISIT_F_, DORRIK_STATS_VISIT_K_, DORRIK_STATS_VISIT_F_)             \
    }                                                                                         \
  };
