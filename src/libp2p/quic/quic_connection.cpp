/*
 * Drives one ngtcp2 connection over a UDP socket and offers its bidirectional streams as awaitable
 * byte streams. Datagrams enter through receive, where ngtcp2 calls back into the static on_
 * methods; these update the stream states and wake waiting coroutines. All regular output leaves
 * through flush, which asks ngtcp2 for packets, sends them in batches and then rearms the timer. A
 * QuicStream handle and the connection's streams_ map share each stream's state, so either can go
 * first. start must run before anything is sent, and finish is the one place where a connection
 * ends, whatever the cause.
 */
#include "libp2p/quic/quic_connection.h"

#include <array>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/rand.h>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/quic/quic_stream_state.h"
#include "libp2p/quic/udp_batch.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::quic"};

// QUIC version 1 allows connection ids of at most 20 bytes and wants at least 8 in the destination
// id a client first picks; this length meets both.
constexpr std::size_t kCidLength = 18;
// Room for one datagram ngtcp2 builds; it never writes more than its path's payload size, or
// than a path MTU probe.
constexpr std::size_t kPacketBuffer = 1500;
constexpr std::size_t kMaxVecs = 16;

std::uint64_t to_ns(std::chrono::milliseconds span) {
  return static_cast<std::uint64_t>(span.count()) * NGTCP2_MILLISECONDS;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  RAND_bytes(cid.data, static_cast<int>(kCidLength));
  return cid;
}

// The two low bits of a stream id tell its kind: bit 1 marks a unidirectional stream, bit 0 one
// opened by the server. So 4 is a client's bidirectional stream, 5 a server's, and 2 a client's
// unidirectional one.
bool is_bidi(std::int64_t id) {
  return (id & 0x2) == 0;
}
bool is_local(std::int64_t id, bool client) {
  return ((id & 0x1) == 0) == client;
}

QuicConnection* self_of(void* user) {
  return static_cast<QuicConnection*>(user);
}

// A failed query gives an unspecified endpoint instead of an exception, so constructing a
// connection does not throw here.
asio::ip::udp::endpoint bound_endpoint(const asio::ip::udp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.local_endpoint(ec);
  return ec ? asio::ip::udp::endpoint{} : endpoint;
}

// The result points into the endpoint and copies nothing, so the endpoint must outlive each use.
// The cast only drops const to fit the field's type.
ngtcp2_addr address_of(const asio::ip::udp::endpoint& endpoint) {
  return ngtcp2_addr{
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(endpoint.data())),
      static_cast<ngtcp2_socklen>(endpoint.size())};
}

}  // namespace

// ---- QuicStream ----

QuicStream::QuicStream(std::shared_ptr<QuicConnection> connection,
                       std::shared_ptr<detail::QuicStreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {
  state_->handle_alive = true;
}

// Dropping the handle is not a quiet detach: unless both directions are finished and all data was
// read, drop_handle shuts the stream down and the peer sees a reset.
QuicStream::~QuicStream() {
  state_->handle_alive = false;
  connection_->drop_handle(*state_);
}

std::int64_t QuicStream::id() const noexcept {
  return state_->id;
}

asio::any_io_executor QuicStream::get_executor() {
  return connection_->executor();
}

// Returns whatever is buffered, up to the buffer's size, and waits only when there is nothing to
// report. The order of the checks matters: buffered bytes come first, then a failure, and the end
// of the stream (0 bytes) last, so a FIN never hides data that arrived before it.
Task<Expected<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> buffer) {
  auto& state = *state_;
  for (;;) {
    if (state.buffered() > 0) {
      const std::size_t n = std::min(buffer.size(), state.buffered());
      std::memcpy(buffer.data(), state.received.data() + state.recv_pos, n);
      state.recv_pos += n;
      // Read bytes are removed from the front only once they exceed half of the buffer, which
      // keeps small reads from moving the rest each time. With 1000 bytes received, a position of
      // 400 stays as it is; at 600 the front is erased and 400 bytes remain at position 0.
      if (state.recv_pos == state.received.size()) {
        state.received.clear();
        state.recv_pos = 0;
      } else if (state.recv_pos > state.received.size() / 2) {
        state.received.erase(state.received.begin(),
                             state.received.begin() + static_cast<std::ptrdiff_t>(state.recv_pos));
        state.recv_pos = 0;
      }
      // Reading is what reopens the peer's flow-control window; without this call the sender would
      // stall once the stream window was used up.
      connection_->consumed(state, n);
      co_return n;
    }
    if (state.failure) {
      co_return std::unexpected(*state.failure);
    }
    if (state.remote_fin) {
      co_return std::size_t{0};
    }
    if (!co_await state.readable.wait()) {
      co_return fail(ErrorKind::Timeout, "quic stream: read cancelled");
    }
  }
}

