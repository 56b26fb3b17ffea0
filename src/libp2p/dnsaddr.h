// /dnsaddr resolution (libp2p addressing, "dnsaddr" multiaddr): the TXT records of
// "_dnsaddr.<host>" each hold one "dnsaddr=<multiaddr>" entry; an address /dnsaddr/<host>/<rest>
// resolves to the entries that end with <rest> (so /dnsaddr/h/p2p/Q keeps only the entries of
// peer Q), entries that are /dnsaddr addresses themselves being resolved in turn.
//
// Bounded against hostile or broken zones: nested /dnsaddr entries are followed max_depth levels
// deep, a resolution asks at most max_lookups names (each name once, so loops end), takes at most
// max_records TXT records of one answer and yields at most max_addresses addresses. Answers are
// read from the one resolver asked, with the query's id, within the time-out; an answer cut
// short (the truncated flag) is refused.
//
// The resolver is DnsaddrConfig::resolver (tests point it at a resolver of their own), else the
// first nameserver of /etc/resolv.conf.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/bytes.h"
#include "core/clock.h"
#include "libp2p/address.h"
#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

struct DnsaddrConfig {
  std::optional<asio::ip::udp::endpoint> resolver;
  std::chrono::milliseconds timeout{5000};
  std::size_t max_depth = 4;
  std::size_t max_lookups = 16;
  std::size_t max_records = 16;
  std::size_t max_addresses = 32;
};

// A DNS query (RFC 1035) for the TXT records of `name`, recursion desired. Refuses a name that
// is not a host name (labels of 1 to 63 letters, digits, '-' or '_', 253 characters at most).
[[nodiscard]] Expected<core::Bytes> encode_txt_query(std::uint16_t id, std::string_view name);
// The TXT records of an answer to query `id`, each record's strings joined, at most
// `max_records`; none for a name that does not exist.
[[nodiscard]] Expected<std::vector<std::string>> parse_txt_answer(core::ByteView message,
                                                                  std::uint16_t id,
                                                                  std::size_t max_records);
// The addresses of the "dnsaddr=" records among `records` (others and unreadable ones skipped).
[[nodiscard]] std::vector<Multiaddr> dnsaddr_entries(const std::vector<std::string>& records);

// The first nameserver of a resolv.conf text, on port 53.
[[nodiscard]] std::optional<asio::ip::udp::endpoint> nameserver_of(std::string_view resolv_conf);

// Resolves an address that starts with /dnsaddr into the addresses it names; an address that
// does not start with /dnsaddr comes back unchanged. Runs on the caller's executor.
Task<Expected<std::vector<Multiaddr>>> resolve_dnsaddr(const Multiaddr& address,
                                                       const DnsaddrConfig& config,
                                                       const core::Clock& clock);

}  // namespace halvo::libp2p
