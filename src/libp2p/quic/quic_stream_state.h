// The state of one QUIC stream, shared by its QuicStream handle and its connection. Sent bytes
// stay here, unmoved, until the peer acknowledges them: ngtcp2 keeps pointers into them for
// retransmission.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include <ngtcp2/ngtcp2.h>

#include "core/bytes.h"
#include "libp2p/address.h"
#include "libp2p/detail/signal.h"

namespace halvo::libp2p::detail {

struct QuicStreamState {
  QuicStreamState(std::int64_t stream_id, boost::asio::any_io_executor executor)
      : id(stream_id), readable(executor), writable(std::move(executor)) {}

  std::int64_t id;

  // Received bytes not read yet, from recv_pos on.
  core::Bytes received;
  std::size_t recv_pos = 0;
  bool remote_fin = false;
  // Received bytes whose connection credit has not gone back to the peer yet.
  std::size_t uncredited = 0;

  // Written chunks from stream offset chunks_base on; sent_offset is how far ngtcp2 has taken
  // them, acked_offset how far the peer has acknowledged them.
  std::deque<core::Bytes> chunks;
  std::uint64_t chunks_base = 0;
  std::uint64_t written_offset = 0;
  std::uint64_t sent_offset = 0;
  std::uint64_t acked_offset = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  // ngtcp2 refused more data for now (flow control); cleared at each flush.
  bool blocked = false;

  bool handle_alive = false;  // a QuicStream refers to this state
  bool quic_closed = false;   // ngtcp2 has forgotten the stream
  std::optional<Error> failure;

  Signal readable;
  Signal writable;

  [[nodiscard]] std::size_t buffered() const noexcept { return received.size() - recv_pos; }
  [[nodiscard]] std::size_t unacked() const noexcept {
    return static_cast<std::size_t>(written_offset - acked_offset);
  }
  [[nodiscard]] bool has_unsent() const noexcept {
    return !blocked && !failure && (sent_offset < written_offset || (fin_requested && !fin_sent));
  }

  // Up to vecs.size() pieces of the bytes not yet sent; returns how many.
  std::size_t unsent(std::span<ngtcp2_vec> vecs) {
    std::size_t count = 0;
    std::uint64_t offset = chunks_base;
    for (auto& chunk : chunks) {
      if (count == vecs.size()) {
        break;
      }
      const std::uint64_t end = offset + chunk.size();
      if (end > sent_offset) {
        const std::size_t skip = sent_offset > offset ? sent_offset - offset : 0;
        vecs[count++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
      }
      offset = end;
    }
    return count;
  }

  // Drops the chunks the peer has acknowledged in full.
  void release_acked() {
    while (!chunks.empty() && chunks_base + chunks.front().size() <= acked_offset) {
      chunks_base += chunks.front().size();
      chunks.pop_front();
    }
  }

  // Drops everything held (after a reset or the end of the connection).
  void discard() {
    received.clear();
    received.shrink_to_fit();
    recv_pos = 0;
    chunks.clear();
    chunks_base = written_offset;
    sent_offset = acked_offset = written_offset;
  }
};

}  // namespace halvo::libp2p::detail