// Queues the data in pieces and returns once all of it is queued, which does not mean that the
// peer has received it. When the unacknowledged bytes reach the limit, the writer sleeps until
// on_acked_stream_data or a failure wakes it, then checks everything again.
Task<Expected<void>> QuicStream::write(core::ByteView data) {
  auto& state = *state_;
  if (state.fin_requested) {
    co_return fail(ErrorKind::ConnectionClosed, "quic stream: write after close");
  }
  const std::size_t limit = connection_->config_.max_unacked_per_stream;
  while (!data.empty()) {
    if (state.failure) {
      co_return std::unexpected(*state.failure);
    }
    if (state.unacked() >= limit) {
      if (!co_await state.writable.wait()) {
        co_return fail(ErrorKind::Timeout, "quic stream: write cancelled");
      }
      continue;
    }
    // With a limit of 1048576 and 1000000 bytes unacknowledged, a write of 100000 queues 48576 now
    // and waits with the other 51424.
    const std::size_t n = std::min(data.size(), limit - state.unacked());
    // The bytes are copied because ngtcp2 refers to stream data by pointer until it is
    // acknowledged and may send it again; the caller's view may be gone by then.
    state.chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    state.written_offset += n;
    data = data.subspan(n);
    connection_->flush();
  }
  if (state.failure) {
    co_return std::unexpected(*state.failure);
  }
  co_return Expected<void>{};
}

// Ends the sending side only, so reading goes on. The request is just marked here and flush acts
// on it; a second call changes nothing.
Task<Expected<void>> QuicStream::close_write() {
  auto& state = *state_;
  if (state.failure) {
    co_return std::unexpected(*state.failure);
  }
  if (!state.fin_requested) {
    state.fin_requested = true;
    connection_->flush();
  }
  co_return Expected<void>{};
}

void QuicStream::reset() {
  auto& state = *state_;
  // Set before drop_handle, which treats a stream without a failure that is finished both ways as
  // an orderly close and would not shut it down. An earlier failure is kept, as it names the first
  // cause.
  if (!state.failure) {
    state.failure = Error(ErrorKind::StreamReset, "quic stream: reset");
  }
  // The socket parameter is moved into socket_ first, so the later initialisers have to go through
  // the member. timer_ runs on the same clock that now() reads, which lets rearm_timer turn
  // ngtcp2's timestamps straight into deadlines.
  connection_->drop_handle(state);
}

// ---- QuicConnection ----

QuicConnection::QuicConnection(SocketPtr socket, Endpoint remote, QuicConfig config)
    : socket_(std::move(socket)),
      local_(bound_endpoint(*socket_)),
      remote_(std::move(remote)),
      config_(config),
      handshake_signal_(socket_->get_executor()),
      accept_signal_(socket_->get_executor()),
      streams_signal_(socket_->get_executor()),
      closed_signal_(socket_->get_executor()),
      timer_(socket_->get_executor(), *config.clock) {}

QuicConnection::~QuicConnection() {
  // Null when init could not create the connection. The TLS session is a member and so is
  // destroyed after this body, when ngtcp2 no longer refers to it.
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
  }
}

Expected<std::shared_ptr<QuicConnection>> QuicConnection::create_client(
    SocketPtr socket, Endpoint remote, std::shared_ptr<detail::QuicCredentials> credentials,
    std::optional<PeerId> expected_peer, QuicConfig config) {
  std::shared_ptr<QuicConnection> out(new QuicConnection(std::move(socket), remote, config));
  // A client invents both ids: the destination id is only a placeholder until the server answers
  // with one of its own.
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  auto ready = out->init(detail::QuicRole::Client, &dcid, &scid, nullptr, std::move(credentials),
                         std::move(expected_peer));
  if (!ready) {
    return std::unexpected(ready.error());
  }
  return out;
}

