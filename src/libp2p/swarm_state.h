// Internal to the swarm's and its behaviours' source files: the per-connection, listener and
// dial state the swarm core keeps on its strand, and the behaviours' template services. Public
// headers never include it.
#pragma once

#include "libp2p/clock_timer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/spawn_logged.h"
#include "libp2p/swarm.h"

namespace halvo::libp2p {

class QuicListener;

// The log of the swarm core, also naming the roots it spawns for its behaviours.
extern const core::Logger kSwarmLog;

struct SwarmConnection {
  explicit SwarmConnection(PeerId p) : peer(std::move(p)) {}
  ConnectionId id = 0;
  std::shared_ptr<Connection> conn;
  ConnectedPoint endpoint;
  PeerId peer;
  ConnectionDirection direction = ConnectionDirection::Outbound;
  bool closing = false;
  std::optional<Error> cause;  // set by close_with
  bool reported = false;       // ConnectionClosed was raised
  std::size_t negotiating = 0;
  // Work in flight that keeps the connection from going idle (requests).
  std::size_t busy = 0;
  // Open streams that do not keep the connection from going idle (ping).
  std::size_t background_streams = 0;
  std::set<std::string> keep_alive;
  std::chrono::steady_clock::time_point idle_since;  // on the swarm's clock
  // The waits of the loops that live as long as the connection (the idle time-out, the ping
  // interval). Cancelled when the connection closes, so each loop ends at once and lets go of
  // the connection and its streams instead of holding them until its next wake-up.
  std::unique_ptr<ClockTimer> idle_timer;
  std::unique_ptr<ClockTimer> ping_timer;
  void wake_loops() {
    for (auto* timer : {idle_timer.get(), ping_timer.get()}) {
      if (timer != nullptr)
        timer->cancel();
    }
  }
};

struct Swarm::ListenerState {
  ListenerState(asio::any_io_executor ex, const core::Clock& clock)
      : acceptor(ex), backoff(ex, clock) {}
  ListenerId id = 0;
  asio::ip::tcp::acceptor acceptor;  // not opened for a QUIC listener
  std::shared_ptr<QuicListener> quic;
  ClockTimer backoff;  // the pause after a failed accept; cancelled when the listener closes
  std::uint64_t failed_accepts = 0;
  Multiaddr bound;
  std::vector<Multiaddr> addresses;
  bool closed = false;
};

// An inbound TCP connection in its upgrade, which the swarm may end early to let a newcomer in:
// `evict` shuts the connection down, so that whatever step of the upgrade waits on it fails at
// once (a read sees the end, a write fails), and its socket closes as the upgrade unwinds. The
// upgrade owns the socket; `fd` is a duplicate of its descriptor, so that the shutdown can never
// reach a descriptor whose number was given out again. Without the duplicate (dup failed) an
// evicted upgrade ends at its own deadline.
struct Swarm::PendingUpgrade {
  explicit PendingUpgrade(int socket) : fd(::dup(socket)) {}
  ~PendingUpgrade() { release(); }
  PendingUpgrade(const PendingUpgrade&) = delete;
  PendingUpgrade& operator=(const PendingUpgrade&) = delete;
  void evict(bool share) {
    evicted = true;
    within_share = share;
    if (fd >= 0)
      ::shutdown(fd, SHUT_RDWR);
    release();
  }
  // Whether the dialler has sent a byte: its first-byte wait saw one, or one waits unread in the
  // socket (a look, nothing taken). A socket whose peer closed it without a byte stays silent.
  bool has_spoken() {
    if (!spoke && fd >= 0) {
      std::uint8_t byte = 0;
      spoke = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    return spoke;
  }
  void release() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
  int fd = -1;
  bool evicted = false;
  bool within_share = false;  // evicted to make room in its address's share
  bool spoke = false;
};

struct Swarm::DialState {
  ConnectionId id = 0;
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;  // as reported (with /p2p when the peer is known)
  std::size_t next = 0;
  std::size_t running = 0;
  bool done = false;
  std::vector<std::optional<Error>> errors;
  std::shared_ptr<Connection> winner;
  std::size_t winner_index = 0;
};

template <class Awaitable>
void Swarm::spawn(Awaitable task, const char* root) {
  // The failure callback holds the swarm until the root ends.
  core::spawn_logged(strand_, std::move(task), kSwarmLog, root, [self = shared_from_this()] {});
}

template <class Event>
void SwarmBehaviour::emit(Event event) const {
  swarm_.emit(SwarmEvent(std::move(event)));
}

template <class Event, class... Args>
void Swarm::emit_in_place(Args&&... args) {
  static_assert(!std::is_same_v<Event, IncomingConnection> &&
                    !std::is_same_v<Event, IncomingConnectionError> &&
                    !std::is_same_v<Event, NewExternalAddrCandidate> &&
                    !std::is_same_v<Event, IdentifyEvent>,
                "emit() takes a step for this event");
  events_.emplace(std::in_place_type<Event>, std::forward<Args>(args)...);
  event_ready_.notify();
}

template <class Event, class... Args>
void SwarmBehaviour::emit_in_place(Args&&... args) const {
  swarm_.emit_in_place<Event>(std::forward<Args>(args)...);
}

template <class Awaitable>
void SwarmBehaviour::spawn(Awaitable task, const char* root) const {
  swarm_.spawn(std::move(task), root);
}

// Closes a connection; spawned coroutines take what they use as parameters.
Task<void> close_connection_task(std::shared_ptr<Connection> c);

}  // namespace halvo::libp2p
