// The node's own request-response protocols: ids, byte limits, time-outs, directions and the
// per-protocol stream cap, in the order the behaviour builds them. One table, read by the
// swarm set-up and by the tests, so the values cannot drift.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace halvo::libp2p {

enum class ProtocolDirection {
  Both,      // the node sends requests and answers inbound ones
  Outbound,  // the node only sends requests; inbound streams of the ids are not accepted
};

enum class RequestResponseCodecKind {
  Wire,  // the wire codec with records decoded by their own readers
  Cbor,  // the generic one-item CBOR codec
};

inline constexpr std::size_t kMaxConcurrentRequestStreams = 100;
inline constexpr std::uint64_t kDefaultRequestLimit = 1048576;    // 1 MiB
inline constexpr std::uint64_t kDefaultResponseLimit = 10485760;  // 10 MiB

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

  [[nodiscard]] std::span<const std::string_view> protocol_ids() const {
    return std::span<const std::string_view>(ids.data(), id_count);
  }
};

// The sixteen members (seventeen ids: the mailbox member carries two).
[[nodiscard]] std::span<const OwnProtocol> own_protocols();
// The row of a member name ("direct_message") or a protocol id; null when unknown.
[[nodiscard]] const OwnProtocol* find_own_protocol(std::string_view member_or_id);
// Every protocol id this node answers inbound (the outbound-only ids are not among them).
[[nodiscard]] std::vector<std::string_view> served_own_protocol_ids();

}  // namespace halvo::libp2p
