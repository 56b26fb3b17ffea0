/*
 * Lists the host's interface addresses, turns a wildcard listen address into one address per
 * usable interface address, and watches a netlink route socket for changes. The expansion keeps no
 * state: it tests whether the bound IP is unspecified, enumerates that family and swaps the IP
 * component. The watch is opened first, then started; its coroutine reads until close() or an
 * error and tells the callback only that something changed, so the caller must enumerate again.
 * closed_ is shared by close() and the coroutine without a lock, so the two must not run at the
 * same time.
 */
#include "libp2p/address_watch.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/tcp_transport.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::address_watch"};

}  // namespace

// A failed getifaddrs gives an empty list, which callers cannot tell from a host with no matching
// address.
std::vector<boost::asio::ip::address> interface_addresses(bool ipv6) {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface with a null ifa_addr, so this test must come before
    // sa_family is read.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0)
      continue;
    if (!ipv6 && it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(boost::asio::ip::address_v4(b));
    } else if (ipv6 && it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(boost::asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  // Sorting comes first because std::unique only drops equal neighbours.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<boost::asio::ip::address> unspecified_listen_ip(const Multiaddr& bound) {
  const auto parts = bound.components();
  if (parts.size() < 2 ||
      (parts[1].protocol != Protocol::Tcp && parts[1].protocol != Protocol::Udp))
    return std::nullopt;
  // The size tests matter: an empty value has no nonzero byte and would otherwise pass as
  // unspecified.
  const bool v4 = parts[0].protocol == Protocol::Ip4 && parts[0].value.size() == 4;
  const bool v6 = parts[0].protocol == Protocol::Ip6 && parts[0].value.size() == 16;
  if (!v4 && !v6)
    return std::nullopt;
  if (std::any_of(parts[0].value.begin(), parts[0].value.end(), [](auto b) { return b != 0; }))
    return std::nullopt;
  if (v4)
    return boost::asio::ip::address(boost::asio::ip::address_v4::any());
  return boost::asio::ip::address(boost::asio::ip::address_v6::any());
}

std::vector<Multiaddr> expand_listen_address(const Multiaddr& bound) {
  auto ip = unspecified_listen_ip(bound);
  if (!ip)
    return {bound};
  return expand_listen_address(bound, interface_addresses(ip->is_v6()));
}

std::vector<Multiaddr> expand_listen_address(
    const Multiaddr& bound, const std::vector<boost::asio::ip::address>& interfaces) {
  auto unspecified = unspecified_listen_ip(bound);
  if (!unspecified)
    return {bound};
  // The interface's IP takes the place of the unspecified one; the transport part (/tcp/P or
  // /udp/P/quic-v1) stays as bound.
  auto parts = bound.components();
  const bool v6 = unspecified->is_v6();
  std::vector<Multiaddr> out;
  for (const auto& ip : interfaces) {
    if (ip.is_v6() != v6)
      continue;
    if (ip.is_v6() && ip.to_v6().is_link_local())
      continue;  // needs a scope id that a multiaddr cannot carry
    if (v6) {
      const auto bytes = ip.to_v6().to_bytes();
      parts[0] = Component{Protocol::Ip6, core::Bytes(bytes.begin(), bytes.end())};
    } else {
      const auto bytes = ip.to_v4().to_bytes();
      parts[0] = Component{Protocol::Ip4, core::Bytes(bytes.begin(), bytes.end())};
    }
    // parts is reused: each round overwrites component 0 only, so it must not be moved from here.
    out.push_back(Multiaddr::from_components(parts));
  }
  return out;
}

Expected<std::shared_ptr<AddressWatch>> AddressWatch::open(boost::asio::any_io_executor executor) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0)
    return fail(ErrorKind::Io, std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Binding with these groups subscribes the socket; changes from then on queue in it until
  // start() reads them.
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // close() may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return fail(ErrorKind::Io, std::string("netlink bind: ") + std::strerror(err));
  }
  // The constructor is private and so out of make_shared's reach; shared ownership is what lets
  // start() call shared_from_this().
  return std::shared_ptr<AddressWatch>(
      new AddressWatch(boost::asio::posix::stream_descriptor(std::move(executor), fd)));
}

void AddressWatch::start(std::function<void()> on_change) {
  // The failure callback holds the watch until the loop has ended.
  core::spawn_logged(socket_.get_executor(), read_loop(std::move(on_change)), kLog, "address watch",
                     [self = shared_from_this()] {});
}

void AddressWatch::close() {
  // Set before the socket closes, so that a resumed read_loop sees it and stops without calling
  // on_change.
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

Task<void> AddressWatch::read_loop(std::function<void()> on_change) {
  std::vector<std::uint8_t> buffer(16384);
  while (!closed_) {
    auto [ec, n] = co_await socket_.async_read_some(
        boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (closed_ || ec == boost::asio::error::operation_aborted)
      co_return;
    if (ec) {
      if (ec == boost::asio::error::no_buffer_space) {
        on_change();  // messages were lost: enumerate again anyway
        continue;
      }
      co_return;
    }
    // One read may carry several messages; three address changes in it still give one call.
    bool changed = false;
    std::size_t left = n;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR)
        changed = true;
    }
    if (changed)
      on_change();
  }
}

}  // namespace halvo::libp2p
