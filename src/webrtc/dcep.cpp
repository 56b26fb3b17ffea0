#include "webrtc/dcep.h"

namespace halvo::webrtc::dcep {

namespace {

void put16(core::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t get16(core::ByteView in, std::size_t at) {
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

}  // namespace

core::Bytes encode_open(const OpenMessage& open) {
  core::Bytes out;
  out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
  out.push_back(kMessageOpen);
  out.push_back(open.channel_type);
  put16(out, open.priority);
  put16(out, static_cast<std::uint16_t>(open.reliability >> 16));
  put16(out, static_cast<std::uint16_t>(open.reliability));
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

core::Bytes encode_ack() {
  return core::Bytes{kMessageAck};
}

std::optional<OpenMessage> parse_open(core::ByteView message) {
  if (message.size() < kOpenHeaderSize || message[0] != kMessageOpen) {
    return std::nullopt;
  }
  const std::size_t label_length = get16(message, 8);
  const std::size_t protocol_length = get16(message, 10);
  if (message.size() != kOpenHeaderSize + label_length + protocol_length) {
    return std::nullopt;
  }
  OpenMessage open;
  open.channel_type = message[1];
  open.priority = get16(message, 2);
  open.reliability = (static_cast<std::uint32_t>(get16(message, 4)) << 16) | get16(message, 6);
  auto text = [&](std::size_t at, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(message.data() + at), length);
  };
  open.label = text(kOpenHeaderSize, label_length);
  open.protocol = text(kOpenHeaderSize + label_length, protocol_length);
  return open;
}

}  // namespace halvo::webrtc::dcep
