/*
 * Carries a peer connection from the offer/answer exchange to a running chain of ICE, DTLS and
 * data channel transports. The offerer calls create_offer, then set_remote_answer; the answerer
 * calls set_remote_offer, then create_answer; calls out of that order are refused. build_chain
 * moves ICE into DTLS and DTLS into the channel transport, and leaves ice_ and dtls_ as plain
 * pointers into that chain. The offer/answer methods count themselves in operations_, so that
 * close() can wait for them before it tears the chain down.
 */
#include "webrtc/peer_connection.h"

#include <openssl/rand.h>

#include "core/try.h"
#include "webrtc/data_channel_transport.h"
#include "webrtc/stack_error.h"

namespace halvo::webrtc {

namespace {

std::uint64_t random_origin_id() {
  std::uint64_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  // The shift leaves 62 bits. The id is drawn once per connection, so each description it writes
  // carries the same session id.
  return value >> 2;  // RFC 8866 section 5.2 suggests a value that fits in 63 bits; keep it short
}

}  // namespace

core::Result<std::unique_ptr<PeerConnection>> PeerConnection::create(
    PeerConnectionConfig config, PeerConnectionCallbacks callbacks) {
  HALVO_TRY_ASSIGN(auto certificate, DtlsCertificate::generate());
  return std::unique_ptr<PeerConnection>(
      new PeerConnection(std::move(config), std::move(callbacks), std::move(certificate)));
}

PeerConnection::PeerConnection(PeerConnectionConfig config, PeerConnectionCallbacks callbacks,
                               std::shared_ptr<const DtlsCertificate> certificate)
    : config_(std::move(config)),
      callbacks_(std::move(callbacks)),
      certificate_(std::move(certificate)),
      origin_session_id_(random_origin_id()) {}

PeerConnection::~PeerConnection() {
  close();
}

const std::string& PeerConnection::local_fingerprint() const {
  return certificate_->fingerprint();
}

std::string PeerConnection::local_description() const {
  std::lock_guard lock(mutex_);
  return local_sdp_;
}

core::Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(std::string label) {
  // The length must fit in 16 bits: 65535 bytes pass, 65536 are refused.
  if (label.size() > 0xffff) {
    return core::fail(stack_error("data channel label too long"));
  }
  auto channel = std::make_shared<DataChannel>(std::move(label), std::string());
  std::shared_ptr<DataChannelTransport> transport;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return core::fail(stack_error("peer connection is closed"));
    }
    // build_chain publishes channels_ and empties pending_channels_ under this same lock, so a new
    // channel is either queued in time for that hand-over or adopted directly below, and none
    // falls between.
    transport = channels_;
    if (!transport) {
      pending_channels_.push_back(channel);
      return channel;
    }
  }
  HALVO_TRY(transport->adopt_channel(channel));
  return channel;
}

core::Result<void> PeerConnection::make_ice(IceRole role) {
  IceConfig ice;
  ice.servers = config_.ice_servers;
  ice.local_addresses = config_.local_addresses;
  ice.relay_only = config_.ice_transport_policy == IceTransportPolicy::Relay;
  ice.failed_timeout = config_.ice_failed_timeout;
  IceTransport::Callbacks callbacks;
  callbacks.local_candidate = callbacks_.local_candidate;
  callbacks.gathering_done = callbacks_.gathering_complete;
  callbacks.selected_pair = callbacks_.selected_pair;
  callbacks.state = [this](IceState state) { on_ice_state(state); };
  // Created without the lock, since resolving server names can block and on_ice_state takes
  // mutex_.
  HALVO_TRY_ASSIGN(auto transport,
                   IceTransport::create(std::move(ice), role, std::move(callbacks)));
  // Declared after the transport, so on the closed path the lock is released first and the
  // transport's destructor then joins its thread, which may want mutex_ in on_ice_state.
  std::lock_guard lock(mutex_);
  if (closed_) {
    return core::fail(stack_error("peer connection is closed"));
  }
  ice_ = transport.get();
  ice_owned_ = std::move(transport);
  return {};
}

