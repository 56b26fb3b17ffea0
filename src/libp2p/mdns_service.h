// libp2p mDNS discovery over IPv4: answers "_p2p._udp.local PTR" queries with this peer's
// addresses, queries the link when started and then every query interval, and reports every
// other peer's addresses it hears (from its own queries' answers and from answers to others).
//
// Threading: everything runs on `io`; callbacks are called there. create() fails (and the
// caller runs without mDNS) when the socket cannot be opened, bound or joined to the group.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// The addresses to announce, asked for at each answer. Addresses without a /p2p suffix get
// this peer's; addresses naming another peer are not announced.
using MdnsAddressSource = std::function<std::vector<Multiaddr>()>;
using MdnsDiscoveryHandler = std::function<void(const MdnsDiscovery&)>;

class MdnsService : public std::enable_shared_from_this<MdnsService> {
 public:
  [[nodiscard]] static Expected<std::shared_ptr<MdnsService>> create(
      asio::io_context& io, PeerId local_peer, MdnsAddressSource addresses, MdnsConfig config,
      MdnsDiscoveryHandler on_discovered);
  ~MdnsService();

  // Starts answering and querying (first query at once).
  void start();
  // Stops both; no callback runs afterwards.
  void close();

  [[nodiscard]] std::uint64_t queries_sent() const noexcept { return queries_sent_; }

 private:
  MdnsService(asio::io_context& io, PeerId local_peer, MdnsAddressSource addresses,
              MdnsConfig config, MdnsDiscoveryHandler on_discovered);
  Task<void> receive_loop();
  Task<void> query_loop();
  Task<void> send(core::Bytes packet);
  [[nodiscard]] std::vector<Multiaddr> announced_addresses() const;

  PeerId local_peer_;
  MdnsAddressSource addresses_;
  MdnsConfig config_;
  MdnsDiscoveryHandler on_discovered_;
  std::string peer_name_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint group_endpoint_;
  asio::steady_timer query_timer_;
  bool closed_ = false;
  std::uint64_t queries_sent_ = 0;
};

}  // namespace halvo::libp2p
