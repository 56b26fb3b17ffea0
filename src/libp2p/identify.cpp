/*
 * Converts an IdentifyInfo to and from its protobuf message and carries that message over a
 * ByteStream. Writing goes from write_identify through encode_identify, which rebuilds the message
 * with shorter lists until it fits; reading goes from read_identify, which bounds the length, to
 * decode_identify. No state is kept between calls.
 */
#include "libp2p/identify.h"

#include <fmt/format.h>

#include "address/varint.h"
#include "core/try.h"
#include "identify.pb.h"
#include "libp2p/length_prefixed.h"

namespace halvo::libp2p {
namespace {

Error in_identify_public_key(const Error& error) {
  return error.with_context("identify public key");
}

// Takes only the first `addrs` addresses and `protocols` protocols; neither count may exceed its
// list's size. An absent key or observed address leaves its field unset, which decode_identify
// reads back as empty.
pb::Identify to_message(const IdentifyInfo& info, std::size_t addrs, std::size_t protocols) {
  pb::Identify m;
  m.set_protocolversion(info.protocol_version);
  m.set_agentversion(info.agent_version);
  if (info.public_key) {
    const auto key = info.public_key->to_protobuf();
    m.set_publickey(std::string(core::as_text(key)));
  }
  for (std::size_t i = 0; i < addrs; ++i)
    m.add_listenaddrs(std::string(core::as_text(info.listen_addrs[i].bytes())));
  for (std::size_t i = 0; i < protocols; ++i)
    m.add_protocols(info.protocols[i]);
  if (info.observed_addr)
    m.set_observedaddr(std::string(core::as_text(info.observed_addr->bytes())));
  return m;
}

}  // namespace

core::Bytes encode_identify(const IdentifyInfo& info) {
  std::size_t addrs = info.listen_addrs.size();
  std::size_t protocols = info.protocols.size();
  while (true) {
    const auto m = to_message(info, addrs, protocols);
    // The second test ends the loop once both lists are empty, whatever the size, so neither count
    // drops below zero. With 2 addresses and 1 protocol the tries are (2,1), (1,1), (0,1), (0,0).
    if (m.ByteSizeLong() <= kMaxIdentifyMessage || (addrs == 0 && protocols == 0)) {
      const std::string out = m.SerializeAsString();
      return core::Bytes(out.begin(), out.end());
    }
    if (addrs > 0)
      --addrs;
    else
      --protocols;
  }
}

Expected<IdentifyInfo> decode_identify(core::ByteView message) {
  pb::Identify m;
  if (!m.ParseFromArray(message.data(), static_cast<int>(message.size())))
    return fail(ErrorKind::Protocol, "identify message is not a valid protobuf");
  IdentifyInfo info;
  // A missing key is accepted and leaves public_key empty, while a malformed one fails the whole
  // message. Matching the key to the peer id is left to the caller.
  if (m.has_publickey()) {
    HALVO_TRY_ASSIGN_MAP(info.public_key, PublicKey::from_protobuf(core::as_bytes(m.publickey())),
                         in_identify_public_key);
  }
  info.protocol_version = m.protocolversion();
  info.agent_version = m.agentversion();
  for (const auto& raw : m.listenaddrs()) {
    if (auto addr = Multiaddr::from_bytes(core::as_bytes(raw)))
      info.listen_addrs.push_back(std::move(*addr));
  }
  for (const auto& p : m.protocols())
    info.protocols.push_back(p);
  if (m.has_observedaddr()) {
    if (auto addr = Multiaddr::from_bytes(core::as_bytes(m.observedaddr())))
      info.observed_addr = std::move(*addr);
  }
  return info;
}

Task<Expected<void>> write_identify(ByteStream& stream, const IdentifyInfo& info) {
  const core::Bytes body = encode_identify(info);
  // The prefix counts the body alone: a 300-byte body is preceded by the two bytes AC 02.
  core::Bytes framed = address::encode_uvarint(body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  HALVO_CO_TRY(co_await stream.write(framed));
  co_return co_await stream.close_write();
}

Task<Expected<IdentifyInfo>> read_identify(ByteStream& stream) {
  HALVO_CO_TRY_ASSIGN(
      const core::Bytes body,
      co_await read_length_prefixed(stream, kMaxInboundIdentifyMessage, "identify message"));
  co_return decode_identify(body);
}

}  // namespace halvo::libp2p
