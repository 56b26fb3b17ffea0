// The QUIC transport: dialling and listening on /ip4|/ip6/ADDR/udp/PORT/quic-v1 addresses,
// each connection secured by the libp2p TLS handshake (this node's certificate, made once per
// transport, and the peer's checked during the handshake).
//
// A dialled connection has a UDP socket of its own, on a strand of its own; a listener has one
// socket and one strand for all the connections it accepts, and matches datagrams to
// connections by the sender's address (connections do not migrate). A listener can also dial
// from its socket (QuicListener::dial), so that the connection leaves from the port peers and
// NATs know it by (hole punching); such a connection is told from inbound ones by its peer's
// address too. A listener holds at most
// max_handshaking_inbound connections in their handshake and max_inbound_connections in all;
// first packets beyond that, and datagrams that are not a client's first packet from an unknown
// address, are dropped without an answer.
//
// Threading: dial may be awaited from any executor; the connection it returns lives on its own
// strand (QuicConnection::executor()), or on the strand the caller names. The listener's handler
// runs on the listener's strand (its own, or the one named to listen).
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "libp2p/identity.h"
#include "libp2p/quic/quic_config.h"
#include "libp2p/quic/quic_connection.h"

namespace halvo::libp2p {

struct QuicEndpoint {
  asio::ip::udp::endpoint endpoint;
  std::optional<PeerId> peer;  // the /p2p suffix, when present
};

// Reads /ip4|/ip6/ADDR/udp/PORT/quic-v1 with an optional trailing /p2p/ID; anything else is
// Unsupported.
[[nodiscard]] Expected<QuicEndpoint> quic_endpoint_of(const Multiaddr& address);
// The /quic-v1 address of a UDP endpoint.
[[nodiscard]] Multiaddr quic_address_of(const asio::ip::udp::endpoint& endpoint);

// Feeds a dialled connection the datagrams of its own connected socket (taking what the socket
// holds in one go and then sending once) until the connection or the socket ends; an ICMP port
// unreachable aborts the connection. QuicTransport::dial runs it for the connections it makes;
// a connection made with QuicConnection::create_client on a socket of the caller's needs it too.
// Runs on the socket's executor.
Task<void> receive_for_connection(QuicConnection::SocketPtr socket,
                                  std::shared_ptr<QuicConnection> connection);

// The size of a hole-punch datagram (QuicListener::send_punch_packet).
inline constexpr std::size_t kQuicPunchPacketSize = 64;

// Called with each inbound connection whose handshake succeeded (the peer is verified).
using QuicConnectionHandler = std::function<void(std::shared_ptr<QuicConnection>)>;

// The owner's say over inbound handshakes: `admit` is asked before a new peer's handshake starts
// (false drops its first packet unanswered), and `settled` is told when an admitted handshake
// ends, whether it succeeded or not. Either may be empty. Both run on the listener's strand.
struct QuicAdmission {
  std::function<bool(const asio::ip::udp::endpoint&)> admit;
  std::function<void(const asio::ip::udp::endpoint&)> settled;
};

class QuicListener : public std::enable_shared_from_this<QuicListener> {
 public:
  [[nodiscard]] const Multiaddr& local_address() const noexcept { return local_address_; }
  // Receives until close(). The handler and the admission must stay callable until close().
  void start(QuicConnectionHandler on_connection, QuicAdmission admission = {});
  // Closes the socket and every connection it carries.
  void close();
  // Takes no new connection (one still in its handshake is closed when it completes) and keeps
  // serving those it accepted, which share its socket; the socket closes with the last of them.
  void stop_accepting();
  [[nodiscard]] std::size_t connection_count() const noexcept { return connections_.size(); }
  [[nodiscard]] std::size_t handshaking_count() const noexcept { return handshaking_; }

  // Dials `remote` from this listener's socket and runs the handshake within the handshake
  // time-out; `peer`, when given, must be the proven identity (WrongPeerId otherwise).
  // InvalidInput when a connection with that address already uses the socket (its datagrams
  // could not be told apart), Unsupported for another address family, ConnectionClosed once
  // the listener is closed or stopped accepting. Call on the listener's strand.
  Task<Expected<std::shared_ptr<QuicConnection>>> dial(asio::ip::udp::endpoint remote,
                                                       std::optional<PeerId> peer);
  // Sends one datagram of kQuicPunchPacketSize random bytes from the listener's socket to
  // `remote`: it opens this side's NAT mapping towards the peer, whose QUIC dial then gets
  // through. A receiving QUIC stack drops it (it is too short for a client's first packet and
  // belongs to no connection). Call on the listener's strand.
  [[nodiscard]] Expected<void> send_punch_packet(const asio::ip::udp::endpoint& remote);

 private:
  friend class QuicTransport;
  QuicListener(QuicConnection::SocketPtr socket,
               std::shared_ptr<detail::QuicCredentials> credentials, QuicConfig config);
  Task<void> receive_loop(QuicConnectionHandler on_connection);
  void accept(const asio::ip::udp::endpoint& from, core::ByteView packet,
              const QuicConnectionHandler& on_connection);
  Task<void> await_handshake(std::shared_ptr<QuicConnection> connection,
                             QuicConnectionHandler on_connection);
  // Routes the peer's datagrams to `connection` until it ends.
  void track(const asio::ip::udp::endpoint& from, const std::shared_ptr<QuicConnection>& connection,
             bool dialled);

  QuicConnection::SocketPtr socket_;
  std::shared_ptr<detail::QuicCredentials> credentials_;
  QuicConfig config_;
  QuicAdmission admission_;
  Multiaddr local_address_;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<QuicConnection>> connections_;
  std::size_t handshaking_ = 0;
  std::size_t dialled_ = 0;  // connections of connections_ that this listener dialled
  bool closed_ = false;
  bool accepting_ = true;
};

class QuicTransport {
 public:
  // Makes this node's certificate. `io` must outlive the transport and its connections.
  [[nodiscard]] static Expected<std::unique_ptr<QuicTransport>> create(asio::io_context& io,
                                                                       const Keypair& identity,
                                                                       QuicConfig config = {});

  // Dials and runs the handshake within the handshake time-out; a /p2p suffix must be the
  // peer's proven identity (WrongPeerId otherwise).
  // `strand`, when given, is where the connection lives (a strand, or an executor of one thread).
  Task<Expected<std::shared_ptr<QuicConnection>>> dial(
      const Multiaddr& address, std::optional<asio::any_io_executor> strand = std::nullopt);
  // Binds a UDP socket and listens; port 0 picks a free port. `strand` as for dial.
  [[nodiscard]] Expected<std::shared_ptr<QuicListener>> listen(
      const Multiaddr& address, std::optional<asio::any_io_executor> strand = std::nullopt);
  [[nodiscard]] const QuicConfig& config() const noexcept { return config_; }

 private:
  QuicTransport(asio::io_context& io, std::shared_ptr<detail::QuicCredentials> credentials,
                QuicConfig config)
      : io_(io), credentials_(std::move(credentials)), config_(config) {}
  Task<Expected<std::shared_ptr<QuicConnection>>> dial_on_strand(QuicEndpoint target,
                                                                 QuicConnection::SocketPtr socket);

  asio::io_context& io_;
  std::shared_ptr<detail::QuicCredentials> credentials_;
  QuicConfig config_;
};

}  // namespace halvo::libp2p
