// The machine's own interface addresses, for listeners bound to 0.0.0.0 or :: (one listen
// address per interface address), and a watch that reports when they change (a netlink route
// socket subscribed to IPv4 and IPv6 address changes, Linux).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "libp2p/address.h"
#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

// The addresses of every interface that is up, IPv4 or IPv6 as asked (getifaddrs).
[[nodiscard]] std::vector<boost::asio::ip::address> interface_addresses(bool ipv6);

// The unspecified IP (0.0.0.0 or ::) of a TCP or UDP listen address that is bound to it.
[[nodiscard]] std::optional<boost::asio::ip::address> unspecified_listen_ip(const Multiaddr& bound);
// For an unspecified TCP or UDP (QUIC) listen address (0.0.0.0 or ::), the bound address on each
// interface address of that family; any other address comes back alone.
[[nodiscard]] std::vector<Multiaddr> expand_listen_address(const Multiaddr& bound);
// The same over a given list of interface addresses.
[[nodiscard]] std::vector<Multiaddr> expand_listen_address(
    const Multiaddr& bound, const std::vector<boost::asio::ip::address>& interfaces);

// Calls `on_change` (on the watch's executor) after the kernel reports an address added to or
// removed from an interface; the caller enumerates the addresses again. Several changes in a
// burst may come as one call. Stops at close() or destruction.
class AddressWatch : public std::enable_shared_from_this<AddressWatch> {
 public:
  [[nodiscard]] static Expected<std::shared_ptr<AddressWatch>> open(
      boost::asio::any_io_executor executor);
  void start(std::function<void()> on_change);
  void close();

 private:
  explicit AddressWatch(boost::asio::posix::stream_descriptor socket)
      : socket_(std::move(socket)) {}
  Task<void> read_loop(std::function<void()> on_change);
  boost::asio::posix::stream_descriptor socket_;
  bool closed_ = false;
};

}  // namespace halvo::libp2p
