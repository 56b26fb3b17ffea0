#include "webrtc/data_channel_transport.h"

#include <fmt/format.h>

#include "core/try.h"
#include "webrtc/dcep.h"
#include "webrtc/stack_error.h"

namespace halvo::webrtc {

namespace {
// Stream ids below the number of streams that the association negotiates for itself.
constexpr std::uint32_t kStreamLimit = 1024;
}  // namespace

core::Result<std::shared_ptr<DataChannelTransport>> DataChannelTransport::create(
    std::unique_ptr<DatagramTransport> lower, Options options, Callbacks callbacks) {
  std::shared_ptr<DataChannelTransport> transport(
      new DataChannelTransport(options, std::move(callbacks)));
  DataChannelTransport* self = transport.get();
  SctpTransport::Callbacks sctp_callbacks;
  sctp_callbacks.message = [self](std::uint16_t stream, std::uint32_t ppid, core::Bytes m) {
    self->on_message(stream, ppid, std::move(m));
  };
  sctp_callbacks.streams_reset = [self](const std::vector<std::uint16_t>& streams) {
    self->on_streams_reset(streams);
  };
  sctp_callbacks.state = [self](SctpState state) { self->on_state(state); };
  // A message beyond the receive limit cannot be delivered whole; closing its channel tells the
  // sender instead of dropping data without a trace.
  sctp_callbacks.oversized = [self](std::uint16_t stream) { self->close_channel(stream); };
  HALVO_TRY_ASSIGN(
      auto sctp, SctpTransport::create(std::move(lower), options.sctp, std::move(sctp_callbacks)));
  transport->sctp_ = std::move(sctp);
  return transport;
}

DataChannelTransport::DataChannelTransport(Options options, Callbacks callbacks)
    : options_(options),
      callbacks_(std::move(callbacks)),
      next_stream_(options.dtls_role == DtlsRole::Client ? 0 : 1) {}

DataChannelTransport::~DataChannelTransport() {
  shutdown();
}

void DataChannelTransport::shutdown() {
  std::unique_ptr<SctpTransport> sctp;
  {
    std::unique_lock lock(sctp_mutex_);
    sctp = std::move(sctp_);
  }
  sctp.reset();
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    channels.swap(channels_);
  }
  for (auto& [stream, channel] : channels) {
    channel->mark_closed();
  }
}

core::Result<void> DataChannelTransport::start() {
  std::shared_lock lock(sctp_mutex_);
  if (!sctp_) {
    return core::fail(stack_error("SCTP association is closed"));
  }
  return sctp_->start();
}

core::Result<std::shared_ptr<DataChannel>> DataChannelTransport::create_channel(
    std::string label, std::string protocol) {
  auto channel = std::make_shared<DataChannel>(std::move(label), std::move(protocol));
  HALVO_TRY(adopt_channel(channel));
  return channel;
}

core::Result<void> DataChannelTransport::adopt_channel(
    const std::shared_ptr<DataChannel>& channel) {
  if (channel->label().size() > 0xffff || channel->protocol().size() > 0xffff) {
    return core::fail(stack_error("data channel label or protocol too long"));
  }
  {
    std::lock_guard lock(mutex_);
    // Ids go up from the last one given and wrap to the lowest of our parity, so that the ids of
    // closed channels are taken again only after all others.
    const std::uint32_t base = options_.dtls_role == DtlsRole::Client ? 0 : 1;
    std::uint32_t stream = next_stream_ >= kStreamLimit ? base : next_stream_;
    std::uint32_t tried = 0;
    while (channels_.contains(static_cast<std::uint16_t>(stream))) {
      stream += 2;
      if (stream >= kStreamLimit) {
        stream = base;
      }
      if (++tried >= kStreamLimit / 2) {
        return core::fail(stack_error("no free data channel stream id"));
      }
    }
    next_stream_ = stream + 2;
    channel->bind(weak_from_this(), static_cast<std::uint16_t>(stream));
    channels_[static_cast<std::uint16_t>(stream)] = channel;
  }
  dcep::OpenMessage open;
  open.label = channel->label();
  open.protocol = channel->protocol();
  const core::Bytes message = dcep::encode_open(open);
  std::shared_lock lock(sctp_mutex_);
  if (!sctp_) {
    return core::fail(stack_error("SCTP association is closed"));
  }
  return sctp_->send(channel->stream_id(), dcep::kPpidControl, message);
}

