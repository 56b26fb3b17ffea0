// What every command handler receives: the application behind AppPort, the blocking pool the
// asynchronous commands run on, and the session guard that keeps a lock from being overwritten
// by an unlock that was already running when the lock came.
//
// Lifetime: the port and the pool outlive the context; the context outlives every call it
// dispatched (the application drains the blocking pool before it destroys the context).
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <mutex>

#include "api/app_port.h"
#include "storage/store_pool.h"

namespace halvo::api {

class CommandContext {
 public:
  CommandContext(AppPort& port, boost::asio::thread_pool& blocking_pool)
      : port_(&port), pool_(&blocking_pool) {}

  [[nodiscard]] AppPort& port() const noexcept { return *port_; }
  [[nodiscard]] boost::asio::thread_pool& blocking_pool() const noexcept { return *pool_; }

  // The active profile's store connections that commands borrow (see store_pool.h).
  [[nodiscard]] storage::StorePool& stores() const noexcept { return stores_; }

  // The lock generation: it grows with every lock. An unlock reads it before its key
  // derivation and stores its session only when no lock came in between.
  [[nodiscard]] std::uint64_t lock_generation() const;
  // Locks the profile (AppPort::lock) and starts a new lock generation. The idle store
  // connections stay: they hold no key (the store's secrets are sealed field by field).
  void lock();
  // Stores the session unless a lock came after `generation` was read; false when refused.
  [[nodiscard]] bool install_session(storage::UnlockedSession session, std::uint64_t generation);

  // The network warm-up (attention) deadline, Unix milliseconds; it only ever grows.
  void raise_warmup_deadline(std::uint64_t unix_ms) noexcept;
  [[nodiscard]] std::uint64_t warmup_deadline_ms() const noexcept { return warmup_.load(); }

 private:
  AppPort* port_;
  boost::asio::thread_pool* pool_;
  // Guards generation_ and orders the session store of an unlock against a lock; held while
  // AppPort::lock or AppPort::set_session runs (both take only AppState's own short locks).
  mutable std::mutex session_mutex_;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> warmup_{0};
  mutable storage::StorePool stores_;
};

}  // namespace halvo::api
