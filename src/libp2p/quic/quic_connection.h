// One QUIC connection (RFC 9000) on ngtcp2, secured by the libp2p TLS handshake, carrying
// libp2p streams: each bidirectional QUIC stream is one libp2p stream, with FIN as the
// half-close and RESET_STREAM/STOP_SENDING as the reset, exposed as a ByteStream so
// multistream-select and every protocol above run on it unchanged.
//
// A connection does not own its UDP socket: its transport (a dialler's own socket, or a
// listener's shared one) hands it the datagrams from its peer's address (on_datagram) and the
// connection sends through the socket it was given. Packets go out at once, without waiting: a
// datagram the socket cannot take is dropped and QUIC's loss recovery sends it again. Runs of
// full-sized packets leave in one system call with UDP segmentation offload; where the kernel
// or the path refuses it (EIO, EINVAL), the connection sends each datagram on its own from then
// on, the refused run included, so nothing is lost and the peer sees the same datagrams.
//
// Bounds: received data is held only up to the flow-control windows: a stream's window is
// granted again only as the application reads it, the connection's as data arrives while less
// than one connection window is held unread and as it is read beyond that (so at most two
// connection windows are held), the peer may open at most
// max_concurrent_streams streams at once (a new one each time one of its streams ends), no
// unidirectional streams, and each stream holds at most max_unacked_per_stream sent bytes that
// are not acknowledged yet (writers wait). So a peer that floods or stops reading cannot grow a
// connection's memory past those figures.
//
// Threading: every member is called on executor(), the strand of the connection's transport.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/ip/udp.hpp>

#include "libp2p/byte_stream.h"
#include "libp2p/clock_timer.h"
#include "libp2p/detail/signal.h"
#include "libp2p/quic/quic_config.h"
#include "libp2p/quic/quic_tls.h"

namespace halvo::libp2p {

class QuicConnection;

namespace detail {
struct QuicStreamState;
}

class QuicStream final : public ByteStream {
 public:
  ~QuicStream() override;
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  [[nodiscard]] std::int64_t id() const noexcept;
  [[nodiscard]] asio::any_io_executor get_executor() override;
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Expected<void>> write(core::ByteView data) override;
  Task<Expected<void>> close_write() override;
  void reset() override;

 private:
  friend class QuicConnection;
  QuicStream(std::shared_ptr<QuicConnection> connection,
             std::shared_ptr<detail::QuicStreamState> state);
  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<detail::QuicStreamState> state_;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  using Endpoint = asio::ip::udp::endpoint;
  using SocketPtr = std::shared_ptr<asio::ip::udp::socket>;

