#include "p2p/node/address_filters.h"

#include <tuple>

#include "core/time.h"
#include "p2p/node/detail/ip_ranges.h"

namespace halvo::p2p {

using address::Protocol;

bool is_local_listen_addr(std::string_view text) {
  for (std::string_view local :
       {"/ip4/0.0.0.0/", "/ip4/127.", "/ip6/::/", "/ip6/::1/", "/ip6/fe80:"}) {
    if (text.find(local) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

int invite_addr_class(std::string_view text) {
  auto addr = Multiaddr::parse(text);
  if (!addr) {
    return 3;
  }
  bool tcp = false;
  bool private_host = false;
  for (const auto& c : addr->components()) {
    switch (c.protocol) {
      case Protocol::P2pCircuit:
        return 4;
      case Protocol::Tcp:
        tcp = true;
        break;
      case Protocol::Ip4:
        private_host = private_host || detail::ip4_rfc1918(c.value);
        break;
      case Protocol::Ip6:
        private_host = private_host || detail::ip6_unique_local(c.value);
        break;
      default:
        break;
    }
  }
  if (!tcp) {
    return 2;
  }
  return private_host ? 0 : 1;
}

std::optional<std::string> pick_primary_listen_addr(std::span<const std::string> listen_addrs) {
  std::optional<std::pair<int, std::string>> best;
  for (const auto& text : listen_addrs) {
    if (is_local_listen_addr(text)) {
      continue;
    }
    std::pair<int, std::string> key{invite_addr_class(text), text};
    if (!best || key < *best) {
      best = std::move(key);
    }
  }
  if (!best) {
    return std::nullopt;
  }
  return std::move(best->second);
}

BootstrapRelayRank bootstrap_relay_rank(const storage::BootstrapNodeView& row) {
  BootstrapRelayRank rank;
  const auto& source = row.source;
  if (source == "user_added" || source == "private_bridge" ||
      source == "learned_from_verified_contact") {
    rank.source_rank = 0;
  } else if (source == "official" || source == "official_seed" || source == "official_updated") {
    rank.source_rank = 1;
  } else {
    rank.source_rank = 2;
  }
  rank.unseen = row.last_seen_at ? 0 : 1;
  if (row.last_seen_at) {
    if (auto seen = core::parse_rfc3339(*row.last_seen_at)) {
      rank.minus_last_seen =
          -std::chrono::duration_cast<std::chrono::seconds>(seen->time_since_epoch()).count();
    }
  }
  rank.failures_minus_successes = row.failure_count - row.success_count;
  return rank;
}

std::optional<RelayCircuitCandidate> pick_relay_circuit_route(
    std::span<const std::string> candidates, const std::unordered_map<std::string, int>& ranks,
    const std::unordered_map<std::string, storage::BootstrapNodeView>& bootstrap) {
  std::optional<RelayCircuitCandidate> best;
  for (const auto& text : candidates) {
    if (text.find("/tcp/") == std::string::npos) {
      continue;
    }
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      const auto slash = text.find('/', start);
      parts.push_back(std::string_view(text).substr(start, slash - start));
      if (slash == std::string::npos) {
        break;
      }
      start = slash + 1;
    }
    std::optional<std::string> relay;
    for (std::size_t i = 2; i < parts.size(); ++i) {
      if (parts[i] == "p2p-circuit" && parts[i - 2] == "p2p") {
        relay = std::string(parts[i - 1]);
        break;
      }
    }
    if (!relay) {
      continue;
    }
    RelayCircuitCandidate candidate;
    if (auto rank = ranks.find(*relay); rank != ranks.end()) {
      candidate.reservation_rank = rank->second;
    }
    if (auto row = bootstrap.find(*relay); row != bootstrap.end() && !row->second.blocked_at) {
      candidate.relay = bootstrap_relay_rank(row->second);
    }
    candidate.relay_peer_id = std::move(*relay);
    candidate.addr = text;
    if (!best || candidate < *best) {
      best = std::move(candidate);
    }
  }
  return best;
}

bool is_public_addr(const Multiaddr& addr) {
  bool marked = false;
  for (const auto& c : addr.components()) {
    switch (c.protocol) {
      case Protocol::Ip4:
        if (detail::ip4_loopback(c.value) || detail::ip4_unspecified(c.value) ||
            detail::ip4_rfc1918(c.value) || detail::ip4_link_local(c.value)) {
          return false;
        }
        marked = true;
        break;
      case Protocol::Ip6:
        if (detail::ip6_unspecified(c.value) || detail::ip6_loopback(c.value) ||
            detail::ip6_unique_local(c.value) || detail::ip6_link_local(c.value)) {
          return false;
        }
        marked = true;
        break;
      case Protocol::Dns:
      case Protocol::Dns4:
      case Protocol::Dns6:
      case Protocol::P2pCircuit:
        marked = true;
        break;
      default:
        break;
    }
  }
  return marked;
}

std::vector<std::string> public_route_texts(std::span<const std::string> ranked, std::size_t max) {
  std::vector<std::string> out;
  for (const auto& text : ranked) {
    if (out.size() >= max) {
      break;
    }
    auto addr = Multiaddr::parse(text);
    if (addr && is_public_addr(*addr)) {
      out.push_back(addr->to_string());
    }
  }
  return out;
}

}  // namespace halvo::p2p
