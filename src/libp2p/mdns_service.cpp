#include "libp2p/mdns_service.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "crypto/random.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::mdns_service"};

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
                                                           MdnsDiscoveryHandler on_discovered,
                                                           MdnsExpiryHandler on_expired) {
  return create(io.get_executor(), std::move(local_peer), std::move(addresses), std::move(config),
                std::move(on_discovered), std::move(on_expired));
}

Expected<std::shared_ptr<MdnsService>> MdnsService::create(
    asio::any_io_executor executor, PeerId local_peer, MdnsAddressSource addresses,
    MdnsConfig config, MdnsDiscoveryHandler on_discovered, MdnsExpiryHandler on_expired) {
  std::shared_ptr<MdnsService> service(
      new MdnsService(std::move(executor), std::move(local_peer), std::move(addresses), config,
                      std::move(on_discovered), std::move(on_expired)));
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

MdnsService::MdnsService(asio::any_io_executor executor, PeerId local_peer,
                         MdnsAddressSource addresses, MdnsConfig config,
                         MdnsDiscoveryHandler on_discovered, MdnsExpiryHandler on_expired)
    : local_peer_(std::move(local_peer)),
      addresses_(std::move(addresses)),
      config_(std::move(config)),
      on_discovered_(std::move(on_discovered)),
      on_expired_(std::move(on_expired)),
      peer_name_(random_peer_name()),
      socket_(executor),
      query_timer_(executor),
      expiry_timer_(executor) {}

MdnsService::~MdnsService() = default;

void MdnsService::start() {
  // The loops are member coroutines that begin later on the executor; each completion handler
  // holds the service, so an owner that lets go right after start() leaves no loop on a freed
  // object. A started service lives until close() has ended its loops.
  auto self = shared_from_this();
  core::spawn_logged(socket_.get_executor(), receive_loop(), kLog, "mdns receive loop", [self] {});
  core::spawn_logged(socket_.get_executor(), query_loop(), kLog, "mdns query loop", [self] {});
  core::spawn_logged(socket_.get_executor(), expiry_loop(), kLog, "mdns expiry loop", [self] {});
}

void MdnsService::close() {
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  query_timer_.cancel();
  expiry_timer_.cancel();
  pairs_.clear();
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
    // One instant for the whole datagram: its records were all sent at once.
    const auto now = Clock::now();
    for (const auto& found : message->discovered) {
      if (closed_)
        break;  // a callback closed the service
      if (found.peer != local_peer_)
        note_record(found, now);
    }
  }
}

void MdnsService::note_record(const MdnsDiscovery& found, Clock::time_point now) {
  PairKey key{found.peer, found.address};
  const auto known = pairs_.find(key);
  if (found.ttl.count() == 0) {
    // A goodbye withdraws the pair at once; one for a pair we do not hold says nothing new.
    if (known == pairs_.end())
      return;
    pairs_.erase(known);
    if (on_expired_)
      on_expired_(MdnsExpiry{std::move(key.first), std::move(key.second)});
    return;
  }
  // A TTL is at most 2^32 - 1 seconds (136 years), which the clock's range holds past now.
  const auto until = now + found.ttl;
  if (known != pairs_.end()) {
    // A refresh, also of a pair whose instant passed a moment ago but whose expiry the timer
    // has not reported yet: for the caller the pair never went away, so nothing is reported.
    // The new TTL replaces the old one (RFC 6762 section 10), also when it is shorter.
    known->second = until;
  } else {
    // Every host on the link can answer, with any number of forged peers and addresses; a
    // fixed bound keeps such a flood from growing memory without end. A pair left out now is
    // taken up when it is heard again after others have expired.
    if (pairs_.size() >= kMaxMdnsPairs)
      return;
    pairs_.emplace(key, until);
  }
  if (until < armed_until_) {
    armed_until_ = until;
    expiry_timer_.cancel();  // the expiry loop wakes and sets the timer to the new earliest
  }
  if (known == pairs_.end() && on_discovered_)
    on_discovered_(found);
}

void MdnsService::expire_due() {
  const auto now = Clock::now();
  std::vector<std::pair<Clock::time_point, MdnsExpiry>> due;
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    due.emplace_back(it->second, MdnsExpiry{it->first.first, it->first.second});
    it = pairs_.erase(it);
  }
  // The table is already updated, so a callback that closes the service leaves it consistent.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [instant, expiry] : due) {
    if (closed_)
      return;
    if (on_expired_)
      on_expired_(expiry);
  }
}

Task<void> MdnsService::expiry_loop() {
  auto self = shared_from_this();
  while (!closed_) {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [pair, instant] : pairs_)
      next = std::min(next, instant);
    armed_until_ = next;
    expiry_timer_.expires_at(next);
    // Ends on the instant or when a sooner expiry cancels the wait; either way the table is
    // looked at again, so a wake that comes early only costs one pass.
    auto [ec] = co_await expiry_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (closed_)
      co_return;
    expire_due();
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