Expected<std::shared_ptr<QuicConnection>> QuicConnection::create_server(
    SocketPtr socket, Endpoint remote, core::ByteView first_packet,
    std::shared_ptr<detail::QuicCredentials> credentials, QuicConfig config) {
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, first_packet.data(), first_packet.size()) != 0) {
    return fail(ErrorKind::Protocol, "quic: not a client's first packet");
  }
  std::shared_ptr<QuicConnection> out(new QuicConnection(std::move(socket), remote, config));
  const ngtcp2_cid scid = random_cid();
  // The client's ids change sides: its source id is where the server sends to. The destination id
  // it first used goes into the transport parameters, where the client checks it to detect a
  // tampered handshake.
  auto ready = out->init(detail::QuicRole::Server, &header.scid, &scid, &header.dcid,
                         std::move(credentials), std::nullopt);
  if (!ready) {
    return std::unexpected(ready.error());
  }
  return out;
}

// Builds the ngtcp2 connection, then the TLS session, and links the two. Nothing is sent yet.
// ngtcp2 and the TLS session keep pointers to this object and to conn_ref_, so the object must
// stay at its address, which holding it by shared_ptr ensures. If the TLS session fails, conn_
// stays set and the destructor frees it.
Expected<void> QuicConnection::init(detail::QuicRole role, const ngtcp2_cid* dcid,
                                    const ngtcp2_cid* scid, const ngtcp2_cid* original_dcid,
                                    std::shared_ptr<detail::QuicCredentials> credentials,
                                    std::optional<PeerId> expected_peer) {
  const bool client = role == detail::QuicRole::Client;
  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = client ? ngtcp2_crypto_client_initial_cb : nullptr;
  callbacks.recv_client_initial = client ? nullptr : ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = client ? ngtcp2_crypto_recv_retry_cb : nullptr;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.handshake_completed = &QuicConnection::on_handshake_completed;
  callbacks.recv_stream_data = &QuicConnection::on_recv_stream_data;
  callbacks.acked_stream_data_offset = &QuicConnection::on_acked_stream_data;
  callbacks.stream_open = &QuicConnection::on_stream_open;
  callbacks.stream_close = &QuicConnection::on_stream_close;
  callbacks.stream_reset = &QuicConnection::on_stream_reset;
  callbacks.stream_stop_sending = &QuicConnection::on_stream_stop_sending;
  callbacks.extend_max_local_streams_bidi = &QuicConnection::on_extend_max_streams;
  callbacks.extend_max_stream_data = &QuicConnection::on_extend_max_stream_data;
  callbacks.rand = &QuicConnection::on_rand;
  callbacks.get_new_connection_id = &QuicConnection::on_new_connection_id;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.handshake_timeout = to_ns(config_.handshake_timeout);
  // The windows stay at their configured size: the peer never gets more credit than these.
  settings.max_window = config_.connection_window;
  settings.max_stream_window = config_.stream_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = config_.max_concurrent_streams;
  // No credit for unidirectional streams: the peer may open only bidirectional ones.
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = config_.stream_window;
  params.initial_max_stream_data_bidi_remote = config_.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = config_.connection_window;
  params.max_idle_timeout = to_ns(config_.max_idle_timeout);
  // Datagrams are matched to connections by the peer's address, so the peer must not move.
  params.disable_active_migration = 1;
  if (original_dcid != nullptr) {
    params.original_dcid = *original_dcid;
  }

  const ngtcp2_path path = this->path();
  const int rc = client ? ngtcp2_conn_client_new(&conn_, dcid, scid, &path, NGTCP2_PROTO_VER_V1,
                                                 &callbacks, &settings, &params, nullptr, this)
                        : ngtcp2_conn_server_new(&conn_, dcid, scid, &path, NGTCP2_PROTO_VER_V1,
                                                 &callbacks, &settings, &params, nullptr, this);
  if (rc != 0) {
    conn_ = nullptr;
    return fail(ErrorKind::Io, std::string("quic: ") + ngtcp2_strerror(rc));
  }
  // The TLS side finds the connection through this reference, so it has to be filled in before the
  // session is created.
  conn_ref_.base.get_conn = &QuicConnection::get_conn;
  conn_ref_.base.user_data = this;
  auto tls =
      detail::QuicTlsSession::create(role, std::move(credentials), std::move(expected_peer),
                                     &conn_ref_, [] { return std::chrono::system_clock::now(); });
  if (!tls) {
    return std::unexpected(tls.error());
  }
  tls_ = std::move(*tls);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(config_.keep_alive_interval));
  ngtcp2_connection_close_error_default(&last_error_);
  return {};
}

asio::ip::udp::endpoint QuicConnection::local_endpoint() const {
  return local_;
}

