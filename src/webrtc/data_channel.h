// One WebRTC data channel (RFC 8831): a handle the application keeps and sends on. Channels are
// ordered and fully reliable; messages are binary or text.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/app_error.h"
#include "core/bytes.h"

namespace halvo::webrtc {

class DataChannelTransport;
class PeerConnection;

enum class DataChannelState { Connecting, Open, Closing, Closed };

[[nodiscard]] std::string_view data_channel_state_text(DataChannelState state);

struct DataChannelMessage {
  bool binary = true;
  core::Bytes data;

  friend bool operator==(const DataChannelMessage&, const DataChannelMessage&) = default;
};

// Thread rules: every member may be called from any thread. The handlers run on the stack's
// threads, one at a time, never under a lock of the channel; they must not destroy the peer
// connection. A handle keeps only the channel alive, not the peer connection: once that is gone,
// sending fails and the channel reads Closed.
class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using MessageHandler = std::function<void(DataChannelMessage message)>;
  using EventHandler = std::function<void()>;

  DataChannel(std::weak_ptr<DataChannelTransport> transport, std::uint16_t stream,
              std::string label, std::string protocol, DataChannelState state);
  // A channel not yet bound to an association (created before the answer arrived).
  DataChannel(std::string label, std::string protocol);

  [[nodiscard]] const std::string& label() const noexcept { return label_; }
  [[nodiscard]] const std::string& protocol() const noexcept { return protocol_; }
  // The SCTP stream id; meaningful once the channel is bound to its association.
  [[nodiscard]] std::uint16_t stream_id() const;
  [[nodiscard]] DataChannelState state() const;

  // Sends one message, in order after every earlier one. Refused unless the channel is Connecting
  // or Open, and when larger than the peer's a=max-message-size.
  [[nodiscard]] core::Result<void> send(core::ByteView binary);
  [[nodiscard]] core::Result<void> send_text(std::string_view text);
  // Starts the closing handshake (RFC 8831 section 6.7); Closed follows when the peer agrees.
  void close();

  // Messages that arrive before a message handler is installed wait here and are delivered, in
  // order, by set_on_message on the caller's thread.
  void set_on_message(MessageHandler handler);
  // Called at once (on the caller's thread) when the channel is already open or closed.
  void set_on_open(EventHandler handler);
  void set_on_close(EventHandler handler);

 private:
  friend class DataChannelTransport;
  friend class PeerConnection;

  // State changes made by the channel's transport and its peer connection.
  void bind(std::weak_ptr<DataChannelTransport> transport, std::uint16_t stream);
  void deliver(DataChannelMessage message);
  void mark_open();
  void mark_closing();
  void mark_closed();

  const std::string label_;
  const std::string protocol_;

  mutable std::mutex mutex_;  // guards everything below
  std::weak_ptr<DataChannelTransport> transport_;
  std::uint16_t stream_ = 0;
  DataChannelState state_;
  std::deque<DataChannelMessage> pending_;
  MessageHandler on_message_;
  EventHandler on_open_;
  EventHandler on_close_;
};

}  // namespace halvo::webrtc
