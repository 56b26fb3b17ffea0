/*
 * Upgrades a raw byte stream to an encrypted, multiplexed connection and negotiates a protocol on
 * each stream opened or accepted over it. An upgrade agrees on Noise, runs the handshake, agrees
 * on Yamux inside the encrypted channel and starts the session, all under one deadline. The
 * resulting Connection then wraps that session: outbound streams propose protocols, inbound ones
 * are answered, and each negotiation has its own time limit through the shared
 * negotiation_deadlines_. Ownership of the stream moves along with the steps, so a failure at any
 * point drops it.
 */
#include "libp2p/connection.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/try.h"
#include "libp2p/detail/stream_deadline.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/multistream.h"
#include "libp2p/noise_channel.h"
#include "libp2p/pending_admission.h"

namespace halvo::libp2p {
namespace {

// Kept as strings with static lifetime because upgrade passes spans pointing at them into
// negotiations that suspend.
const std::string kNoise{kNoiseProtocol};
const std::string kYamux{kYamuxProtocol};

Error in_security_negotiation(const Error& error) {
  return error.with_context("security negotiation");
}

// The negotiation of one stream's protocol ran out of time (the stream was reset to end it).
Error negotiation_timeout(std::chrono::milliseconds limit) {
  return detail::timeout_error("stream protocol negotiation", limit);
}

Error in_muxer_negotiation(const Error& error) {
  return error.with_context("muxer negotiation");
}

// The dialler proposes, the listener answers.
Task<Expected<std::string>> negotiate(ByteStream& stream, std::span<const std::string> protocols,
                                      bool outbound) {
  if (outbound)
    co_return co_await multistream_select_outbound(stream, protocols);
  co_return co_await multistream_select_inbound(stream, protocols);
}

// Takes over the raw stream and returns the encrypted one within the channel. The expected peer is
// used when dialling only; a listener learns who is calling from the handshake.
Task<Expected<SecureChannel>> secure(std::unique_ptr<ByteStream> raw, const Keypair& identity,
                                     std::optional<PeerId> expected_peer, bool outbound) {
  if (outbound)
    co_return co_await noise_secure_outbound(std::move(raw), identity, std::move(expected_peer));
  co_return co_await noise_secure_inbound(std::move(raw), identity);
}

// The order is fixed: each step runs on the stream the previous one produced. The identity is held
// by reference and must outlive the task.
Task<Expected<std::shared_ptr<Connection>>> upgrade(
    std::unique_ptr<ByteStream> raw, const Keypair& identity, std::optional<PeerId> expected_peer,
    Multiaddr local_address, Multiaddr remote_address, UpgradeConfig config, bool outbound) {
  const std::span<const std::string> security(&kNoise, 1);
  const std::span<const std::string> muxer(&kYamux, 1);
  // Borrows the raw stream and runs before encryption, so it has to finish before the next step
  // moves the stream away.
  HALVO_CO_TRY_MAP(co_await negotiate(*raw, security, outbound), in_security_negotiation);
  HALVO_CO_TRY_ASSIGN(SecureChannel channel, co_await secure(std::move(raw), identity,
                                                             std::move(expected_peer), outbound));
  // Runs on the channel's stream, so the choice of muxer is already encrypted.
  HALVO_CO_TRY_MAP(co_await negotiate(*channel.stream, muxer, outbound), in_muxer_negotiation);

  auto session = YamuxSession::create(std::move(channel.stream),
                                      outbound ? YamuxRole::Client : YamuxRole::Server,
                                      config.yamux, address_group_key(remote_address));
  session->start();
  // Replaces a trailing peer id, if there is one, with the id from the handshake, so that the
  // stored address names the peer actually reached. It reads channel.remote_peer and so must come
  // before the move below.
  remote_address = remote_address.without_trailing_peer_id().with_peer_id(channel.remote_peer);
  co_return std::make_shared<Connection>(
      yamux_muxer(std::move(session)), std::move(channel.remote_peer), channel.remote_key,
      std::move(local_address), std::move(remote_address),
      outbound ? ConnectionDirection::Outbound : ConnectionDirection::Inbound, config);
}

Task<Expected<std::shared_ptr<Connection>>> upgrade_with_deadline(
    std::unique_ptr<ByteStream> raw, const Keypair& identity, std::optional<PeerId> expected_peer,
    Multiaddr local_address, Multiaddr remote_address, UpgradeConfig config, bool outbound) {
  // The deadline cancels the upgrade, which drops (and so closes) the stream it owns.
  const auto limit = config.upgrade_timeout;
  // A null config.clock means the system clock. The clock is used by reference, so one supplied by
  // the caller must live until the upgrade ends.
  const core::Clock& clock =
      config.clock != nullptr ? *config.clock : core::SystemClock::instance();
  auto result = co_await detail::with_timeout(
      upgrade(std::move(raw), identity, std::move(expected_peer), std::move(local_address),
              std::move(remote_address), config, outbound),
      limit, outbound ? "outbound connection upgrade" : "inbound connection upgrade", clock);
  co_return result;
}

}  // namespace

// The session must not be null, since its executor is taken here. The deadlines read session_ and
// not the moved-from parameter, so session_ has to be declared ahead of negotiation_deadlines_ in
// the class.
Connection::Connection(std::shared_ptr<StreamMuxer> session, PeerId remote_peer,
                       PublicKey remote_key, Multiaddr local_address, Multiaddr remote_address,
                       ConnectionDirection direction, UpgradeConfig config)
    : session_(std::move(session)),
      remote_peer_(std::move(remote_peer)),
      remote_key_(remote_key),
      local_address_(std::move(local_address)),
      remote_address_(std::move(remote_address)),
      direction_(direction),
      config_(config),
      negotiation_deadlines_(session_->get_executor(), core::SystemClock::instance()) {}

Task<Expected<NegotiatedStream>> Connection::open_stream(std::span<const std::string> protocols) {
  HALVO_CO_TRY_ASSIGN(auto stream, co_await session_->open_stream());
  // Armed once the stream exists, so the wait for the session to open it does not count towards
  // the limit. Being declared after the stream, it is also destroyed before it on the way out.
  detail::StreamDeadline deadline(*stream, negotiation_deadlines_,
                                  config_.stream_negotiation_timeout);
  auto chosen = co_await multistream_select_outbound(*stream, protocols);
  deadline.disarm();
  // Tested before the negotiation's own result. Expiry resets the stream, so that result would be
  // a bare stream error hiding the time-out, or a success on a stream that no longer works.
  if (deadline.expired())
    co_return std::unexpected(negotiation_timeout(config_.stream_negotiation_timeout));
  if (!chosen)
    co_return std::unexpected(chosen.error());
  co_return NegotiatedStream{std::move(stream), std::move(*chosen)};
}

// Hands out the stream before a protocol is agreed; the caller passes it to negotiate_inbound when
// it is ready to do so.
Task<Expected<std::unique_ptr<ByteStream>>> Connection::accept_raw_stream() {
  co_return co_await session_->accept_stream();
}

// Owns the stream while negotiating, so a failure or time-out drops it. Expiry is checked first
// for the same reason as in open_stream.
Task<Expected<NegotiatedStream>> Connection::negotiate_inbound(
    std::unique_ptr<ByteStream> stream, std::span<const std::string> supported) {
  detail::StreamDeadline deadline(*stream, negotiation_deadlines_,
                                  config_.stream_negotiation_timeout);
  auto chosen = co_await multistream_select_inbound(*stream, supported);
  deadline.disarm();
  if (deadline.expired())
    co_return std::unexpected(negotiation_timeout(config_.stream_negotiation_timeout));
  if (!chosen)
    co_return std::unexpected(chosen.error());
  co_return NegotiatedStream{std::move(stream), std::move(*chosen)};
}

// Handles one stream at a time: the next is not accepted until the current one has settled or run
// out of time. A failed negotiation is not reported; the loop ends with a negotiated stream or
// with the session's error when accepting fails.
Task<Expected<NegotiatedStream>> Connection::accept_stream(std::span<const std::string> supported) {
  while (true) {
    HALVO_CO_TRY_ASSIGN(auto stream, co_await session_->accept_stream());
    auto negotiated = co_await negotiate_inbound(std::move(stream), supported);
    if (negotiated)
      co_return negotiated;
    // That stream is dropped (and so reset); the next one may be fine.
  }
}

// Not a coroutine itself: it passes its arguments straight into the task it returns. The identity
// stays a reference, so the caller keeps it alive until that task is done.
Task<Expected<std::shared_ptr<Connection>>> upgrade_outbound(
    std::unique_ptr<ByteStream> raw, const Keypair& identity, std::optional<PeerId> expected_peer,
    Multiaddr local_address, Multiaddr remote_address, UpgradeConfig config) {
  return upgrade_with_deadline(std::move(raw), identity, std::move(expected_peer),
                               std::move(local_address), std::move(remote_address), config, true);
}

Task<Expected<std::shared_ptr<Connection>>> upgrade_inbound(std::unique_ptr<ByteStream> raw,
                                                            const Keypair& identity,
                                                            Multiaddr local_address,
                                                            Multiaddr remote_address,
                                                            UpgradeConfig config) {
  // No peer is expected on the listening side, so whichever identity the handshake yields becomes
  // the connection's remote peer.
  return upgrade_with_deadline(std::move(raw), identity, std::nullopt, std::move(local_address),
                               std::move(remote_address), config, false);
}

}  // namespace halvo::libp2p