// The path points into local_ and remote_, so it is valid only while this connection lives. Both
// are fixed for the connection's life, and so ngtcp2 is given the same path for each datagram.
ngtcp2_path QuicConnection::path() const {
  ngtcp2_path out{};
  out.local = address_of(local_);
  out.remote = address_of(remote_);
  return out;
}

ngtcp2_tstamp QuicConnection::now() const {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        config_.clock->monotonic_now().time_since_epoch())
                                        .count());
}

void QuicConnection::start() {
  if (started_) {
    return;
  }
  // Set before the flush below, which does nothing on a connection that has not started. Later
  // calls return early, so a second timer loop cannot appear.
  started_ = true;
  core::spawn_logged(executor(), timer_loop(), kLog, "quic timer");
  flush();
}

const std::optional<TlsPeerIdentity>& QuicConnection::remote_identity() const noexcept {
  return tls_->peer();
}

void QuicConnection::on_datagram(core::ByteView datagram) {
  receive(datagram);
  flush();
}

// Feeds one datagram to ngtcp2 without answering it. The caller has to flush afterwards, as
// on_datagram does; otherwise acknowledgements and window updates wait for the next flush.
// Datagrams that come after the end are ignored.
void QuicConnection::receive(core::ByteView datagram) {
  if (closed_) {
    return;
  }
  const ngtcp2_path path = this->path();
  ngtcp2_pkt_info info{};
  const int rc = ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data(), datagram.size(), now());
  if (rc != 0) {
    // The peer has already closed, or ngtcp2 wants the connection dropped silently, so no close
    // packet is sent in these two cases. Other errors are announced to the peer first.
    if (rc == NGTCP2_ERR_DRAINING) {
      finish(Error(ErrorKind::ConnectionClosed, "quic: closed by the peer"));
    } else if (rc == NGTCP2_ERR_DROP_CONN) {
      finish(Error(ErrorKind::ConnectionClosed, "quic: connection dropped"));
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, rc, nullptr, 0);
      fail_connection(error_from_ngtcp2(rc), true);
    }
  }
}

Error QuicConnection::error_from_ngtcp2(int code) const {
  // A refusal recorded by the TLS session says more than the general ngtcp2 code that follows from
  // it, so it takes precedence.
  if (tls_ && tls_->refusal()) {
    return *tls_->refusal();
  }
  if (code == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    return Error(ErrorKind::Timeout, "quic: handshake timed out");
  }
  if (code == NGTCP2_ERR_IDLE_CLOSE) {
    return Error(ErrorKind::Timeout, "quic: idle time-out");
  }
  if (code == NGTCP2_ERR_CRYPTO) {
    return Error(ErrorKind::HandshakeFailed, "quic: tls handshake failed");
  }
  return Error(ErrorKind::Protocol, std::string("quic: ") + ngtcp2_strerror(code));
}

void QuicConnection::send_datagrams(const std::uint8_t* data, std::size_t size,
                                    std::size_t segment) {
  const std::span<const std::uint8_t> batch(data, size);
  const int fd = socket_->native_handle();
  // A single datagram needs no segmentation. For several, one call passes the whole batch and the
  // kernel cuts it; if segmentation is refused, this connection gives it up for good and the same
  // batch goes out through the loop below. Other errors count as packet loss.
  if (segmentation_ && size > segment) {
    const int error = detail::send_udp_segmented(fd, remote_, batch, segment);
    if (!detail::is_segmentation_refused(error)) {
      return;
    }
    segmentation_ = false;
    core::log_debug(kLog, "quic: segmentation offload refused, sending datagrams one by one",
                    {{"peer", remote_.address().to_string()}, {"errno", error}});
  }
  // A full socket buffer or a passing network error loses datagrams; loss recovery resends
  // what they carried.
  (void)detail::send_udp_each(fd, remote_, batch, segment);
}

