#include "api/route_filters.h"

#include "storage/bootstrap_node_store.h"

namespace halvo::api {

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
  // The same levels the catalogue the node builds for its peers takes.
  return storage::is_shareable_bootstrap_trust(node.trust_level);
}

}  // namespace halvo::api
