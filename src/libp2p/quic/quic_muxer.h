// A QUIC connection as a libp2p Connection: QUIC secures it (the libp2p TLS handshake) and
// multiplexes it (one bidirectional QUIC stream per libp2p stream), so no Noise or Yamux runs
// on it; protocols are agreed per stream with multistream-select as over TCP.
#pragma once

#include <memory>

#include "libp2p/connection.h"
#include "libp2p/quic/quic_connection.h"
#include "libp2p/stream_muxer.h"

namespace halvo::libp2p {

[[nodiscard]] std::shared_ptr<StreamMuxer> quic_muxer(std::shared_ptr<QuicConnection> connection);

// The Connection of a QUIC connection whose handshake has finished (its peer verified); the
// remote address carries the peer's /p2p suffix. Fails (HandshakeFailed) before the handshake.
[[nodiscard]] Expected<std::shared_ptr<Connection>> quic_libp2p_connection(
    std::shared_ptr<QuicConnection> connection, ConnectionDirection direction,
    UpgradeConfig config);

}  // namespace halvo::libp2p
