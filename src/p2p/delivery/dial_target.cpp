/*
 * Turns a delivery target's address texts into the short list of addresses to dial. Each text is
 * parsed, dropped when its IP is of no use from another machine, and completed with the target's
 * peer id when it ends at a relay's circuit. The survivors are read twice, first to find the best
 * address of each relay, then to let through those and the direct ones. No state is kept between
 * calls.
 */
#include "p2p/delivery/dial_target.h"

#include <map>
#include <set>

#include "core/log.h"

namespace halvo::p2p {
namespace {

using address::Component;
using address::Multiaddr;
using address::Protocol;

const core::Logger kLog{"halvo::p2p::outbox_worker"};

bool is_peer_component(const Component& c) {
  return c.protocol == Protocol::P2p || c.protocol == Protocol::P2pCircuit;
}

// Loopback, the unspecified addresses and IPv6 link-local cannot reach another machine's node.
bool is_unusable(const Multiaddr& addr) {
  // One bad IP rejects the whole address, a relay's IP included. Private ranges such as 192.168/16
  // pass here and are only rationed in build_dial_target.
  for (const auto& c : addr.components()) {
    if (c.protocol == Protocol::Ip4 && c.value.size() == 4) {
      if (c.value[0] == 127)
        return true;
      if (c.value[0] == 0 && c.value[1] == 0 && c.value[2] == 0 && c.value[3] == 0)
        return true;
    } else if (c.protocol == Protocol::Ip6 && c.value.size() == 16) {
      bool zero_head = true;
      for (std::size_t i = 0; i < 15; ++i)
        zero_head = zero_head && c.value[i] == 0;
      if (zero_head && (c.value[15] == 0 || c.value[15] == 1))
        return true;
      if (c.value[0] == 0xfe && (c.value[1] & 0xc0) == 0x80)
        return true;
    }
  }
  return false;
}

}  // namespace

int transport_class(const Multiaddr& addr) {
  std::optional<std::uint64_t> udp;
  std::optional<std::uint64_t> tcp;
  bool quic_v1 = false;
  bool ws = false;
  for (const auto& c : addr.components()) {
    // What follows the first peer component is no part of the first hop, so a relayed address is
    // rated by the transport to its relay alone.
    if (is_peer_component(c))
      break;
    if (c.protocol == Protocol::Udp)
      udp = c.number();
    else if (c.protocol == Protocol::Tcp)
      tcp = c.number();
    else if (c.protocol == Protocol::QuicV1)
      quic_v1 = true;
    else if (c.protocol == Protocol::Ws)
      ws = true;
  }
  if (udp == 443u && quic_v1)
    return 0;
  if (tcp == 443u && !ws)
    return 1;
  if (tcp == 443u && ws)
    return 2;
  if (quic_v1)
    return 3;
  return 4;
}

std::optional<address::PeerId> relay_of(const Multiaddr& addr) {
  const auto components = addr.components();
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (components[i].protocol == Protocol::P2p &&
        components[i + 1].protocol == Protocol::P2pCircuit)
      return components[i].peer_id();
  }
  return std::nullopt;
}

bool is_private_network_addr(const Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    if (c.protocol == Protocol::Ip4 && c.value.size() == 4) {
      const auto a = c.value[0];
      const auto b = c.value[1];
      // The masks test a range by its high bits: 172.31 matches since 31 & 0xf0 is 16, 172.32 does
      // not, and 100.127 matches since 127 & 0xc0 is 64.
      if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
          (a == 169 && b == 254) || (a == 100 && (b & 0xc0) == 64))
        return true;
    } else if (c.protocol == Protocol::Ip6 && c.value.size() == 16) {
      if ((c.value[0] == 0xfe && (c.value[1] & 0xc0) == 0x80) || (c.value[0] & 0xfe) == 0xfc)
        return true;
    }
  }
  return false;
}

std::optional<Multiaddr> usable_target_route_address(const address::PeerId& target,
                                                     std::string_view text) {
  auto parsed = Multiaddr::parse(text);
  if (!parsed)
    return std::nullopt;
  if (is_unusable(*parsed)) {
    core::log_debug(kLog, "outbox target route skipped unusable multiaddr",
                    {{"raw", std::string(text)}});
    return std::nullopt;
  }
  const auto components = parsed->components();
  if (parsed->last_peer_id() == target)
    return std::move(*parsed);
  if (!components.empty() && components.back().protocol == Protocol::P2pCircuit)
    return parsed->with_peer_id(target);
  return std::nullopt;
}

std::optional<DialTarget> build_dial_target(const storage::DeliveryTarget& target) {
  auto peer = address::PeerId::parse(target.peer_id);
  if (!peer)
    return std::nullopt;

  std::vector<Multiaddr> kept;
  for (const auto& text : target.dial_addrs) {
    if (auto usable = usable_target_route_address(*peer, text))
      kept.push_back(std::move(*usable));
  }

  // Per relay its best address: the lowest class, then the first text.
  std::map<address::PeerId, std::pair<int, std::string>> best;
  // A relay's best address may come after a worse one, so the choice is made before any is passed
  // on. With tcp/443 (class 1) first and udp/443 with quic-v1 (class 0) second, the second wins.
  for (const auto& addr : kept) {
    auto relay = relay_of(addr);
    if (!relay)
      continue;
    std::pair<int, std::string> rank{transport_class(addr), addr.to_string()};
    auto found = best.find(*relay);
    if (found == best.end() || rank < found->second)
      best[*relay] = std::move(rank);
  }
  std::vector<std::pair<Multiaddr, bool>> passed;  // address, relayed
  std::set<address::PeerId> relays_taken;
  for (auto& addr : kept) {
    auto relay = relay_of(addr);
    if (!relay) {
      passed.emplace_back(std::move(addr), false);
      continue;
    }
    // Relays are taken in list order, not by class, so a fourth relay is dropped even with class
    // 0. The taken set also keeps a repeated text from passing twice.
    if (relays_taken.size() < kMaxDialTargetRelays && !relays_taken.contains(*relay) &&
        best[*relay].second == addr.to_string()) {
      relays_taken.insert(*relay);
      passed.emplace_back(std::move(addr), true);
    }
  }
  const std::size_t relayed = relays_taken.size();
  // Three relays leave 12 - 3 = 9 slots for direct addresses; the test keeps the unsigned
  // subtraction from wrapping should the limits change.
  const std::size_t direct_budget =
      relayed > kMaxDialTargetAddrs ? 0 : kMaxDialTargetAddrs - relayed;

  DialTarget out{std::move(*peer), {}, target.device_id};
  std::size_t direct = 0;
  std::size_t private_taken = 0;
  for (auto& [addr, is_relayed] : passed) {
    if (is_relayed) {
      if (out.addrs.size() < kMaxDialTargetAddrs)
        out.addrs.push_back(std::move(addr));
      continue;
    }
    // Skipped rather than ended, since a relayed address further down still has its reserved slot.
    if (direct >= direct_budget)
      continue;
    // A private address over the limit uses up no direct slot: with 9 slots, six private and then
    // seven public addresses give 4 private and 5 public.
    if (is_private_network_addr(addr)) {
      if (private_taken >= kMaxDialTargetPrivateAddrs)
        continue;
      ++private_taken;
    }
    ++direct;
    out.addrs.push_back(std::move(addr));
  }
  return out;
}

}  // namespace halvo::p2p