  // A dialled connection; its handshake starts with the first flush (start()).
  [[nodiscard]] static Expected<std::shared_ptr<QuicConnection>> create_client(
      SocketPtr socket, Endpoint remote, std::shared_ptr<detail::QuicCredentials> credentials,
      std::optional<PeerId> expected_peer, QuicConfig config);
  // An accepted connection, made from the client's first Initial packet (which the caller then
  // passes to on_datagram).
  [[nodiscard]] static Expected<std::shared_ptr<QuicConnection>> create_server(
      SocketPtr socket, Endpoint remote, core::ByteView first_packet,
      std::shared_ptr<detail::QuicCredentials> credentials, QuicConfig config);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Starts the timer and sends what is due (the client's first flight).
  void start();
  [[nodiscard]] asio::any_io_executor executor() const { return socket_->get_executor(); }
  [[nodiscard]] const Endpoint& remote_endpoint() const noexcept { return remote_; }
  [[nodiscard]] Endpoint local_endpoint() const;

  // Feeds one datagram that came from the peer's address, and sends what is due.
  void on_datagram(core::ByteView datagram);
  // Feeds one datagram without sending: a receiver that takes several datagrams at once feeds
  // them all, then calls flush() once, so one acknowledgement covers the lot.
  void receive(core::ByteView datagram);
  // Sends what is due (data, acknowledgements, control frames) and re-arms the timer.
  void flush();
  // False once the kernel has refused UDP segmentation offload on this connection's path.
  [[nodiscard]] bool segmentation_offload() const noexcept { return segmentation_; }
  // Waits until the handshake has finished with a verified peer (the peer's identity), or
  // failed (WrongPeerId, HandshakeFailed, Timeout, ConnectionClosed).
  Task<Expected<TlsPeerIdentity>> handshake();
  [[nodiscard]] bool handshake_done() const noexcept { return established_; }
  [[nodiscard]] const std::optional<TlsPeerIdentity>& remote_identity() const noexcept;

  // Opens a stream (waits while the peer allows no more). ConnectionClosed after the end.
  Task<Expected<std::unique_ptr<QuicStream>>> open_stream();
  // The peer's next stream. ConnectionClosed once the connection has ended.
  Task<Expected<std::unique_ptr<QuicStream>>> accept_stream();

  // Sends CONNECTION_CLOSE (no error) and ends the connection; streams fail.
  void close();
  // Ends the connection at once with `reason` and sends nothing (the peer is known to be gone:
  // its host refused our datagrams); streams fail.
  void abort(Error reason);
  [[nodiscard]] bool is_closed() const noexcept { return closed_.has_value(); }
  [[nodiscard]] const std::optional<Error>& close_reason() const noexcept { return closed_; }
  Task<Error> wait_closed();
  // Runs once when the connection ends (the listener forgets it); called on the strand.
  void on_closed(std::function<void()> callback) { on_closed_ = std::move(callback); }

  // What the connection holds for its peer (for the bounds' tests): received bytes not read,
  // sent bytes not acknowledged, streams open, inbound streams not accepted.
  [[nodiscard]] std::size_t held_receive_bytes() const noexcept;
  [[nodiscard]] std::size_t held_send_bytes() const noexcept;
  [[nodiscard]] std::size_t stream_count() const noexcept { return streams_.size(); }
  [[nodiscard]] std::size_t pending_inbound_count() const noexcept {
    return pending_inbound_.size();
  }

 private:
  friend class QuicStream;
  using State = detail::QuicStreamState;
  QuicConnection(SocketPtr socket, Endpoint remote, QuicConfig config);

  Expected<void> init(detail::QuicRole role, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                      const ngtcp2_cid* original_dcid,
                      std::shared_ptr<detail::QuicCredentials> credentials,
                      std::optional<PeerId> expected_peer);
  [[nodiscard]] ngtcp2_tstamp now() const;
  [[nodiscard]] ngtcp2_path path() const;
  // Sends `size` bytes of datagrams of `segment` bytes each (the last may be shorter).
  void send_datagrams(const std::uint8_t* data, std::size_t size, std::size_t segment);
  void rearm_timer();
  Task<void> timer_loop();
  void fail_connection(Error reason, bool send_close);
  void finish(Error reason);
  std::shared_ptr<State> new_stream(std::int64_t id);
  void forget_stream(std::int64_t id);
  void consumed(State& state, std::size_t bytes);
  void drop_handle(State& state);
  [[nodiscard]] Error error_from_ngtcp2(int code) const;

  // ngtcp2 callbacks.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_handshake_completed(ngtcp2_conn* conn, void* user);
  static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                                 void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn* conn, std::int64_t id, std::uint64_t offset,
                                  std::uint64_t size, void* user, void* stream_user);
  static int on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                             std::uint64_t app_error, void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t app_error, void* user, void* stream_user);
  static int on_stream_stop_sending(ngtcp2_conn* conn, std::int64_t id, std::uint64_t app_error,
                                    void* user, void* stream_user);
  static int on_extend_max_streams(ngtcp2_conn* conn, std::uint64_t max, void* user);
  static int on_extend_max_stream_data(ngtcp2_conn* conn, std::int64_t id, std::uint64_t max,
                                       void* user, void* stream_user);
  static void on_rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx* ctx);
  static int on_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t size, void* user);

  SocketPtr socket_;
  Endpoint local_;  // the socket's bound address (it never changes)
  Endpoint remote_;
  QuicConfig config_;
  detail::QuicConnRef conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<detail::QuicTlsSession> tls_;
  ngtcp2_connection_close_error last_error_{};

  std::map<std::int64_t, std::shared_ptr<State>> streams_;
  std::deque<std::shared_ptr<State>> pending_inbound_;
  bool established_ = false;
  bool in_flush_ = false;
  bool flush_again_ = false;
  bool started_ = false;
  bool segmentation_ = true;         // until the kernel refuses it
  std::vector<std::uint8_t> batch_;  // the packets of one send, end to end
  std::optional<Error> closed_;
  std::function<void()> on_closed_;

  detail::Signal handshake_signal_;
  detail::Signal accept_signal_;
  detail::Signal streams_signal_;  // the peer allows more streams
  detail::Signal closed_signal_;
  ClockTimer timer_;
};

}  // namespace halvo::libp2p
