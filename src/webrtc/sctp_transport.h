// SCTP over DTLS (RFC 8261) with usrsctp in userland mode: the association's packets go to and
// come from the DTLS transport below instead of a socket. Carries whole messages on numbered
// streams with a payload protocol id, and resets streams to close them (RFC 6525).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "webrtc/datagram_transport.h"

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace halvo::webrtc {

enum class SctpState { New, Connecting, Connected, Closed };

// The largest message this side takes in; larger ones close their stream.
inline constexpr std::size_t kMaxReceiveMessageSize = 1'053'700;

class SctpTransport {
 public:
  struct Options {
    std::uint16_t local_port = 5000;
    std::uint16_t remote_port = 5000;
    std::size_t max_receive_message_size = kMaxReceiveMessageSize;
  };
  // Every callback runs on a thread of the stack (the lower transport's or usrsctp's timer
  // thread), never while this transport holds a lock of its own. A callback must not destroy
  // the transport.
  struct Callbacks {
    std::function<void(std::uint16_t stream, std::uint32_t ppid, core::Bytes message)> message;
    // The peer reset its outgoing side of these streams.
    std::function<void(const std::vector<std::uint16_t>& streams)> streams_reset;
    std::function<void(SctpState state)> state;
    // A message on this stream was dropped for exceeding the receive limit.
    std::function<void(std::uint16_t stream)> oversized;
  };

  // Takes `lower` (normally a connected DtlsTransport) and installs itself as its receiver.
  [[nodiscard]] static core::Result<std::unique_ptr<SctpTransport>> create(
      std::unique_ptr<DatagramTransport> lower, Options options, Callbacks callbacks);

  // Ends the association (ABORT) and destroys the lower transport; no callback runs afterwards.
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Starts the association (both sides connect; SCTP resolves the simultaneous open).
  [[nodiscard]] core::Result<void> start();

  // Queues one whole message, ordered and fully reliable. Messages leave in the order of the calls;
  // when usrsctp's send buffer is full they wait in an unbounded queue here.
  [[nodiscard]] core::Result<void> send(std::uint16_t stream, std::uint32_t ppid,
                                        core::ByteView message);
  // Resets the outgoing side of a stream once the messages queued before it have left.
  [[nodiscard]] core::Result<void> reset_stream(std::uint16_t stream);

  [[nodiscard]] SctpState state() const;
  // Bytes waiting in the queue here (not yet given to usrsctp).
  [[nodiscard]] std::size_t queued_bytes() const;

 private:
  struct Outgoing {
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    core::Bytes data;
    bool reset = false;  // a stream reset request instead of a message
  };
  struct Partial {
    core::Bytes data;
    bool discarding = false;
  };

  SctpTransport(std::unique_ptr<DatagramTransport> lower, Options options, Callbacks callbacks);
  [[nodiscard]] core::Result<void> open_socket();

  static int on_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);
  static int on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t length,
                        struct sctp_rcvinfo info, int flags, void* ulp_info);
  static int on_send_space(struct socket*, std::uint32_t, void* ulp_info);

  void handle_data(const std::uint8_t* data, std::size_t length, std::uint16_t stream,
                   std::uint32_t ppid, bool end_of_record);
  void handle_notification(const std::uint8_t* data, std::size_t length);
  void set_state(SctpState state);
  // usrsctp's send-space and event callbacks may run while usrsctp holds its own locks, so they
  // never send themselves: they wake the flusher thread, which does.
  void request_flush();
  void flush_loop(std::stop_token stop);
  // Hands queued messages to usrsctp until it refuses one; must hold send_mutex_.
  void flush_locked();

  const Options options_;
  const Callbacks callbacks_;
  void* const address_;  // the key of this transport in the registry and in usrsctp
  struct Gate;
  std::shared_ptr<Gate> gate_;  // lets usrsctp's callbacks find this object while it lives

  mutable std::mutex state_mutex_;  // guards state_
  SctpState state_ = SctpState::New;

  // Serialises sending so that messages leave in call order. It is held across usrsctp_sendv,
  // whose output callback goes down to DTLS and ICE and never back up into this object.
  mutable std::mutex send_mutex_;  // guards queue_, queued_bytes_
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;

  std::mutex receive_mutex_;  // guards partial_
  std::unordered_map<std::uint16_t, Partial> partial_;

  std::mutex flush_mutex_;  // guards flush_requested_
  std::condition_variable_any flush_cv_;
  bool flush_requested_ = false;
  std::jthread flusher_;

  struct socket* socket_ = nullptr;
  std::unique_ptr<DatagramTransport> lower_;
};

}  // namespace halvo::webrtc
