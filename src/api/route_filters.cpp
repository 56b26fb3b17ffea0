#include "api/route_filters.h"

#include "core/log.h"

namespace halvo::api {

namespace {

const core::Logger kOutboxLog{"halvo::p2p::outbox_worker"};

// 0.0.0.0, 127.0.0.0/8, ::, ::1 and fe80::/10: never a route to another machine.
bool unusable_ip(const address::Component& component) {
  const core::Bytes& v = component.value;
  if (component.protocol == address::Protocol::Ip4 && v.size() == 4) {
    bool unspecified = v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0;
    return unspecified || v[0] == 127;
  }
  if (component.protocol == address::Protocol::Ip6 && v.size() == 16) {
    bool high_zero = true;
    for (std::size_t i = 0; i < 15; ++i) {
      high_zero = high_zero && v[i] == 0;
    }
    bool unspecified_or_loopback = high_zero && (v[15] == 0 || v[15] == 1);
    bool link_local = v[0] == 0xFE && (v[1] & 0xC0) == 0x80;
    return unspecified_or_loopback || link_local;
  }
  return false;
}

}  // namespace

std::optional<address::Multiaddr> usable_target_route_address(const address::PeerId& target,
                                                              std::string_view text) {
  auto parsed = address::Multiaddr::parse(text);
  if (!parsed) {
    return std::nullopt;
  }
  auto components = parsed->components();
  for (const auto& component : components) {
    if (unusable_ip(component)) {
      log_debug(kOutboxLog, "outbox target route skipped unusable multiaddr",
                {{"raw", std::string(text)}});
      return std::nullopt;
    }
  }
  if (auto last = parsed->last_peer_id(); last && *last == target) {
    return std::move(*parsed);
  }
  if (!components.empty() && components.back().protocol == address::Protocol::P2pCircuit) {
    return parsed->with_peer_id(target);
  }
  return std::nullopt;
}

std::optional<address::Multiaddr> parse_route_address(std::string_view text) {
  auto parsed = address::Multiaddr::parse(text);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

bool is_catalog_shareable_node(const storage::BootstrapNodeView& node) noexcept {
  if (node.blocked_at) {
    return false;
  }
  const std::string& level = node.trust_level;
  return level == "official" || level == "user_added" || level == "official_seed" ||
         level == "learned_from_verified_contact";
}

}  // namespace halvo::api