core::Result<void> DataChannelTransport::send(std::uint16_t stream, std::uint32_t ppid,
                                              core::ByteView data, std::size_t logical_size) {
  if (options_.remote_max_message_size != 0 && logical_size > options_.remote_max_message_size) {
    return core::fail(stack_error(fmt::format("message of {} bytes exceeds the peer's limit of {}",
                                              logical_size, options_.remote_max_message_size)));
  }
  std::shared_lock lock(sctp_mutex_);
  if (!sctp_) {
    return core::fail(stack_error("SCTP association is closed"));
  }
  return sctp_->send(stream, ppid, data);
}

void DataChannelTransport::close_channel(std::uint16_t stream) {
  if (auto channel = find(stream)) {
    channel->mark_closing();
  }
  std::shared_lock lock(sctp_mutex_);
  if (sctp_) {
    (void)sctp_->reset_stream(stream);
  }
}

std::shared_ptr<DataChannel> DataChannelTransport::find(std::uint16_t stream) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(stream);
  return it == channels_.end() ? nullptr : it->second;
}

void DataChannelTransport::on_message(std::uint16_t stream, std::uint32_t ppid,
                                      core::Bytes message) {
  if (ppid == dcep::kPpidControl) {
    on_control(stream, message);
    return;
  }
  auto channel = find(stream);
  if (!channel) {
    return;  // data on a stream that no DATA_CHANNEL_OPEN announced
  }
  // RFC 8832 section 6: user data from the peer implies that it has taken our open.
  channel->mark_open();
  switch (ppid) {
    case dcep::kPpidString:
      channel->deliver({false, std::move(message)});
      break;
    case dcep::kPpidBinary:
      channel->deliver({true, std::move(message)});
      break;
    case dcep::kPpidStringEmpty:
      channel->deliver({false, {}});
      break;
    case dcep::kPpidBinaryEmpty:
      channel->deliver({true, {}});
      break;
    default:
      break;  // the deprecated partial PPIDs (52, 54) and unknown ones carry nothing we use
  }
}

void DataChannelTransport::on_control(std::uint16_t stream, core::ByteView message) {
  if (message.empty()) {
    return;
  }
  if (message[0] == dcep::kMessageAck) {
    if (auto channel = find(stream)) {
      channel->mark_open();
    }
    return;
  }
  auto open = dcep::parse_open(message);
  if (!open) {
    return;
  }
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mutex_);
    if (channels_.contains(stream)) {
      return;  // an open for a stream in use is a protocol error; keep the channel we have
    }
    channel = std::make_shared<DataChannel>(weak_from_this(), stream, open->label, open->protocol,
                                            DataChannelState::Open);
    channels_[stream] = channel;
  }
  {
    // The ack goes out before any message of ours on this stream (RFC 8832 section 6).
    std::shared_lock lock(sctp_mutex_);
    if (sctp_) {
      (void)sctp_->send(stream, dcep::kPpidControl, dcep::encode_ack());
    }
  }
  if (callbacks_.remote_channel) {
    callbacks_.remote_channel(channel);
  }
}

void DataChannelTransport::on_streams_reset(const std::vector<std::uint16_t>& streams) {
  for (std::uint16_t stream : streams) {
    std::shared_ptr<DataChannel> channel;
    {
      std::lock_guard lock(mutex_);
      auto it = channels_.find(stream);
      if (it == channels_.end()) {
        continue;
      }
      channel = it->second;
      channels_.erase(it);
    }
    // RFC 8831 section 6.7: the peer reset its outgoing stream; reset ours unless we began.
    if (channel->state() != DataChannelState::Closing) {
      channel->mark_closing();
      std::shared_lock lock(sctp_mutex_);
      if (sctp_) {
        (void)sctp_->reset_stream(stream);
      }
    }
    channel->mark_closed();
  }
}

void DataChannelTransport::lower_closed() {
  on_state(SctpState::Closed);
}

void DataChannelTransport::on_state(SctpState state) {
  if (state == SctpState::Closed) {
    std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels;
    {
      std::lock_guard lock(mutex_);
      channels.swap(channels_);
    }
    for (auto& [stream, channel] : channels) {
      channel->mark_closed();
    }
  }
  if (callbacks_.state) {
    callbacks_.state(state);
  }
}

}  // namespace halvo::webrtc
