// Bounds the connections of a loopback server that have not yet shown the run's token: anyone
// on the machine can open them, and each holds one of the program's descriptors.
//
// Every accepted connection is admitted with a ticket, which it gives back once a request of it
// passed the token check (or when it ends). At most `total` tickets are out, and at most
// `per_source` for one source address. A connection that would pass a bound does not wait and
// is not refused: the oldest ticket of the fullest source (its own source when that one is at
// its bound) is taken back and its connection cut, so that flooding the port cannot lock out the
// page; the page's own requests arrive whole within milliseconds. `header_deadline` is how long
// a connection may take, from its accept, to send its first request whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace halvo::shell {

struct ConnectionLimits {
  std::size_t total = 64;
  std::size_t per_source = 32;
  std::chrono::milliseconds header_deadline{2000};
};

namespace detail {

class ConnectionCaps {
  struct State;

 public:
  explicit ConnectionCaps(ConnectionLimits limits = {});

  // Held by a connection while it has not shown the token.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<State> state, std::uint64_t key) : state_(std::move(state)), key_(key) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // Gives the ticket back (the connection showed the token). Idempotent.
    void release() noexcept;
    [[nodiscard]] bool held() const noexcept { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t key_ = 0;
  };

  // Admits a connection from `source`. `cut` is called at most once, under the caps' lock, if
  // the ticket is taken back while still held: it must end the connection soon from any thread
  // (shutting its socket down does) and must not call back into the caps.
  [[nodiscard]] Ticket admit(const boost::asio::ip::address& source, std::function<void()> cut);

  // Admits an accepted socket: its cut shuts the socket down. The ticket must go before the
  // socket does (declare it after the socket's owner).
  [[nodiscard]] Ticket admit(boost::asio::ip::tcp::socket& socket);

  [[nodiscard]] const ConnectionLimits& limits() const noexcept { return limits_; }
  // Tickets out now.
  [[nodiscard]] std::size_t held() const;

 private:
  struct Entry {
    boost::asio::ip::address source;
    std::function<void()> cut;
  };
  struct State {
    mutable std::mutex mutex;  // guards the members below
    std::uint64_t next_key = 0;
    std::map<std::uint64_t, Entry> entries;  // oldest first
    std::map<boost::asio::ip::address, std::size_t> per_source;
    void erase(std::map<std::uint64_t, Entry>::iterator it);
  };

  ConnectionLimits limits_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace detail
}  // namespace halvo::shell