core::Result<void> PeerConnection::begin_operation() {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return core::fail(stack_error("peer connection is closed"));
  }
  // While this is above zero, close() does not take the transports away, so a method in progress
  // can use the plain ice_ pointer without holding the lock.
  ++operations_;
  return {};
}

void PeerConnection::end_operation() {
  {
    std::lock_guard lock(mutex_);
    --operations_;
  }
  operations_done_.notify_all();
}

namespace {
// Ends an operation on every path out of a method.
template <class F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;
}  // namespace

core::Result<std::string> PeerConnection::gather_and_describe(SdpType type) {
  IceTransport* ice = nullptr;
  {
    std::lock_guard lock(mutex_);
    ice = ice_;
  }
  if (ice == nullptr) {
    return core::fail(stack_error("peer connection is closed"));
  }
  // A repeated create_offer finds gathering done and only writes the description again.
  if (!ice->gathering_done()) {
    HALVO_TRY(ice->gather());
    // The wait also ends when close() cancels it. The description is then built from whatever was
    // gathered, but the closed_ check below turns it into an error.
    ice->wait_gathering_done();
  }
  SessionDescription desc;
  desc.type = type;
  desc.origin_session_id = origin_session_id_;
  desc.ice_ufrag = ice->local_ufrag();
  desc.ice_pwd = ice->local_pwd();
  // Must come from the certificate that build_chain gives to DTLS, because the peer checks the
  // handshake against this fingerprint.
  desc.fingerprint = certificate_->fingerprint();
  desc.max_message_size = config_.max_message_size;
  desc.end_of_candidates = true;
  for (const auto& candidate : ice->local_candidates()) {
    desc.candidates.push_back(candidate.attribute);
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return core::fail(stack_error("peer connection is closed"));
    }
    // The answer has to agree with the DTLS role that set_remote_offer already chose. An offer of
    // "actpass" gives "active" here and the client role there; an offer of "active" gives
    // "passive" here and the server role there.
    if (type == SdpType::Answer && remote_) {
      desc.mid = remote_->mid;
      desc.sctp_port = remote_->sctp_port;
      desc.legacy_sctpmap = remote_->legacy_sctpmap;
      // RFC 8842 section 5.3: answer "active" (be the DTLS client) unless the offer insists.
      desc.setup = remote_->setup == DtlsSetup::Active ? DtlsSetup::Passive : DtlsSetup::Active;
    } else {
      desc.setup = DtlsSetup::ActPass;
    }
    local_sdp_ = write_sdp(desc);
    return local_sdp_;
  }
}

core::Result<std::string> PeerConnection::create_offer() {
  HALVO_TRY(begin_operation());
  // Set up after begin_operation has succeeded, so a refused start is not counted down.
  // end_operation takes mutex_, which is free by then because the locks below live in inner
  // blocks.
  ScopeExit done{[this] { end_operation(); }};
  bool need_ice = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return core::fail(stack_error("peer connection is closed"));
    }
    if (remote_) {
      return core::fail(stack_error("an offer cannot follow a remote description"));
    }
    need_ice = ice_ == nullptr;
  }
  if (need_ice) {
    HALVO_TRY(make_ice(IceRole::Controlling));
  }
  return gather_and_describe(SdpType::Offer);
}

core::Result<void> PeerConnection::set_remote_answer(std::string_view sdp) {
  HALVO_TRY(begin_operation());
  ScopeExit done{[this] { end_operation(); }};
  HALVO_TRY_ASSIGN(auto remote, parse_sdp(sdp, SdpType::Answer));
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return core::fail(stack_error("peer connection is closed"));
    }
    // A local description shows that an offer was made, and ice_owned_ that no chain has been
    // built from it yet. A second answer is refused because remote_ is set.
    if (local_sdp_.empty() || ice_owned_ == nullptr || remote_) {
      return core::fail(stack_error("an answer needs a pending local offer"));
    }
    remote_ = remote;
  }
  // The answerer that said "active" is the DTLS client (RFC 8842 section 5.3).
  DtlsRole role = remote.setup == DtlsSetup::Active ? DtlsRole::Server : DtlsRole::Client;
  return build_chain(remote, role);
}