// Writes all that may go out now: stream data first, then acknowledgements and other control
// frames, until ngtcp2 returns 0. Each step that can produce output has to be followed by a call,
// since ngtcp2 never sends by itself. Must not run inside an ngtcp2 callback, because the library
// does not allow packets to be written there.
void QuicConnection::flush() {
  if (closed_ || conn_ == nullptr || !started_) {
    return;
  }
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  const ngtcp2_tstamp ts = now();

  // Packets are written end to end into batch_ and leave together once the run ends: at a
  // packet shorter than the path's size (the last of a run), at the send quantum (what may go
  // out back to back) or at the kernel's bounds for one send.
  const std::size_t segment =
      std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kPacketBuffer);
  // With a segment of 1200 and a quantum of 12000 the run is 10 packets, provided neither kernel
  // bound is lower. The lower clamp of 1 lets a packet go out even when the quantum is smaller
  // than a segment.
  const std::size_t max_run = std::clamp<std::size_t>(
      std::min(ngtcp2_conn_get_send_quantum(conn_), detail::kMaxUdpBatchBytes - kPacketBuffer) /
          segment,
      1, detail::kMaxUdpSegments);
  // The extra kPacketBuffer is needed because ngtcp2 is offered that much room for each packet,
  // the last of a run included.
  if (batch_.size() < max_run * segment + kPacketBuffer) {
    batch_.resize(detail::kMaxUdpBatchBytes);
  }
  std::size_t used = 0;
  std::size_t run = 0;
  auto send_run = [&] {
    if (used > 0) {
      send_datagrams(batch_.data(), used, segment);
    }
    used = 0;
    run = 0;
  };

  // Holding shared pointers keeps each state valid even if its entry leaves streams_ while packets
  // are written. The blocked marks of the previous flush are cleared first, as new credit may have
  // arrived since.
  std::vector<std::shared_ptr<State>> sendable;
  for (auto& [id, state] : streams_) {
    state->blocked = false;
    if (state->has_unsent()) {
      sendable.push_back(state);
    }
  }
  std::size_t next = 0;
  for (;;) {
    // A stream is served until it has nothing left to send or is blocked; only then does the next
    // one get its turn.
    while (next < sendable.size() && !sendable[next]->has_unsent()) {
      ++next;
    }
    // Without a stream the id passed below is -1, and ngtcp2 fills packets with whatever else is
    // pending, such as acknowledgements and window updates.
    State* state = next < sendable.size() ? sendable[next].get() : nullptr;
    std::array<ngtcp2_vec, kMaxVecs> vecs{};
    std::size_t count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (state != nullptr) {
      count = state->unsent(vecs);
      if (state->fin_requested) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    std::uint8_t* at = batch_.data() + used;
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &storage.path, &info, at, kPacketBuffer, &accepted, flags,
                                  state != nullptr ? state->id : -1, vecs.data(), count, ts);
    if (n < 0) {
      // These codes concern one stream only: it has no flow-control credit, or its sending side is
      // gone. It sits out the rest of this flush and the connection goes on.
      if (state != nullptr &&
          (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
           n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        state->blocked = true;
        continue;
      }
      ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, static_cast<int>(n),
                                                               nullptr, 0);
      fail_connection(error_from_ngtcp2(static_cast<int>(n)), true);
      return;
    }
    if (state != nullptr) {
      if (accepted > 0) {
        state->sent_offset += static_cast<std::uint64_t>(accepted);
      }
      const bool all_sent = state->sent_offset == state->written_offset;
      if (accepted >= 0 && state->fin_requested && all_sent) {
        state->fin_sent = true;
      }
      if (accepted <= 0 && !state->fin_sent) {
        // Nothing of this stream fitted; try the others, then control frames.
        state->blocked = true;
      }
    }
    if (n == 0) {
      break;  // congestion or pacing: nothing more may go out now
    }
    const auto size = static_cast<std::size_t>(n);
    if (size > segment) {
      // A path MTU probe, larger than the run's datagrams: the run goes first, the probe alone.
      send_run();
      send_datagrams(at, size, size);
      continue;
    }
    used += size;
    ++run;
    // The kernel cuts a batch every `segment` bytes, so only its last packet may be shorter: 1200,
    // 1200 and 700 split correctly, while anything placed after the 700 would be cut in the wrong
    // place.
    if (size < segment || run == max_run) {
      send_run();
    }
  }
  send_run();
  // Tells ngtcp2 when this burst went out, so that it can pace the next one. It may move the
  // expiry, and therefore comes before rearm_timer.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  rearm_timer();
}

void QuicConnection::rearm_timer() {
  if (closed_) {
    return;
  }
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  const ClockTimer::time_point deadline =
      expiry == UINT64_MAX ? ClockTimer::time_point::max()
                           : ClockTimer::time_point(std::chrono::nanoseconds(expiry));
  // Only an earlier deadline re-arms the timer: most packets move the expiry a little later,
  // and re-arming for each cost a system call and a wake-up per datagram. A timer that fires
  // before the expiry finds nothing due and arms itself for the real one.
  if (deadline < timer_.expiry()) {
    timer_.expires_at(deadline);
  }
}

