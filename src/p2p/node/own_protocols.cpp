#include "libp2p/own_protocols.h"

#include <algorithm>

namespace halvo::libp2p {
namespace {

using std::chrono::seconds;
constexpr auto kBoth = ProtocolDirection::Both;
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t k10MiB = 10485760;

constexpr OwnProtocol one(std::string_view member, std::string_view id,
                          RequestResponseCodecKind codec, std::uint64_t request_limit,
                          std::uint64_t response_limit, std::chrono::milliseconds timeout,
                          ProtocolDirection direction = kBoth) {
  return OwnProtocol{member,  {id, {}},      1,
                     codec,   request_limit, response_limit,
                     timeout, direction,     kMaxConcurrentRequestStreams};
}

constexpr std::array<OwnProtocol, 16> kOwnProtocols{
    one("direct_message", "/halvo/direct-message/1.0.0", RequestResponseCodecKind::Wire, kMiB, 4096,
        seconds(30)),
    one("file_transfer", "/halvo/file-transfer/1.0.0", RequestResponseCodecKind::Wire, 524288, 4096,
        seconds(30)),
    one("bootstrap_catalog", "/halvo/bootstrap-catalog/1.0.0", RequestResponseCodecKind::Wire, 4096,
        262144, seconds(30)),
    one("read_receipt", "/halvo/read-receipt/1.0.0", RequestResponseCodecKind::Cbor, kMiB, k10MiB,
        seconds(30)),
    one("profile_avatar", "/halvo/profile-avatar/1.0.0", RequestResponseCodecKind::Cbor, kMiB,
        k10MiB, seconds(30)),
    one("profile_card", "/halvo/profile-card/1.0.0", RequestResponseCodecKind::Cbor, kMiB, k10MiB,
        seconds(30)),
    one("presence", "/halvo/presence/1.0.0", RequestResponseCodecKind::Cbor, kMiB, k10MiB,
        seconds(30)),
    one("route_query", "/halvo/route-query/1.0.0", RequestResponseCodecKind::Cbor, kMiB, k10MiB,
        seconds(30)),
    one("call_signal", "/halvo/call-signal/1.0.0", RequestResponseCodecKind::Cbor, kMiB, k10MiB,
        seconds(30)),
    one("device_pair", "/halvo/device-pair/1.0.0", RequestResponseCodecKind::Cbor, kMiB, k10MiB,
        seconds(30)),
    one("device_sync", "/halvo/device-sync/1.0.0", RequestResponseCodecKind::Cbor, kMiB, k10MiB,
        seconds(30)),
    one("chat_restore", "/halvo/chat-restore/1.0.0", RequestResponseCodecKind::Cbor, kMiB, k10MiB,
        seconds(30)),
    one("webrtc_signal", "/halvo/webrtc-signal/1.0.0", RequestResponseCodecKind::Cbor, kMiB, k10MiB,
        seconds(30)),
    OwnProtocol{"mailbox",
                {"/halvo/mailbox/2.0.0", "/halvo/webrtc-mailbox/1.0.0"},
                2,
                RequestResponseCodecKind::Cbor,
                kMiB,
                k10MiB,
                seconds(30),
                ProtocolDirection::Outbound,
                kMaxConcurrentRequestStreams},
    // Built with the generic codec's default limits, which are these two values.
    one("turn_credentials", "/halvo/turn-credentials/1.0.0", RequestResponseCodecKind::Cbor,
        kDefaultRequestLimit, kDefaultResponseLimit, seconds(30)),
    one("realtime_bridge", "/halvo/realtime-bridge/1.0.0", RequestResponseCodecKind::Cbor, kMiB,
        k10MiB, seconds(8)),
};

}  // namespace

std::span<const OwnProtocol> own_protocols() {
  return kOwnProtocols;
}

const OwnProtocol* find_own_protocol(std::string_view member_or_id) {
  for (const auto& row : kOwnProtocols) {
    if (row.member == member_or_id)
      return &row;
    const auto ids = row.protocol_ids();
    if (std::find(ids.begin(), ids.end(), member_or_id) != ids.end())
      return &row;
  }
  return nullptr;
}

std::vector<std::string_view> served_own_protocol_ids() {
  std::vector<std::string_view> out;
  for (const auto& row : kOwnProtocols) {
    if (row.direction != ProtocolDirection::Both)
      continue;
    for (auto id : row.protocol_ids())
      out.push_back(id);
  }
  return out;
}

}  // namespace halvo::libp2p
