// The data channels of one peer connection over one SCTP association: DCEP open and ack
// (RFC 8832), stream ids by DTLS role, the payload protocol ids of text and binary messages, and
// closing by stream reset (RFC 8831 section 6.7).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "webrtc/data_channel.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/sctp_transport.h"

namespace halvo::webrtc {

class DataChannelTransport : public std::enable_shared_from_this<DataChannelTransport> {
 public:
  struct Options {
    // Stream ids: the DTLS client takes even ids, the server odd ones (RFC 8832 section 6).
    DtlsRole dtls_role = DtlsRole::Client;
    // The peer's a=max-message-size; 0 for no limit.
    std::size_t remote_max_message_size = 65536;
    SctpTransport::Options sctp;
  };
  struct Callbacks {
    // A channel that the peer opened; it is already Open.
    std::function<void(std::shared_ptr<DataChannel>)> remote_channel;
    std::function<void(SctpState)> state;
  };

  // Takes `lower` (the connected DTLS transport) and builds the SCTP association on it.
  [[nodiscard]] static core::Result<std::shared_ptr<DataChannelTransport>> create(
      std::unique_ptr<DatagramTransport> lower, Options options, Callbacks callbacks);

  // shutdown(), if the owner has not called it.
  ~DataChannelTransport();

  // Destroys the association (and with it DTLS and ICE below), waiting for callbacks in flight,
  // then marks every channel Closed. No callback runs afterwards. The owner calls it on its own
  // thread before it lets go of the transport, so that the last reference, which a channel's send
  // may hold for a moment on a stack thread, never has to tear the chain down there.
  void shutdown();

  [[nodiscard]] core::Result<void> start();

  // The layer below has closed or failed: every channel turns Closed, and nothing more is sent.
  // Safe from a stack callback (it tears nothing down).
  void lower_closed();

  // Opens a channel in band: DATA_CHANNEL_OPEN goes out (after the association is up), and the
  // channel turns Open when the ack (or any message) comes back.
  [[nodiscard]] core::Result<std::shared_ptr<DataChannel>> create_channel(
      std::string label, std::string protocol = {});

  // Binds a channel made before the association existed (see DataChannel's two-argument
  // constructor) to a fresh stream id and sends its DATA_CHANNEL_OPEN.
  [[nodiscard]] core::Result<void> adopt_channel(const std::shared_ptr<DataChannel>& channel);

  // --- called by DataChannel ---
  [[nodiscard]] core::Result<void> send(std::uint16_t stream, std::uint32_t ppid,
                                        core::ByteView data, std::size_t logical_size);
  void close_channel(std::uint16_t stream);

 private:
  DataChannelTransport(Options options, Callbacks callbacks);

  void on_message(std::uint16_t stream, std::uint32_t ppid, core::Bytes message);
  void on_streams_reset(const std::vector<std::uint16_t>& streams);
  void on_state(SctpState state);
  void on_control(std::uint16_t stream, core::ByteView message);
  std::shared_ptr<DataChannel> find(std::uint16_t stream);

  const Options options_;
  const Callbacks callbacks_;

  std::mutex mutex_;  // guards channels_ and next_stream_
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::uint32_t next_stream_;

  // Held shared while a send uses sctp_, exclusively only to take sctp_ out (never while
  // destroying it, which waits for callbacks that may be sending).
  std::shared_mutex sctp_mutex_;  // guards sctp_
  std::unique_ptr<SctpTransport> sctp_;
};

}  // namespace halvo::webrtc
