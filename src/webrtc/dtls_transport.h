// DTLS 1.2 (RFC 6347) over a DatagramTransport, as WebRTC uses it (RFC 8827 section 6.5): both
// sides present self-signed certificates and each checks the other's against the sha-256
// fingerprint that came in the signed SDP; any other certificate ends the handshake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/datagram_transport.h"
#include "webrtc/dtls_certificate.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace halvo::webrtc {

enum class DtlsRole { Client, Server };

enum class DtlsState { New, Connecting, Connected, Failed, Closed };

[[nodiscard]] std::string_view dtls_state_text(DtlsState state);

class DtlsTransport final : public DatagramTransport {
 public:
  struct Options {
    DtlsRole role = DtlsRole::Client;
    std::shared_ptr<const DtlsCertificate> certificate;
    // The peer's sha-256 fingerprint text from its SDP (case and colons do not matter).
    std::string remote_fingerprint;
  };
  // Called on the thread of the lower transport or of the retransmission timer, never while the
  // transport holds its lock. The detail explains Failed.
  using StateCallback = std::function<void(DtlsState state, const std::string& detail)>;

  // Takes `lower` and installs itself as its receiver. Fails when the options are unusable.
  [[nodiscard]] static core::Result<std::unique_ptr<DtlsTransport>> create(
      std::unique_ptr<DatagramTransport> lower, Options options);

  // Stops the timer, then destroys the lower transport (after which no callback runs), then
  // OpenSSL.
  ~DtlsTransport() override;
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  void set_state_callback(StateCallback callback);
  // Starts the handshake: the client sends its ClientHello, the server waits for one.
  void start();
  // Sends a close_notify alert; the state becomes Closed.
  void close();

  // Encrypts one datagram of application data. Before the handshake has completed a few datagrams
  // are kept and sent once it has; after failure or close it fails.
  [[nodiscard]] core::Result<void> send(core::ByteView datagram) override;
  // Receives the decrypted application datagrams.
  void set_receiver(Receiver receiver) override;

  [[nodiscard]] DtlsState state() const;
  [[nodiscard]] DtlsRole role() const noexcept { return options_.role; }

 private:
  DtlsTransport(std::unique_ptr<DatagramTransport> lower, Options options);
  [[nodiscard]] core::Result<void> init_ssl();

  // What a step under the lock leaves to do after the lock is released.
  struct Effects {
    std::vector<core::Bytes> outgoing;
    std::vector<core::Bytes> incoming;
    bool state_changed = false;
    DtlsState state = DtlsState::New;
    std::string detail;
  };
  void on_lower_datagram(core::ByteView datagram);
  void advance_handshake_locked(Effects& effects);
  void read_application_locked(Effects& effects);
  void set_state_locked(DtlsState state, std::string detail, Effects& effects);
  void finish(Effects effects);
  void timer_loop(std::stop_token stop);

  const Options options_;
  const std::string expected_fingerprint_;  // the remote fingerprint, normalised

  mutable std::mutex mutex_;  // guards everything below up to the callbacks' own mutex
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::vector<core::Bytes> outbox_;  // datagrams OpenSSL wrote, not yet sent
  std::vector<core::Bytes> early_;   // application datagrams sent before the handshake ended
  std::vector<std::uint8_t> read_buffer_;
  DtlsState state_ = DtlsState::New;
  std::uint64_t wake_generation_ = 0;  // bumped whenever the retransmission deadline may change
  std::condition_variable_any timer_wake_;

  std::mutex callbacks_mutex_;  // guards the two callbacks
  Receiver receiver_;
  StateCallback state_callback_;

  std::jthread timer_;
  std::unique_ptr<DatagramTransport> lower_;
};

}  // namespace halvo::webrtc