core::Result<void> PeerConnection::set_remote_offer(std::string_view sdp) {
  HALVO_TRY(begin_operation());
  ScopeExit done{[this] { end_operation(); }};
  HALVO_TRY_ASSIGN(auto remote, parse_sdp(sdp, SdpType::Offer));
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return core::fail(stack_error("peer connection is closed"));
    }
    if (!local_sdp_.empty() || remote_ || ice_ != nullptr) {
      return core::fail(stack_error("an offer cannot follow a local description"));
    }
  }
  HALVO_TRY(make_ice(IceRole::Controlled));
  {
    std::lock_guard lock(mutex_);
    // Stored only once the ICE transport exists, since create_answer takes a set remote_ as its
    // sign to gather.
    remote_ = remote;
  }
  DtlsRole role = remote.setup == DtlsSetup::Active ? DtlsRole::Server : DtlsRole::Client;
  return build_chain(remote, role);
}

core::Result<std::string> PeerConnection::create_answer() {
  HALVO_TRY(begin_operation());
  ScopeExit done{[this] { end_operation(); }};
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return core::fail(stack_error("peer connection is closed"));
    }
    if (!remote_ || !local_sdp_.empty()) {
      return core::fail(stack_error("an answer needs a remote offer"));
    }
  }
  // build_chain has already moved the ICE transport into the chain, so gathering goes through the
  // plain ice_ pointer.
  return gather_and_describe(SdpType::Answer);
}

core::Result<void> PeerConnection::build_chain(const SessionDescription& remote, DtlsRole role) {
  std::unique_ptr<IceTransport> ice;
  {
    std::lock_guard lock(mutex_);
    ice = std::move(ice_owned_);
  }
  if (!ice) {
    return core::fail(stack_error("peer connection is closed"));
  }
  // Kept because the next steps move the owner: ICE goes into the DTLS transport, and that one
  // into the channel transport.
  IceTransport* raw_ice = ice.get();
  HALVO_TRY(raw_ice->set_remote(remote.ice_ufrag, remote.ice_pwd, remote.candidates));
  HALVO_TRY_ASSIGN(auto dtls,
                   DtlsTransport::create(std::move(ice), {role, certificate_, remote.fingerprint}));
  DtlsTransport* raw_dtls = dtls.get();
  raw_dtls->set_state_callback([this](DtlsState state, const std::string& detail) {
    if (state == DtlsState::Closed || state == DtlsState::Failed) {
      // Runs on a stack thread: mark the channels closed, tear nothing down here. close() keeps
      // the last reference to the channel transport, so none is released on this thread.
      std::shared_ptr<DataChannelTransport> channels;
      {
        std::lock_guard lock(mutex_);
        channels = channels_;
      }
      if (channels) {
        channels->lower_closed();
      }
    }
    if (callbacks_.dtls_state) {
      callbacks_.dtls_state(state, detail);
    }
  });

  DataChannelTransport::Options options;
  options.dtls_role = role;
  options.remote_max_message_size = remote.max_message_size;
  options.sctp.remote_port = remote.sctp_port;
  // The same limit that gather_and_describe writes into the local description, so the peer is told
  // what is accepted here. The peer's own limit is passed separately above.
  options.sctp.max_receive_message_size = config_.max_message_size;
  DataChannelTransport::Callbacks callbacks;
  callbacks.remote_channel = callbacks_.data_channel;
  HALVO_TRY_ASSIGN(auto transport,
                   DataChannelTransport::create(std::move(dtls), options, std::move(callbacks)));
  std::vector<std::shared_ptr<DataChannel>> pending;
  bool start_dtls = false;
  {
    // One lock covers publishing dtls_ and reading ice_connected_, while on_ice_state sets
    // ice_connected_ and reads dtls_ under the same lock. A pair found before this point starts
    // DTLS below, and one found later starts it from on_ice_state. When closed_ is set, the chain
    // must be shut down here, as close() looks only at channels_ and would not find it.
    std::lock_guard lock(mutex_);
    if (closed_) {
      (transport)->shutdown();
      return core::fail(stack_error("peer connection is closed"));
    }
    channels_ = transport;
    dtls_ = raw_dtls;
    pending.swap(pending_channels_);
    start_dtls = ice_connected_;
  }
  // Channels created before the chain existed are adopted before the transport starts.
  for (const auto& channel : pending) {
    HALVO_TRY((transport)->adopt_channel(channel));
  }
  HALVO_TRY((transport)->start());
  if (start_dtls) {
    raw_dtls->start();
  }
  return {};
}

