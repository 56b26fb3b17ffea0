#include "libp2p/mdns_service.h"

#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/random.h"

namespace halvo::libp2p {
namespace {

using udp = asio::ip::udp;

// A random instance name: the peer id would be too long for one DNS label (63 bytes).
std::string random_peer_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const core::Bytes raw = crypto::random_bytes(32);
  std::string name;
  for (auto b : raw)
    name.push_back(kAlphabet[b % kAlphabet.size()]);
  return name;
}

Error setup_error(std::string_view step, const boost::system::error_code& ec) {
  return Error(ErrorKind::Io, fmt::format("mDNS {}: {}", step, ec.message()));
}

}  // namespace

Expected<std::shared_ptr<MdnsService>> MdnsService::create(asio::io_context& io, PeerId local_peer,
                                                           MdnsAddressSource addresses,
                                                           MdnsConfig config,
                                                           MdnsDiscoveryHandler on_discovered) {
  std::shared_ptr<MdnsService> service(new MdnsService(
      io, std::move(local_peer), std::move(addresses), config, std::move(on_discovered)));
  boost::system::error_code ec;
  const auto group = asio::ip::make_address_v4(config.group, ec);
  if (ec || !group.is_multicast())
    return fail(ErrorKind::InvalidInput,
                fmt::format("mDNS group {} is no IPv4 multicast address", config.group));
  const auto interface = asio::ip::make_address_v4(config.interface_address, ec);
  if (ec)
    return fail(ErrorKind::InvalidInput,
                fmt::format("mDNS interface {} is no IPv4 address", config.interface_address));
  auto& s = service->socket_;
  if (s.open(udp::v4(), ec); ec)
    return std::unexpected(setup_error("socket", ec));
  // Other mDNS responders on the machine share the port (RFC 6762 section 15.1).
  if (s.set_option(udp::socket::reuse_address(true), ec); ec)
    return std::unexpected(setup_error("reuse address", ec));
  if (s.bind(udp::endpoint(asio::ip::address_v4::any(), config.port), ec); ec)
    return std::unexpected(setup_error("bind", ec));
  if (s.set_option(asio::ip::multicast::join_group(group, interface), ec); ec)
    return std::unexpected(setup_error("join group", ec));
  if (s.set_option(asio::ip::multicast::outbound_interface(interface), ec); ec)
    return std::unexpected(setup_error("outbound interface", ec));
  // Other nodes on this machine must hear us too; RFC 6762 section 11 asks for TTL 255.
  if (s.set_option(asio::ip::multicast::enable_loopback(true), ec); ec)
    return std::unexpected(setup_error("loopback", ec));
  if (s.set_option(asio::ip::multicast::hops(255), ec); ec)
    return std::unexpected(setup_error("multicast TTL", ec));
  service->group_endpoint_ = udp::endpoint(group, config.port);
  return service;
}

MdnsService::MdnsService(asio::io_context& io, PeerId local_peer, MdnsAddressSource addresses,
                         MdnsConfig config, MdnsDiscoveryHandler on_discovered)
    : local_peer_(std::move(local_peer)),
      addresses_(std::move(addresses)),
      config_(std::move(config)),
      on_discovered_(std::move(on_discovered)),
      peer_name_(random_peer_name()),
      socket_(io),
      query_timer_(io) {}

MdnsService::~MdnsService() = default;

void MdnsService::start() {
  asio::co_spawn(socket_.get_executor(), receive_loop(), asio::detached);
  asio::co_spawn(socket_.get_executor(), query_loop(), asio::detached);
}

void MdnsService::close() {
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  query_timer_.cancel();
}

std::vector<Multiaddr> MdnsService::announced_addresses() const {
  std::vector<Multiaddr> out;
  if (!addresses_)
    return out;
  for (const auto& address : addresses_()) {
    const auto last = address.last_peer_id();
    if (last && *last != local_peer_)
      continue;
    out.push_back(address.without_trailing_peer_id().with_peer_id(local_peer_));
  }
  return out;
}

Task<void> MdnsService::send(core::Bytes packet) {
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(packet), group_endpoint_,
                                                asio::as_tuple(asio::use_awaitable));
  (void)ec;  // a lost datagram is answered by the next query
  (void)n;
}

Task<void> MdnsService::receive_loop() {
  auto self = shared_from_this();
  std::array<std::uint8_t, kMaxMdnsMessage> buffer{};
  while (!closed_) {
    udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                       asio::as_tuple(asio::use_awaitable));
    if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      co_return;
    if (ec)
      continue;
    auto message = decode_mdns_message(core::ByteView(buffer.data(), n));
    if (!message)
      continue;  // a malformed datagram from the link is ignored
    if (!message->is_response && message->asks_for_peers) {
      const auto addresses = announced_addresses();
      if (!addresses.empty())
        co_await send(encode_mdns_response(peer_name_, addresses, config_.ttl));
      continue;
    }
    for (const auto& found : message->discovered) {
      if (found.peer == local_peer_ || closed_)
        continue;
      if (on_discovered_)
        on_discovered_(found);
    }
  }
}

Task<void> MdnsService::query_loop() {
  auto self = shared_from_this();
  while (!closed_) {
    ++queries_sent_;
    co_await send(encode_mdns_query());
    query_timer_.expires_after(config_.query_interval);
    auto [ec] = co_await query_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

}  // namespace halvo::libp2p
