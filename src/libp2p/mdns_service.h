// libp2p mDNS discovery over IPv4: answers "_p2p._udp.local PTR" queries with this peer's
// addresses, queries the link when started and then every query interval, and keeps a table of
// the other peers' (peer, address) pairs it hears (from its own queries' answers and from
// answers to others), each until the TTL its record carried runs out.
//
// Two callbacks, each called once per pair (a datagram's pairs in the order of its records,
// expiries that fall due together in the order of their instants):
// - on_discovered when a pair is heard that is not in the table (new, or heard again after it
//   was reported expired). Hearing a known pair again only moves its expiry instant to now plus
//   the record's TTL, and is not reported.
// - on_expired when a pair's instant passes without a refresh, or at once when a record with
//   TTL 0 (a goodbye, RFC 6762 section 10.1) names a known pair.
// The table holds at most kMaxMdnsPairs pairs; pairs heard while it is full are not reported.
//
// Threading: everything runs on the executor given to create(), which must run one handler at
// a time (a strand, or an io_context run by one thread); callbacks are called there and may call
// close(). create() fails (and the caller runs without mDNS) when the socket cannot be opened,
// bound or joined to the group. The service keeps itself alive while started, until close().
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libp2p/byte_stream.h"
#include "libp2p/mdns_message.h"

namespace halvo::libp2p {

struct MdnsConfig {
  std::chrono::seconds ttl{360};
  std::chrono::milliseconds query_interval{std::chrono::seconds(300)};
  std::string group{kMdnsGroupV4};
  std::uint16_t port = kMdnsPort;
  // The IPv4 interface to join the group on and to send from; "0.0.0.0" lets the system pick.
  std::string interface_address = "0.0.0.0";
};

// The most (peer, address) pairs the service remembers at once.
inline constexpr std::size_t kMaxMdnsPairs = 1024;

// A pair whose record ran out (or was withdrawn).
struct MdnsExpiry {
  PeerId peer;
  Multiaddr address;  // ends in /p2p/<peer>

  friend bool operator==(const MdnsExpiry&, const MdnsExpiry&) = default;
};

// The addresses to announce, asked for at each answer. Addresses without a /p2p suffix get
// this peer's; addresses naming another peer are not announced.
using MdnsAddressSource = std::function<std::vector<Multiaddr>()>;
using MdnsDiscoveryHandler = std::function<void(const MdnsDiscovery&)>;
using MdnsExpiryHandler = std::function<void(const MdnsExpiry&)>;

class MdnsService : public std::enable_shared_from_this<MdnsService> {
 public:
  [[nodiscard]] static Expected<std::shared_ptr<MdnsService>> create(
      asio::any_io_executor executor, PeerId local_peer, MdnsAddressSource addresses,
      MdnsConfig config, MdnsDiscoveryHandler on_discovered, MdnsExpiryHandler on_expired = {});
  // Runs on io's own executor (for callers that run `io` on one thread).
  [[nodiscard]] static Expected<std::shared_ptr<MdnsService>> create(
      asio::io_context& io, PeerId local_peer, MdnsAddressSource addresses, MdnsConfig config,
      MdnsDiscoveryHandler on_discovered, MdnsExpiryHandler on_expired = {});
  ~MdnsService();

  // Starts answering, querying (first query at once) and expiring. Call once, on the executor.
  void start();
  // Stops all three and forgets the table; no callback runs afterwards (the remaining pairs
  // are not reported expired). Call on the executor.
  void close();

  [[nodiscard]] std::uint64_t queries_sent() const noexcept { return queries_sent_; }

 private:
  using Clock = std::chrono::steady_clock;
  using PairKey = std::pair<PeerId, Multiaddr>;

  MdnsService(asio::any_io_executor executor, PeerId local_peer, MdnsAddressSource addresses,
              MdnsConfig config, MdnsDiscoveryHandler on_discovered, MdnsExpiryHandler on_expired);
  Task<void> receive_loop();
  Task<void> query_loop();
  Task<void> expiry_loop();
  Task<void> send(core::Bytes packet);
  [[nodiscard]] std::vector<Multiaddr> announced_addresses() const;
  // Applies one received record to the table and reports what changed.
  void note_record(const MdnsDiscovery& found, Clock::time_point now);
  // Removes and reports every pair whose instant has passed.
  void expire_due();

  PeerId local_peer_;
  MdnsAddressSource addresses_;
  MdnsConfig config_;
  MdnsDiscoveryHandler on_discovered_;
  MdnsExpiryHandler on_expired_;
  std::string peer_name_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint group_endpoint_;
  asio::steady_timer query_timer_;
  // One timer for the whole table, set to its earliest expiry instant (armed_until_); a pair
  // that must expire sooner cancels it so that the expiry loop sets it again.
  asio::steady_timer expiry_timer_;
  Clock::time_point armed_until_ = Clock::time_point::max();
  std::map<PairKey, Clock::time_point> pairs_;  // pair -> expiry instant
  bool closed_ = false;
  std::uint64_t queries_sent_ = 0;
};

}  // namespace halvo::libp2p
