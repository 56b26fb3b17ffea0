// A data-only WebRTC peer connection: ICE (libnice) -> DTLS -> SCTP -> data channels, negotiated
// by one non-trickled SDP offer and answer. This is the class the node builds its native sessions
// on.
//
// Offerer: create, create_data_channel, create_offer (waits for the end of gathering), send the
// text, set_remote_answer. Answerer: create, set_remote_offer, create_answer (waits likewise),
// send the text; the offerer's channels arrive through Callbacks::data_channel.
//
// Threads: the methods may be called from any thread, one at a time, except that close() may
// interrupt a waiting create_offer or create_answer. Callbacks run on the stack's threads; they
// must return quickly and must not destroy the peer connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/data_channel.h"
#include "webrtc/dtls_certificate.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/ice_server.h"
#include "webrtc/ice_transport.h"
#include "webrtc/sctp_transport.h"
#include "webrtc/sdp.h"

namespace halvo::webrtc {

class DataChannelTransport;

enum class IceTransportPolicy { All, Relay };

struct PeerConnectionConfig {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
  // Interfaces for host candidates; empty for all (tests give "127.0.0.1").
  std::vector<std::string> local_addresses;
  // How long ICE stays "disconnected" before it reports "failed".
  std::chrono::milliseconds ice_failed_timeout = std::chrono::seconds(25);
  // The a=max-message-size this side announces and enforces on receipt.
  std::size_t max_message_size = kMaxReceiveMessageSize;
};

struct PeerConnectionCallbacks {
  std::function<void(IceState)> ice_state;
  std::function<void(const IceCandidateInfo&)> local_candidate;
  std::function<void()> gathering_complete;
  std::function<void(const std::string& pair)> selected_pair;
  // DTLS failures (a certificate that the SDP does not name) and the peer's close_notify.
  std::function<void(DtlsState, const std::string& detail)> dtls_state;
  // A channel that the remote side opened, already Open.
  std::function<void(std::shared_ptr<DataChannel>)> data_channel;
};

class PeerConnection {
 public:
  // Generates the DTLS certificate. Errors are stack errors ("native WebRTC: ...").
  [[nodiscard]] static core::Result<std::unique_ptr<PeerConnection>> create(
      PeerConnectionConfig config, PeerConnectionCallbacks callbacks);

  ~PeerConnection();  // close()
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Offerer only, before create_offer: an ordered, reliable channel negotiated in band. It opens
  // once the answer has been applied and the association is up.
  [[nodiscard]] core::Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label);

  // Gathers every candidate (no time limit beyond libnice's own STUN and TURN timeouts) and
  // returns the complete offer text.
  [[nodiscard]] core::Result<std::string> create_offer();
  // Applies the answer text exactly as received; the connection then runs by itself.
  [[nodiscard]] core::Result<void> set_remote_answer(std::string_view sdp);

  // Answerer: applies the offer text and starts ICE; nothing changes when the text is refused.
  [[nodiscard]] core::Result<void> set_remote_offer(std::string_view sdp);
  [[nodiscard]] core::Result<std::string> create_answer();

  // The local description text once it exists, else empty.
  [[nodiscard]] std::string local_description() const;
  [[nodiscard]] const std::string& local_fingerprint() const;

  // Tears the chain down; channels turn Closed, ICE reports "closed". Idempotent. May be called
  // from another thread while create_offer or create_answer waits for gathering: that wait ends,
  // the call fails with "peer connection is closed", and close returns after it.
  void close();

 private:
  PeerConnection(PeerConnectionConfig config, PeerConnectionCallbacks callbacks,
                 std::shared_ptr<const DtlsCertificate> certificate);

  [[nodiscard]] core::Result<void> make_ice(IceRole role);
  [[nodiscard]] core::Result<std::string> gather_and_describe(SdpType type);
  // Builds DTLS, SCTP and the channel transport over the ICE transport for the remote side.
  [[nodiscard]] core::Result<void> build_chain(const SessionDescription& remote, DtlsRole role);
  void on_ice_state(IceState state);
  // Counts a method that uses the chain so that close() waits for it; fails once closed.
  [[nodiscard]] core::Result<void> begin_operation();
  void end_operation();

  const PeerConnectionConfig config_;
  const PeerConnectionCallbacks callbacks_;
  const std::shared_ptr<const DtlsCertificate> certificate_;
  const std::uint64_t origin_session_id_;

  mutable std::mutex mutex_;                 // guards the fields below
  std::unique_ptr<IceTransport> ice_owned_;  // until build_chain hands it to DTLS
  IceTransport* ice_ = nullptr;              // valid until close()
  DtlsTransport* dtls_ = nullptr;            // valid until close()
  bool ice_connected_ = false;
  bool closed_ = false;
  int operations_ = 0;  // methods in progress that use ice_ or the chain
  std::condition_variable operations_done_;
  std::string local_sdp_;
  std::optional<SessionDescription> remote_;
  std::vector<std::shared_ptr<DataChannel>> pending_channels_;
  std::shared_ptr<DataChannelTransport> channels_;
};

}  // namespace halvo::webrtc