Task<void> QuicConnection::timer_loop() {
  // Keeps the connection alive while the loop runs. The loop ends only when the connection is
  // closed, so a started connection has to end through finish before it can be freed.
  auto self = shared_from_this();
  while (!closed_) {
    const bool fired = co_await timer_.wait();
    if (closed_) {
      break;
    }
    if (!fired) {
      continue;  // re-armed
    }
    // With no deadline set, rearm_timer finds any finite expiry earlier and arms the timer for it.
    timer_.expires_at(ClockTimer::time_point::max());  // the flush below arms the next expiry
    const int rc = ngtcp2_conn_handle_expiry(conn_, now());
    if (rc != 0) {
      // An idle connection ends silently; for other errors a close packet is tried first.
      if (rc == NGTCP2_ERR_IDLE_CLOSE) {
        finish(error_from_ngtcp2(rc));
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, rc, nullptr, 0);
        fail_connection(error_from_ngtcp2(rc), true);
      }
      break;
    }
    flush();
  }
}

// Ends the connection, first telling the peer with a packet built from last_error_ if asked to, so
// callers set last_error_ beforehand. The packet is sent once, without waiting for an answer, and
// is left out when the connection is already closing or draining.
void QuicConnection::fail_connection(Error reason, bool send_close) {
  if (closed_) {
    return;
  }
  if (send_close && conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<std::uint8_t, kPacketBuffer> packet{};
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &storage.path, &info, packet.data(), packet.size(), &last_error_, now());
    if (n > 0) {
      send_datagrams(packet.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    }
  }
  finish(std::move(reason));
}

void QuicConnection::finish(Error reason) {
  if (closed_) {
    return;
  }
  // Set first, so that nested calls and woken coroutines already see the connection as ended.
  // closed_ never changes afterwards, and its first reason is the one reported.
  closed_ = reason;
  for (auto& [id, state] : streams_) {
    if (!state->failure) {
      state->failure = reason;
    }
    state->discard();
    state->readable.notify();
    state->writable.notify();
  }
  // A waiting stream that QUIC has already closed is no longer in streams_, so this queue needs
  // its own pass.
  for (auto& state : pending_inbound_) {
    state->failure = reason;
    state->discard();
  }
  streams_.clear();
  pending_inbound_.clear();
  timer_.cancel();
  handshake_signal_.notify();
  accept_signal_.notify();
  streams_signal_.notify();
  closed_signal_.notify();
  if (on_closed_) {
    // Moved out before the call, so it runs at most once and may replace on_closed_ itself. It
    // comes last, as finish touches no member after it.
    auto callback = std::move(on_closed_);
    on_closed_ = nullptr;
    callback();
  }
}

void QuicConnection::close() {
  if (closed_) {
    return;
  }
  ngtcp2_connection_close_error_set_application_error(&last_error_, 0, nullptr, 0);
  fail_connection(Error(ErrorKind::ConnectionClosed, "quic: closed"), true);
}

void QuicConnection::abort(Error reason) {
  fail_connection(std::move(reason), false);
}

Task<Error> QuicConnection::wait_closed() {
  auto self = shared_from_this();
  while (!closed_) {
    co_await closed_signal_.wait();
  }
  co_return *closed_;
}

Task<Expected<TlsPeerIdentity>> QuicConnection::handshake() {
  auto self = shared_from_this();
  start();
  // Waits in a loop because a wake-up only says that something changed. on_handshake_completed
  // sets established_ only when the peer's identity is known, which is why it can be dereferenced
  // at the end. A connection that has closed meanwhile reports its reason instead.
  while (!established_ && !closed_) {
    if (!co_await handshake_signal_.wait()) {
      co_return fail(ErrorKind::Timeout, "quic: handshake wait cancelled");
    }
  }
  if (closed_) {
    co_return std::unexpected(*closed_);
  }
  co_return *tls_->peer();
}