void PeerConnection::on_ice_state(IceState state) {
  DtlsTransport* dtls = nullptr;
  if (state == IceState::Connected || state == IceState::Completed) {
    std::lock_guard lock(mutex_);
    ice_connected_ = true;
    // Still null when ICE connects before build_chain has published the chain. Connected followed
    // by Completed can start DTLS twice, so start() has to accept a repeated call.
    dtls = dtls_;
  }
  if (state == IceState::Failed) {
    // The owner hears of the failure before the channels close because of it, so that a closed
    // channel can be told from a failed connection.
    if (callbacks_.ice_state) {
      callbacks_.ice_state(state);
    }
    // No path is left: the channels are closed now rather than when SCTP gives up minutes
    // later. Runs on the agent's thread, so it only marks them; close() tears down.
    std::shared_ptr<DataChannelTransport> channels;
    {
      std::lock_guard lock(mutex_);
      channels = channels_;
    }
    if (channels) {
      channels->lower_closed();
    }
    return;
  }
  // DTLS starts once ICE has a working pair, so that its first flight is not lost.
  if (dtls != nullptr) {
    dtls->start();
  }
  if (callbacks_.ice_state) {
    callbacks_.ice_state(state);
  }
}

void PeerConnection::close() {
  std::unique_ptr<IceTransport> ice;
  std::shared_ptr<DataChannelTransport> channels;
  std::vector<std::shared_ptr<DataChannel>> pending;
  IceTransport* waiting_ice = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Makes a second call, such as the one from the destructor after an explicit close(), do
    // nothing.
    if (closed_) {
      return;
    }
    closed_ = true;  // no method starts any more; ice_ stays valid until the teardown below
    waiting_ice = ice_;
  }
  // A create_offer or create_answer may be waiting for gathering: end its wait, then let every
  // method in progress finish before the chain goes.
  if (waiting_ice != nullptr) {
    // The cancelled wait stays cancelled, so an operation that reaches it only later returns at
    // once. An operation still inside make_ice finds closed_ set there and never waits.
    waiting_ice->cancel_gathering_wait();
  }
  {
    std::unique_lock lock(mutex_);
    operations_done_.wait(lock, [this] { return operations_ == 0; });
    ice = std::move(ice_owned_);
    channels = std::move(channels_);
    pending.swap(pending_channels_);
    dtls_ = nullptr;
    ice_ = nullptr;
  }
  // Tearing the chain down sends SCTP ABORT, then DTLS close_notify, then stops ICE.
  if (channels) {
    channels->shutdown();
  }
  // Holds a transport only when no chain was built; otherwise the chain owned it and this does
  // nothing.
  ice.reset();
  // These channels never reached a transport, so nothing else would tell their holders that the
  // connection is gone.
  for (const auto& channel : pending) {
    channel->mark_closed();
  }
  // IceTransport does not report Closed itself, so the owner hears of it here, once and after the
  // teardown.
  if (callbacks_.ice_state) {
    callbacks_.ice_state(IceState::Closed);
  }
}

}  // namespace halvo::webrtc
