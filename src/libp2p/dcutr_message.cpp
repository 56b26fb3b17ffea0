#include "libp2p/dcutr_message.h"

#include <array>

#include <fmt/format.h>

#include "address/varint.h"
#include "core/try.h"
#include "dcutr.pb.h"

namespace halvo::libp2p {
namespace {

namespace wire = ::halvo::libp2p::pb::dcutr;

// A varint of up to 10 bytes holds any 64-bit length; limits here need far fewer, and a longer
// prefix is refused before it can announce a huge body.
constexpr std::size_t kMaxPrefixBytes = 10;

}  // namespace

core::Bytes encode_hole_punch(const HolePunchMessage& message) {
  wire::HolePunch m;
  m.set_type(message.type == HolePunchType::Sync ? wire::HolePunch::SYNC
                                                 : wire::HolePunch::CONNECT);
  for (const auto& addr : message.observed_addresses)
    m.add_obsaddrs(std::string(addr.bytes().begin(), addr.bytes().end()));
  const std::string out = m.SerializeAsString();
  return core::Bytes(out.begin(), out.end());
}

Expected<HolePunchMessage> decode_hole_punch(core::ByteView body) {
  wire::HolePunch m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(ErrorKind::Protocol, "hole-punch message is not a valid protobuf");
  if (!m.has_type())
    return fail(ErrorKind::Protocol, "hole-punch message has no type");
  HolePunchMessage out;
  switch (m.type()) {
    case wire::HolePunch::CONNECT:
      out.type = HolePunchType::Connect;
      break;
    case wire::HolePunch::SYNC:
      out.type = HolePunchType::Sync;
      break;
  }
  for (const auto& raw : m.obsaddrs()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
    auto addr = Multiaddr::from_bytes(core::ByteView(p, raw.size()));
    if (addr)
      out.observed_addresses.push_back(std::move(*addr));
  }
  return out;
}

Task<Expected<void>> write_length_prefixed(ByteStream& stream, core::ByteView body,
                                           std::size_t limit, std::string_view what) {
  if (body.size() > limit)
    co_return fail(ErrorKind::LimitExceeded, fmt::format("{} is over the size limit", what));
  core::Bytes frame = address::encode_uvarint(body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  co_return co_await stream.write(frame);
}

Task<Expected<core::Bytes>> read_length_prefixed(ByteStream& stream, std::size_t limit,
                                                 std::string_view what) {
  // One byte at a time up to the end of the prefix, so nothing past the message is consumed.
  core::Bytes prefix;
  std::uint64_t length = 0;
  for (;;) {
    std::array<std::uint8_t, 1> byte{};
    HALVO_CO_TRY_ASSIGN(const std::size_t n, co_await stream.read_some(byte));
    if (n == 0)
      co_return fail(ErrorKind::ConnectionClosed, fmt::format("stream ended before a {}", what));
    prefix.push_back(byte[0]);
    if ((byte[0] & 0x80) == 0) {
      auto v = address::read_uvarint(prefix);
      if (!v)
        co_return fail(ErrorKind::Protocol, fmt::format("{} length prefix is malformed", what));
      length = v->value;
      break;
    }
    if (prefix.size() >= kMaxPrefixBytes)
      co_return fail(ErrorKind::Protocol, fmt::format("{} length prefix is malformed", what));
  }
  if (length > limit)
    co_return fail(ErrorKind::LimitExceeded,
                   fmt::format("{} of {} bytes is over the {}-byte limit", what, length, limit));
  core::Bytes body(static_cast<std::size_t>(length));
  if (!body.empty()) {
    HALVO_CO_TRY(co_await read_exact(stream, body));
  }
  co_return body;
}

Task<Expected<void>> write_hole_punch(ByteStream& stream, const HolePunchMessage& message) {
  const core::Bytes body = encode_hole_punch(message);
  co_return co_await write_length_prefixed(stream, body, kMaxHolePunchMessage,
                                           "hole-punch message");
}

Task<Expected<HolePunchMessage>> read_hole_punch(ByteStream& stream) {
  HALVO_CO_TRY_ASSIGN(
      const core::Bytes body,
      co_await read_length_prefixed(stream, kMaxHolePunchMessage, "hole-punch message"));
  co_return decode_hole_punch(body);
}

}  // namespace halvo::libp2p