Task<Expected<std::unique_ptr<QuicStream>>> QuicConnection::open_stream() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) {
      co_return std::unexpected(*closed_);
    }
    std::int64_t id = -1;
    const int rc = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rc == 0) {
      auto state = new_stream(id);
      co_return std::unique_ptr<QuicStream>(new QuicStream(self, state));
    }
    // Only a used-up stream allowance is worth waiting for; on_extend_max_streams wakes this loop
    // when the peer grants more. Several openers may wake for one grant, and those that lose
    // simply wait again.
    if (rc != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return fail(ErrorKind::Protocol, std::string("quic: ") + ngtcp2_strerror(rc));
    }
    if (!co_await streams_signal_.wait()) {
      co_return fail(ErrorKind::Timeout, "quic: stream opening cancelled");
    }
  }
}

Task<Expected<std::unique_ptr<QuicStream>>> QuicConnection::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    // Streams are handed out in the order the peer opened them. finish empties this queue, so
    // after the end a caller gets the closing reason.
    if (!pending_inbound_.empty()) {
      auto state = std::move(pending_inbound_.front());
      pending_inbound_.pop_front();
      co_return std::unique_ptr<QuicStream>(new QuicStream(self, std::move(state)));
    }
    if (closed_) {
      co_return std::unexpected(*closed_);
    }
    if (!co_await accept_signal_.wait()) {
      co_return fail(ErrorKind::Timeout, "quic: accept cancelled");
    }
  }
}

// Registers the state under its id, for our streams and the peer's alike. The callbacks find it
// only through this map.
std::shared_ptr<detail::QuicStreamState> QuicConnection::new_stream(std::int64_t id) {
  auto state = std::make_shared<State>(id, executor());
  streams_[id] = state;
  return state;
}

// Gives the peer credit for bytes the application has read. The stream gets all of it, the
// connection only the part withheld on arrival: reading 5000 bytes with 3000 uncredited extends
// the stream by 5000 and the connection by 3000.
void QuicConnection::consumed(State& state, std::size_t bytes) {
  if (closed_ || state.quic_closed) {
    return;
  }
  ngtcp2_conn_extend_max_stream_offset(conn_, state.id, bytes);
  const std::size_t owed = std::min<std::size_t>(bytes, state.uncredited);
  state.uncredited -= owed;
  if (owed > 0) {
    ngtcp2_conn_extend_max_offset(conn_, owed);
  }
  // The new credit reaches the peer only in a packet, so one is written now.
  flush();
}

// Called when a handle is destroyed or reset. Once the stream or connection has ended, ngtcp2 must
// not be asked about the id any more, so only the buffers are released.
void QuicConnection::drop_handle(State& state) {
  if (closed_ || state.quic_closed) {
    state.discard();
    return;
  }
  // Closed both ways as the application sees it: what it wrote still goes out (the state stays
  // in streams_ until the peer has acknowledged it all), as after a TCP close.
  const bool finished =
      state.fin_requested && state.remote_fin && state.buffered() == 0 && !state.failure;
  if (finished) {
    flush();
    return;
  }
  {
    // Data never read is dropped: the connection credit it still holds goes back to the peer.
    if (state.uncredited > 0) {
      ngtcp2_conn_extend_max_offset(conn_, state.uncredited);
      state.uncredited = 0;
    }
    // Stops both directions: what was not yet delivered is abandoned, and the peer is asked to
    // send no more.
    ngtcp2_conn_shutdown_stream(conn_, state.id, 0);
    state.discard();
    if (!state.failure) {
      state.failure = Error(ErrorKind::StreamReset, "quic stream: reset");
    }
    state.readable.notify();
    state.writable.notify();
  }
  flush();
}

std::size_t QuicConnection::held_receive_bytes() const noexcept {
  std::size_t total = 0;
  for (const auto& [id, state] : streams_) {
    total += state->buffered();
  }
  return total;
}

std::size_t QuicConnection::held_send_bytes() const noexcept {
  std::size_t total = 0;
  for (const auto& [id, state] : streams_) {
    total += state->unacked();
  }
  return total;
}

