#pragma once

// EntryHits: block and allow counts of list entries, bumped by many record
// threads at once and folded into the entries when someone reads them.
//
// A listed network or user that carries much traffic is read by every
// record thread; an atomic counter in the entry then takes a write from
// every core on every record, and that one cache line, not the lookup,
// sets the pace. Sharding every entry's counters would cost a cache line
// per thread shard per entry (1 KiB each over 10,000 entries). Here each
// thread shard keeps a small map of the entries it counted since the last
// read, under a mutex that only its own threads and the rare reader take;
// a reader drains every shard (swapping its map out under that mutex) and
// adds what it took into the entries' own counters. A count is therefore
// in exactly one place at any time, a shard or the entry, and reads and
// read-and-zero stay exact.
//
// Entries are keyed by address, so the caller must keep an entry alive
// while its hits may be added or drained: Add and Drain run under the
// owning map's reader lock (or writer lock), and an entry's hits are
// dropped with Forget under the writer lock before the entry is erased.

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/sync/thread_shard.h"

namespace dorrik {

template <class Entry>
class EntryHits {
 public:
  struct Hits {
    uint64_t block = 0;
    uint64_t allow = 0;
  };

  EntryHits() = default;
  EntryHits(const EntryHits&) = delete;
  EntryHits& operator=(const EntryHits&) = delete;

  void AddBlock(const Entry* e) { Add(e, true); }
  void AddAllow(const Entry* e) { Add(e, false); }

  // Takes every shard's hits out, calling fn(entry, hits) once per entry
  // and shard, outside the shard's mutex.
  template <class Fn>
  void Drain(Fn&& fn) {
    for (Shard& s : shards_) {
      Map taken;
      {
        std::lock_guard g(s.mu);
        if (s.hits.empty()) continue;
        taken.swap(s.hits);
      }
      for (const auto& [e, h] : taken) fn(e, h);
    }
  }

  // Drops the entry's hits not yet drained.
  void Forget(const Entry* e) {
    for (Shard& s : shards_) {
      std::lock_guard g(s.mu);
      s.hits.erase(e);
    }
  }

 private:
  using Map = std::unordered_map<const Entry*, Hits>;
  struct alignas(64) Shard {
    std::mutex mu;
    Map hits;
  };

  void Add(const Entry* e, bool block) {
    Shard& s = shards_[ThreadShard()];
    std::lock_guard g(s.mu);
    Hits& h = s.hits[e];
    if (block) ++h.block;
    else ++h.allow;
  }

  std::array<Shard, kThreadShards> shards_;
};

}  // namespace dorrik
