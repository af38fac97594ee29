// The memory of one exchange that a connection keeps and lends to the
// exchange of each request it serves, so that serving a request allocates
// nothing for its exchange and its shared count. Not part of the public
// interface.
//
//   std::shared_ptr<ExchangeSlot> slot(conn, &conn->slot);  // owned by the connection
//   ExchangePtr ex = MakeSlotExchange(slot, std::move(request), std::move(send));
//
// The exchange usually dies before the next request is read, and the next
// one then takes the same block. A handler may keep its exchange longer
// (it answered early and keeps going on a worker): while the block is
// lent, the next exchange comes from the heap as before. The block is given
// back from whichever thread drops the last reference.
//
// The exchange's allocator holds `slot`'s owner (the connection), so the
// connection outlives every exchange made from its slot; its sender may
// therefore hold a plain pointer to the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include "core/http/exchange.h"

namespace dorrik::http::detail {

class ExchangeSlot {
 public:
  // Room for the exchange and what std::allocate_shared puts beside it (the
  // counts and the allocator).
  static constexpr size_t kBytes = sizeof(Exchange) + 64;

  // The block, or null when it is lent or too small for `n` bytes.
  void* Take(size_t n) {
    if (n > kBytes) return nullptr;
    if (lent_.exchange(true, std::memory_order_acquire)) return nullptr;
    return block_;
  }
  // Takes the block back when `p` is it; false for any other memory.
  bool Give(void* p) {
    if (p != static_cast<void*>(block_)) return false;
    lent_.store(false, std::memory_order_release);
    return true;
  }

 private:
  alignas(std::max_align_t) unsigned char block_[kBytes];
  std::atomic<bool> lent_{false};
};

template <class T>
struct SlotAllocator {
  using value_type = T;

  explicit SlotAllocator(std::shared_ptr<ExchangeSlot> s) noexcept : slot(std::move(s)) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& o) noexcept : slot(o.slot) {}

  T* allocate(size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (void* p = slot->Take(n * sizeof(T))) return static_cast<T*>(p);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept {
    if (!slot->Give(p)) ::operator delete(p);
  }
  template <class U>
  bool operator==(const SlotAllocator<U>& o) const noexcept {
    return slot == o.slot;
  }

  std::shared_ptr<ExchangeSlot> slot;
};

inline ExchangePtr MakeSlotExchange(std::shared_ptr<ExchangeSlot> slot, Request request, Exchange::Sender send) {
  return std::allocate_shared<Exchange>(SlotAllocator<Exchange>(std::move(slot)), std::move(request),
                                        std::move(send));
}

}  // namespace dorrik::http::detail
