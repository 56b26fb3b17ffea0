#include "libp2p/dcutr_message.h"

#include "core/try.h"
#include "dcutr.pb.h"

namespace halvo::libp2p {
namespace {

namespace wire = ::halvo::libp2p::pb::dcutr;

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
