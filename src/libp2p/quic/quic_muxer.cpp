#include "libp2p/quic/quic_muxer.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "libp2p/quic/quic_transport.h"

namespace halvo::libp2p {
namespace {

class QuicMuxer final : public StreamMuxer {
 public:
  explicit QuicMuxer(std::shared_ptr<QuicConnection> connection)
      : connection_(std::move(connection)) {}

  asio::any_io_executor get_executor() override { return connection_->executor(); }
  Task<Expected<std::unique_ptr<ByteStream>>> open_stream() override {
    auto connection = connection_;
    auto stream = co_await connection->open_stream();
    if (!stream)
      co_return std::unexpected(stream.error());
    co_return std::unique_ptr<ByteStream>(std::move(*stream));
  }
  Task<Expected<std::unique_ptr<ByteStream>>> accept_stream() override {
    auto connection = connection_;
    auto stream = co_await connection->accept_stream();
    if (!stream)
      co_return std::unexpected(stream.error());
    co_return std::unique_ptr<ByteStream>(std::move(*stream));
  }
  // QUIC has no orderly close of the whole connection beyond CONNECTION_CLOSE: the streams'
  // own FINs are the orderly part, and the protocols above wait for them before letting go.
  Task<void> close() override {
    connection_->close();
    co_return;
  }
  // The swarm records the cause itself; the peer is told only that the connection ended.
  void abort(Error /*reason*/) override { connection_->close(); }
  Task<Error> wait_closed() override {
    auto connection = connection_;
    co_return co_await connection->wait_closed();
  }
  bool is_closed() const override { return connection_->is_closed(); }
  std::size_t stream_count() const override { return connection_->stream_count(); }
  std::size_t held_bytes() const override {
    return connection_->held_receive_bytes() + connection_->held_send_bytes();
  }

 private:
  std::shared_ptr<QuicConnection> connection_;
};

}  // namespace

std::shared_ptr<StreamMuxer> quic_muxer(std::shared_ptr<QuicConnection> connection) {
  return std::make_shared<QuicMuxer>(std::move(connection));
}

Expected<std::shared_ptr<Connection>> quic_libp2p_connection(
    std::shared_ptr<QuicConnection> connection, ConnectionDirection direction,
    UpgradeConfig config) {
  const auto& identity = connection->remote_identity();
  if (!connection->handshake_done() || !identity)
    return fail(ErrorKind::HandshakeFailed, "quic: the handshake has not finished");
  Multiaddr local = quic_address_of(connection->local_endpoint());
  Multiaddr remote = quic_address_of(connection->remote_endpoint()).with_peer_id(identity->peer_id);
  PeerId peer = identity->peer_id;
  const PublicKey key = identity->public_key;
  return std::make_shared<Connection>(quic_muxer(std::move(connection)), std::move(peer), key,
                                      std::move(local), std::move(remote), direction, config);
}

}  // namespace halvo::libp2p
