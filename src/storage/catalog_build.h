// The catalogue this node hands to other peers, built from its stored helper-node rows: only
// unblocked rows of a shareable trust level (never private bridges nor rows learned from
// unverified peers), each as an unsigned record of version 1, at most 50. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "crypto/signature.h"
#include "records/bootstrap_catalog.h"
#include "storage/bootstrap_nodes.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::uint32_t kMaxCatalogRecords = 50;
inline constexpr std::chrono::seconds kCatalogRecordLifetime{2592000};  // 30 days

// The records of the first min(limit, 50) shareable rows in row order: the row's name, public
// description, first 8 addresses, first 16 capabilities and first 4 TURN endpoints, created at
// `created_at`, expiring at the row's expiry or else `default_expiry`.
[[nodiscard]] std::vector<records::BootstrapNodeRecord> bootstrap_node_records_iter(
    std::span<const BootstrapNodeView> rows, std::uint32_t limit, const std::string& created_at,
    const std::string& default_expiry);

// An unsigned catalogue of type "halvo_bootstrap_catalog", version 1, created now.
[[nodiscard]] records::BootstrapCatalog build_bootstrap_catalog(
    std::span<const BootstrapNodeView> rows, std::string source_peer_id,
    std::optional<std::string> source_fingerprint, std::uint32_t max_records,
    std::chrono::system_clock::time_point now);

// The node's own catalogue: the usable rows in store order, built with the node's peer id as
// source and no fingerprint, signed with its identity key. Errors are the store's.
[[nodiscard]] core::Result<records::SignedCatalog> build_signed_bootstrap_catalog(
    Storage& storage, const crypto::Ed25519KeyPair& identity, std::uint32_t max_records,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
