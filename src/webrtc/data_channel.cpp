#include "webrtc/data_channel.h"

#include "webrtc/data_channel_transport.h"
#include "webrtc/dcep.h"
#include "webrtc/stack_error.h"

namespace halvo::webrtc {

std::string_view data_channel_state_text(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting:
      return "connecting";
    case DataChannelState::Open:
      return "open";
    case DataChannelState::Closing:
      return "closing";
    case DataChannelState::Closed:
      return "closed";
  }
  return "closed";
}

DataChannel::DataChannel(std::weak_ptr<DataChannelTransport> transport, std::uint16_t stream,
                         std::string label, std::string protocol, DataChannelState state)
    : label_(std::move(label)),
      protocol_(std::move(protocol)),
      transport_(std::move(transport)),
      stream_(stream),
      state_(state) {}

DataChannel::DataChannel(std::string label, std::string protocol)
    : label_(std::move(label)),
      protocol_(std::move(protocol)),
      state_(DataChannelState::Connecting) {}

std::uint16_t DataChannel::stream_id() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

void DataChannel::bind(std::weak_ptr<DataChannelTransport> transport, std::uint16_t stream) {
  std::lock_guard lock(mutex_);
  transport_ = std::move(transport);
  stream_ = stream;
}

DataChannelState DataChannel::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

core::Result<void> DataChannel::send(core::ByteView binary) {
  std::shared_ptr<DataChannelTransport> transport;
  std::uint16_t stream = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_ != DataChannelState::Open && state_ != DataChannelState::Connecting) {
      return core::fail(stack_error("data channel is not open"));
    }
    transport = transport_.lock();
    stream = stream_;
  }
  if (!transport) {
    return core::fail(stack_error("data channel is not open"));
  }
  // RFC 8831 section 6.6: an empty message travels as one zero byte under its own PPID.
  static constexpr std::uint8_t kZero[1] = {0};
  if (binary.empty()) {
    return transport->send(stream, dcep::kPpidBinaryEmpty, core::ByteView(kZero), 0);
  }
  return transport->send(stream, dcep::kPpidBinary, binary, binary.size());
}

core::Result<void> DataChannel::send_text(std::string_view text) {
  std::shared_ptr<DataChannelTransport> transport;
  std::uint16_t stream = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_ != DataChannelState::Open && state_ != DataChannelState::Connecting) {
      return core::fail(stack_error("data channel is not open"));
    }
    transport = transport_.lock();
    stream = stream_;
  }
  if (!transport) {
    return core::fail(stack_error("data channel is not open"));
  }
  static constexpr std::uint8_t kZero[1] = {0};
  if (text.empty()) {
    return transport->send(stream, dcep::kPpidStringEmpty, core::ByteView(kZero), 0);
  }
  return transport->send(stream, dcep::kPpidString, core::as_bytes(text), text.size());
}

void DataChannel::close() {
  std::shared_ptr<DataChannelTransport> transport;
  std::uint16_t stream = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DataChannelState::Closing || state_ == DataChannelState::Closed) {
      return;
    }
    state_ = DataChannelState::Closing;
    transport = transport_.lock();
    stream = stream_;
  }
  if (transport) {
    transport->close_channel(stream);
  } else {
    mark_closed();
  }
}

void DataChannel::set_on_message(MessageHandler handler) {
  while (true) {
    std::deque<DataChannelMessage> batch;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        on_message_ = std::move(handler);
        return;
      }
      batch.swap(pending_);
    }
    for (auto& message : batch) {
      handler(std::move(message));
    }
  }
}

void DataChannel::set_on_open(EventHandler handler) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    now = state_ == DataChannelState::Open;
    if (!now) {
      on_open_ = std::move(handler);
    }
  }
  if (now && handler) {
    handler();
  }
}

void DataChannel::set_on_close(EventHandler handler) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    now = state_ == DataChannelState::Closed;
    if (!now) {
      on_close_ = std::move(handler);
    }
  }
  if (now && handler) {
    handler();
  }
}

void DataChannel::deliver(DataChannelMessage message) {
  MessageHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!on_message_ || !pending_.empty()) {
      pending_.push_back(std::move(message));
      return;
    }
    handler = on_message_;
  }
  handler(std::move(message));
}

void DataChannel::mark_open() {
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (state_ != DataChannelState::Connecting) {
      return;
    }
    state_ = DataChannelState::Open;
    handler = on_open_;
  }
  if (handler) {
    handler();
  }
}

void DataChannel::mark_closing() {
  std::lock_guard lock(mutex_);
  if (state_ == DataChannelState::Connecting || state_ == DataChannelState::Open) {
    state_ = DataChannelState::Closing;
  }
}

void DataChannel::mark_closed() {
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DataChannelState::Closed) {
      return;
    }
    state_ = DataChannelState::Closed;
    handler = std::move(on_close_);
    on_open_ = nullptr;
  }
  if (handler) {
    handler();
  }
}

}  // namespace halvo::webrtc
