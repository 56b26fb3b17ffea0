#include "storage/catalog_build.h"

#include <algorithm>

#include "address/keys.h"
#include "address/peer_id.h"
#include "core/time.h"
#include "storage/bootstrap_node_store.h"

namespace halvo::storage {
namespace {

template <class T>
std::vector<T> first(const std::vector<T>& list, std::size_t n) {
  return std::vector<T>(list.begin(),
                        list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size())));
}

}  // namespace

std::vector<records::BootstrapNodeRecord> bootstrap_node_records_iter(
    std::span<const BootstrapNodeView> rows, std::uint32_t limit, const std::string& created_at,
    const std::string& default_expiry) {
  const std::size_t cap = std::min(limit, kMaxCatalogRecords);
  std::vector<records::BootstrapNodeRecord> out;
  for (const auto& row : rows) {
    if (out.size() >= cap) {
      break;
    }
    if (row.blocked_at || !is_shareable_bootstrap_trust(row.trust_level)) {
      continue;
    }
    records::BootstrapNodeRecord record;
    record.record_type = std::string(records::kBootstrapNodeRecordType);
    record.record_version = 1;
    record.node_name = row.node_name;
    record.public_meta = row.public_meta;
    record.peer_id = row.peer_id;
    record.multiaddrs = first(row.multiaddrs, 8);
    record.capabilities = first(row.capabilities, 16);
    record.turn_endpoints = first(row.turn_endpoints, 4);
    record.created_at = created_at;
    record.expires_at = row.expires_at ? *row.expires_at : default_expiry;
    out.push_back(std::move(record));
  }
  return out;
}

records::BootstrapCatalog build_bootstrap_catalog(std::span<const BootstrapNodeView> rows,
                                                  std::string source_peer_id,
                                                  std::optional<std::string> source_fingerprint,
                                                  std::uint32_t max_records,
                                                  std::chrono::system_clock::time_point now) {
  const auto created_at = core::format_rfc3339(now);
  const auto expiry = core::format_rfc3339(now + kCatalogRecordLifetime);
  return records::BootstrapCatalog{
      std::string(records::kBootstrapCatalogType),
      records::kBootstrapCatalogVersion,
      created_at,
      std::move(source_peer_id),
      std::move(source_fingerprint),
      bootstrap_node_records_iter(rows, max_records, created_at, expiry)};
}

core::Result<records::SignedCatalog> build_signed_bootstrap_catalog(
    Storage& storage, const crypto::Ed25519KeyPair& identity, std::uint32_t max_records,
    const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto rows, list_usable_bootstrap_nodes(storage, clock));
  auto own =
      address::PeerId::from_public_key(address::PublicKey::from_ed25519(identity.public_key()));
  auto catalog =
      build_bootstrap_catalog(rows, own.to_string(), std::nullopt, max_records, clock.wall_now());
  return records::sign_bootstrap_catalog(std::move(catalog), identity);
}

}  // namespace halvo::storage
