// The contract between the layers of the transport chain (ICE -> DTLS -> SCTP): each layer owns the
// one below through this interface and receives its datagrams through one callback.
#pragma once

#include <functional>

#include "core/app_error.h"
#include "core/bytes.h"

namespace halvo::webrtc {

class DatagramTransport {
 public:
  // Called with each datagram that arrives, on the transport's own thread, one call at a time. The
  // view is valid only during the call.
  using Receiver = std::function<void(core::ByteView datagram)>;

  virtual ~DatagramTransport() = default;

  // Sends one datagram; may be called from any thread. Delivery is best effort (datagrams can be
  // lost or reordered), so an error means only that this one could not be handed on.
  [[nodiscard]] virtual core::Result<void> send(core::ByteView datagram) = 0;

  // Installs the upward callback; may be called at any time and from any thread. Once the
  // transport's destructor has returned, the receiver is never called again, so an owner may hand
  // in a callback that refers to itself as long as it destroys this transport first.
  virtual void set_receiver(Receiver receiver) = 0;
};

}  // namespace halvo::webrtc
