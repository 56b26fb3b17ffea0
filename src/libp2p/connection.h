// An upgraded libp2p connection: TCP (or any byte stream), then multistream-select "/noise",
// the Noise XX channel, multistream-select "/yamux/1.0.0" and a Yamux session; or a QUIC
// connection, secured and multiplexed by QUIC itself (quic/quic_muxer.h).
//
// Threading: a Connection lives on its own strand (executor()); open_stream, accept_stream
// and the streams they return must be used from it. Callers on other executors hop over with
// co_spawn(connection->executor(), ...).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/clock.h"
#include "libp2p/address.h"
#include "libp2p/byte_stream.h"
#include "libp2p/connection_bounds.h"
#include "libp2p/detail/deadline_queue.h"
#include "libp2p/identity.h"
#include "libp2p/stream_muxer.h"
#include "libp2p/yamux.h"

namespace halvo::libp2p {

struct UpgradeConfig {
  // The whole upgrade of one connection, inbound or outbound.
  std::chrono::milliseconds upgrade_timeout{10000};
  // Negotiating the protocol of one stream.
  std::chrono::milliseconds stream_negotiation_timeout{10000};
  // From accepting an inbound TCP connection to its first byte (see connection_bounds.h).
  std::chrono::milliseconds inbound_first_byte_timeout{kInboundFirstByteTimeout};
  // TCP_USER_TIMEOUT of every TCP connection (see connection_bounds.h); tests shorten it to
  // watch a dead path end a connection by it.
  unsigned tcp_user_timeout_ms = kTcpUserTimeoutMs;
  YamuxConfig yamux;
  // The clock the upgrade time-out is measured on (real time when null); the swarm passes its
  // own, so tests drive the time-out on virtual time. Must outlive every upgrade.
  const core::Clock* clock = nullptr;
};

enum class ConnectionDirection { Outbound, Inbound };

struct NegotiatedStream {
  std::unique_ptr<ByteStream> stream;
  std::string protocol;
};

class Connection {
 public:
  Connection(std::shared_ptr<StreamMuxer> session, PeerId remote_peer, PublicKey remote_key,
             Multiaddr local_address, Multiaddr remote_address, ConnectionDirection direction,
             UpgradeConfig config);

  [[nodiscard]] asio::any_io_executor executor() { return session_->get_executor(); }
  [[nodiscard]] const PeerId& remote_peer() const noexcept { return remote_peer_; }
  [[nodiscard]] const PublicKey& remote_key() const noexcept { return remote_key_; }
  [[nodiscard]] const Multiaddr& local_address() const noexcept { return local_address_; }
  // The remote's transport address with its /p2p suffix.
  [[nodiscard]] const Multiaddr& remote_address() const noexcept { return remote_address_; }
  [[nodiscard]] ConnectionDirection direction() const noexcept { return direction_; }
  [[nodiscard]] StreamMuxer& session() noexcept { return *session_; }
  [[nodiscard]] bool is_closed() const noexcept { return session_->is_closed(); }

  // Opens a stream and agrees on the first of `protocols` the remote supports.
  Task<Expected<NegotiatedStream>> open_stream(std::span<const std::string> protocols);
  // Waits for the remote's next stream whose protocol is in `supported`; streams that fail
  // to negotiate are reset and skipped. Errors only when the session has ended. Negotiations
  // run one after the other; accept_raw_stream and negotiate_inbound let a caller run them
  // side by side.
  Task<Expected<NegotiatedStream>> accept_stream(std::span<const std::string> supported);
  Task<Expected<std::unique_ptr<ByteStream>>> accept_raw_stream();
  // Agrees on a protocol of `supported` for an inbound stream, within the negotiation time.
  Task<Expected<NegotiatedStream>> negotiate_inbound(std::unique_ptr<ByteStream> stream,
                                                     std::span<const std::string> supported);
  Task<void> close() { return session_->close(); }

 private:
  std::shared_ptr<StreamMuxer> session_;
  PeerId remote_peer_;
  PublicKey remote_key_;
  Multiaddr local_address_;
  Multiaddr remote_address_;
  ConnectionDirection direction_;
  UpgradeConfig config_;
  // The negotiation deadlines of this connection's streams, on real time.
  detail::DeadlineQueue negotiation_deadlines_;
};

// Runs the upgrade on the stream's executor under config.upgrade_timeout. The outbound side
// fails with WrongPeerId when `expected_peer` is given and the remote proves another identity.
Task<Expected<std::shared_ptr<Connection>>> upgrade_outbound(
    std::unique_ptr<ByteStream> raw, const Keypair& identity, std::optional<PeerId> expected_peer,
    Multiaddr local_address, Multiaddr remote_address, UpgradeConfig config);
Task<Expected<std::shared_ptr<Connection>>> upgrade_inbound(std::unique_ptr<ByteStream> raw,
                                                            const Keypair& identity,
                                                            Multiaddr local_address,
                                                            Multiaddr remote_address,
                                                            UpgradeConfig config);

}  // namespace halvo::libp2p
