// The node's own request-response protocols: member names, ids, codecs, byte limits, time-outs,
// directions and the per-protocol stream cap, in the order the node's behaviour adds them. One
// table, read by the swarm set-up, the routing types of own_members.h, the lane rules and the
// tests, so the values and the order cannot drift. The generic stack only sees the
// RequestResponseConfig each row makes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "libp2p/request_response.h"

namespace halvo::p2p {

using libp2p::kDefaultRequestLimit;
using libp2p::kDefaultResponseLimit;
using libp2p::kMaxConcurrentRequestStreams;
using libp2p::ProtocolDirection;

enum class RequestResponseCodecKind {
  Wire,  // the wire codec with records decoded by their own readers
  Cbor,  // the generic one-item CBOR codec
};

struct OwnProtocol {
  std::string_view member;
  // In order of preference when an outbound stream is negotiated.
  std::array<std::string_view, 2> ids;
  std::size_t id_count;
  RequestResponseCodecKind codec;
  std::uint64_t request_limit;
  std::uint64_t response_limit;
  std::chrono::milliseconds timeout;
  ProtocolDirection direction;
  std::size_t max_concurrent_streams = kMaxConcurrentRequestStreams;

  [[nodiscard]] constexpr std::span<const std::string_view> protocol_ids() const {
    return std::span<const std::string_view>(ids.data(), id_count);
  }
};

namespace own_protocol_rows {

using std::chrono::seconds;
inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::uint64_t k10MiB = 10485760;

constexpr OwnProtocol one(std::string_view member, std::string_view id,
                          RequestResponseCodecKind codec, std::uint64_t request_limit,
                          std::uint64_t response_limit, std::chrono::milliseconds timeout) {
  return OwnProtocol{member,
                     {id, {}},
                     1,
                     codec,
                     request_limit,
                     response_limit,
                     timeout,
                     ProtocolDirection::Both,
                     kMaxConcurrentRequestStreams};
}

}  // namespace own_protocol_rows

// The sixteen members (seventeen ids: the mailbox member carries two).
inline constexpr std::array<OwnProtocol, 16> kOwnProtocols{[] {
  using namespace own_protocol_rows;
  using enum RequestResponseCodecKind;
  return std::array<OwnProtocol, 16>{
      one("direct_message", "/halvo/direct-message/1.0.0", Wire, kMiB, 4096, seconds(30)),
      one("file_transfer", "/halvo/file-transfer/1.0.0", Wire, 524288, 4096, seconds(30)),
      one("bootstrap_catalog", "/halvo/bootstrap-catalog/1.0.0", Wire, 4096, 262144, seconds(30)),
      one("read_receipt", "/halvo/read-receipt/1.0.0", Cbor, kMiB, k10MiB, seconds(30)),
      one("profile_avatar", "/halvo/profile-avatar/1.0.0", Cbor, kMiB, k10MiB, seconds(30)),
      one("profile_card", "/halvo/profile-card/1.0.0", Cbor, kMiB, k10MiB, seconds(30)),
      one("presence", "/halvo/presence/1.0.0", Cbor, kMiB, k10MiB, seconds(30)),
      one("route_query", "/halvo/route-query/1.0.0", Cbor, kMiB, k10MiB, seconds(30)),
      one("call_signal", "/halvo/call-signal/1.0.0", Cbor, kMiB, k10MiB, seconds(30)),
      one("device_pair", "/halvo/device-pair/1.0.0", Cbor, kMiB, k10MiB, seconds(30)),
      one("device_sync", "/halvo/device-sync/1.0.0", Cbor, kMiB, k10MiB, seconds(30)),
      one("chat_restore", "/halvo/chat-restore/1.0.0", Cbor, kMiB, k10MiB, seconds(30)),
      one("webrtc_signal", "/halvo/webrtc-signal/1.0.0", Cbor, kMiB, k10MiB, seconds(30)),
      OwnProtocol{"mailbox",
                  {"/halvo/mailbox/2.0.0", "/halvo/webrtc-mailbox/1.0.0"},
                  2,
                  Cbor,
                  kMiB,
                  k10MiB,
                  seconds(30),
                  ProtocolDirection::Outbound,
                  kMaxConcurrentRequestStreams},
      // Built with the generic codec's default limits, which are these two values.
      one("turn_credentials", "/halvo/turn-credentials/1.0.0", Cbor, kDefaultRequestLimit,
          kDefaultResponseLimit, seconds(30)),
      one("realtime_bridge", "/halvo/realtime-bridge/1.0.0", Cbor, kMiB, k10MiB, seconds(8)),
  };
}()};

[[nodiscard]] std::span<const OwnProtocol> own_protocols();
// The row of a member name ("direct_message") or a protocol id; null when unknown.
[[nodiscard]] const OwnProtocol* find_own_protocol(std::string_view member_or_id);
// True when `member` names a row of the table (usable in constant expressions).
[[nodiscard]] constexpr bool is_own_member(std::string_view member) {
  for (const auto& row : kOwnProtocols) {
    if (row.member == member) {
      return true;
    }
  }
  return false;
}
// Every protocol id this node answers inbound (the outbound-only ids are not among them).
[[nodiscard]] std::vector<std::string_view> served_own_protocol_ids();

// The generic stack's configuration of one row.
[[nodiscard]] libp2p::RequestResponseConfig request_response_config(const OwnProtocol& row);
// Adds the sixteen own protocols to `rr` in table order; returns their indexes in that order.
std::vector<std::size_t> add_own_protocols(libp2p::RequestResponse& rr);

}  // namespace halvo::p2p
