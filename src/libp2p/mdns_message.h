// The DNS messages of libp2p mDNS discovery (RFC 1035 wire format, RFC 6762 multicast DNS):
// the query "_p2p._udp.local PTR" and the answer that names this peer and lists its addresses
// as TXT strings "dnsaddr=<multiaddr>/p2p/<peer id>". One header shared by writer and reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "libp2p/address.h"

namespace halvo::libp2p {

inline constexpr std::string_view kMdnsServiceName = "_p2p._udp.local";
inline constexpr std::string_view kMdnsDnsaddrPrefix = "dnsaddr=";
inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::string_view kMdnsGroupV4 = "224.0.0.251";
// RFC 6762 section 17: a multicast DNS message may be up to 9000 bytes.
inline constexpr std::size_t kMaxMdnsMessage = 9000;

namespace dns {
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
}  // namespace dns

// The query for every libp2p peer on the link.
[[nodiscard]] core::Bytes encode_mdns_query();

// This peer's answer: "_p2p._udp.local PTR <peer_name>._p2p._udp.local" and, as an additional
// record, one TXT record with a "dnsaddr=" string per address. Each address must end in this
// peer's /p2p component; addresses whose string would pass 255 bytes, or that would take the
// message past kMaxMdnsMessage, are left out.
[[nodiscard]] core::Bytes encode_mdns_response(std::string_view peer_name,
                                               std::span<const Multiaddr> addresses,
                                               std::chrono::seconds ttl);

struct MdnsDiscovery {
  PeerId peer;
  Multiaddr address;  // ends in /p2p/<peer>
  std::chrono::seconds ttl;

  friend bool operator==(const MdnsDiscovery&, const MdnsDiscovery&) = default;
};

struct MdnsMessage {
  bool is_response = false;
  bool asks_for_peers = false;  // a question "_p2p._udp.local PTR" (class IN or ANY)
  // From responses: every "dnsaddr=" address (answers and additional records) whose TXT
  // record's owner is a name under "_p2p._udp.local" and whose text is a multiaddr ending in
  // /p2p/<id>. Other strings and records are skipped.
  std::vector<MdnsDiscovery> discovered;
};

// Reads one message. Protocol for a truncated message, a compression pointer that loops or
// points forward, a name over 255 bytes or a message over kMaxMdnsMessage.
[[nodiscard]] Expected<MdnsMessage> decode_mdns_message(core::ByteView packet);

}  // namespace halvo::libp2p