// ---- callbacks (inside ngtcp2: they only record and wake, never write) ----

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = self_of(user);
  // A finished TLS handshake is not enough: without a peer identity and an agreed protocol the
  // callback fails, ngtcp2_conn_read_pkt returns an error and receive closes the connection.
  if (!self->tls_->peer() || !self->tls_->alpn_agreed()) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->established_ = true;
  self->handshake_signal_.notify();
  return 0;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                        std::uint64_t, const std::uint8_t* data, std::size_t size,
                                        void* user, void*) {
  auto* self = self_of(user);
  auto found = self->streams_.find(id);
  if (found == self->streams_.end() || found->second->failure) {
    // Nobody will read it: give the credit back at once.
    ngtcp2_conn_extend_max_offset(conn, size);
    return 0;
  }
  auto& state = *found->second;
  // Connection credit goes back as data arrives while the connection holds at most a window
  // unread, and only as it is read beyond that. So one stream left unread (at most a stream
  // window, less than a connection window) cannot starve the others, as it could if credit
  // went back only on reading (the library announces credit in steps of half a window), and a
  // peer that floods unread streams meets the bound of two connection windows.
  if (self->held_receive_bytes() + size <= self->config_.connection_window) {
    ngtcp2_conn_extend_max_offset(conn, size);
  } else {
    state.uncredited += size;
  }
  // Appending is enough, because ngtcp2 delivers a stream's data in order and without gaps.
  state.received.insert(state.received.end(), data, data + size);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
    state.remote_fin = true;
  }
  state.readable.notify();
  return 0;
}

int QuicConnection::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                         std::uint64_t size, void* user, void*) {
  auto* self = self_of(user);
  auto found = self->streams_.find(id);
  if (found == self->streams_.end()) {
    return 0;
  }
  auto& state = *found->second;
  // Acknowledging 1200 bytes at offset 3000 moves the mark to 4200. The chunks below it can then
  // be freed, and a writer waiting at its limit gets room.
  state.acked_offset = std::max(state.acked_offset, offset + size);
  state.release_acked();
  state.writable.notify();
  return 0;
}

int QuicConnection::on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
  auto* self = self_of(user);
  if (!is_bidi(id)) {
    return 0;  // never granted; ngtcp2 refuses them before this
  }
  // Bounds the streams nobody has accepted yet. One beyond the bound is shut down at once and gets
  // no state, so on_recv_stream_data returns the credit for any data it still brings.
  if (self->pending_inbound_.size() >= self->config_.max_concurrent_streams) {
    ngtcp2_conn_shutdown_stream(conn, id, 0);
    return 0;
  }
  self->pending_inbound_.push_back(self->new_stream(id));
  self->accept_signal_.notify();
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id,
                                    std::uint64_t, void* user, void*) {
  auto* self = self_of(user);
  auto found = self->streams_.find(id);
  if (found != self->streams_.end()) {
    // Copied before the erase, so the state survives it even when no handle holds it. quic_closed
    // keeps consumed and drop_handle from using the id in ngtcp2 afterwards.
    auto state = found->second;
    state->quic_closed = true;
    self->streams_.erase(found);
    state->readable.notify();
    state->writable.notify();
  }
  const bool client = ngtcp2_conn_is_server(conn) == 0;
  if (is_bidi(id) && !is_local(id, client)) {
    // One of the peer's streams ended: it may open one more.
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t,
                                    std::uint64_t, void* user, void*) {
  auto* self = self_of(user);
  auto found = self->streams_.find(id);
  if (found == self->streams_.end()) {
    return 0;
  }
  auto& state = *found->second;
  if (state.uncredited > 0) {
    ngtcp2_conn_extend_max_offset(conn, state.uncredited);
    state.uncredited = 0;
  }
  // read_some returns buffered bytes before it looks at the failure, so they are cleared here to
  // make the reset visible at once.
  state.received.clear();
  state.recv_pos = 0;
  if (!state.failure) {
    state.failure = Error(ErrorKind::StreamReset, "quic stream: reset by the peer");
  }
  state.readable.notify();
  state.writable.notify();
  return 0;
}

int QuicConnection::on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                           void*) {
  auto* self = self_of(user);
  auto found = self->streams_.find(id);
  // The peer no longer wants our data. The failure is recorded for the whole stream, so readers
  // see it too once the buffered bytes are used up.
  if (found != self->streams_.end() && !found->second->failure) {
    found->second->failure = Error(ErrorKind::StreamReset, "quic stream: reset by the peer");
    found->second->readable.notify();
    found->second->writable.notify();
  }
  return 0;
}

int QuicConnection::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  self_of(user)->streams_signal_.notify();
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*,
                                              void*) {
  return 0;  // the flush after the packet that carried it sends what waited
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  RAND_bytes(dest, static_cast<int>(size));
}

// Supplies a fresh id of the length ngtcp2 asks for, with its stateless reset token. The id is not
// recorded here, since arriving datagrams are matched by the peer's address.
int QuicConnection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t size, void*) {
  cid->datalen = size;
  if (RAND_bytes(cid->data, static_cast<int>(size)) != 1 ||
      RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 1) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

}  // namespace halvo::libp2p
