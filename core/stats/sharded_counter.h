#pragma once

// ShardedCounter: an unsigned 64-bit counter that many threads bump at once.
//
// One std::atomic counter bumped by every record thread moves its cache
// line from core to core on every add; at eight threads that traffic, not
// the work, sets the pace. A ShardedCounter keeps one cell per thread
// shard (core/sync/thread_shard.h), each on its own cache line: a thread
// adds to its own cell, and a read sums the cells. Reads stay exact: every
// add lands in exactly one cell, and exchange() empties each cell with one
// atomic exchange, so an add made during a read-and-zero is counted either
// by that read or by the next, never lost and never twice.
//
// It offers the std::atomic<uint64_t> calls the statistics code uses
// (load, store, exchange) besides Inc, Add and Get, so a record's field
// can switch type without its readers changing. A store is not one atomic
// step: adds racing with it may survive it, as they may follow it.
//
// Size: kThreadShards cache lines (1 KiB); meant for process-wide records
// on hot paths, not for per-entry counters of large tables.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/sync/thread_shard.h"

namespace dorrik {

class ShardedCounter {
 public:
  ShardedCounter() = default;
  ShardedCounter(const ShardedCounter&) = delete;
  ShardedCounter& operator=(const ShardedCounter&) = delete;

  void Add(uint64_t n) { cells_[ThreadShard()].v.fetch_add(n, std::memory_order_relaxed); }

  uint64_t load(std::memory_order order = std::memory_order_seq_cst) const {
    uint64_t sum = 0;
    for (const Cell& c : cells_) sum += c.v.load(order);
    return sum;
  }
  void store(uint64_t value, std::memory_order order = std::memory_order_seq_cst) {
    for (size_t i = 1; i < cells_.size(); ++i) cells_[i].v.store(0, order);
    cells_[0].v.store(value, order);
  }
  // The sum so far, leaving `value`.
  uint64_t exchange(uint64_t value, std::memory_order order = std::memory_order_seq_cst) {
    uint64_t sum = 0;
    for (Cell& c : cells_) sum += c.v.exchange(0, order);
    if (value != 0) cells_[ThreadShard()].v.fetch_add(value, order);
    return sum;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  std::array<Cell, kThreadShards> cells_;
};

inline void Inc(ShardedCounter& counter) { counter.Add(1); }
inline void Add(ShardedCounter& counter, uint64_t n) { counter.Add(n); }
inline uint64_t Get(const ShardedCounter& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace dorrik
