#pragma once

// AdaptiveMutex: a mutex for sections of well under a microsecond that
// several threads take often (the transaction table, a connection's reply
// state).
//
// A std::mutex that is held when another thread asks for it puts that
// thread to sleep at once: a futex wait, a context switch, and later a wake
// that costs the holder a system call and the sleeper a wait for a
// processor, tens of microseconds on a busy or virtualised machine for a
// section that lasts a fraction of one. This one is glibc's adaptive mutex:
// a thread that finds it held spins for a short, bounded while (glibc's
// spin count, tunable as glibc.pthread.mutex_spin_count) before it sleeps,
// so a short hold is waited out on the processor.
//
// Meets the Lockable requirements (std::lock_guard, std::unique_lock and
// std::try_to_lock work unchanged). Not recursive; unlock from the thread
// that locked.

#include <pthread.h>

namespace dorrik {

class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace dorrik
