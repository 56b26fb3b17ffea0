// The helper-node catalogue exchange on "/halvo/bootstrap-catalog/1.0.0": inbound requests are
// answered with the node's own signed catalogue, answers to the node's automatic requests are
// merged into the store (and the helper sets reloaded when something new arrived), and the
// node's own catalogue is built for an export.
//
// Handlers run on the node strand; everything that opens the store runs on the blocking pool.
// The blocking functions below open the profile's database themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "libp2p/request_response.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "records/bootstrap_catalog.h"
#include "storage/catalog_merge.h"

namespace halvo::p2p {

inline constexpr std::string_view kCatalogMember = "bootstrap_catalog";

// RequestBootstrapCatalog: the catalogue request on the catalogue lane
// (link/protocol_requests.h), its asker answered with the catalogue read from the peer's
// response (read_catalog_response) or the failure.
Task<void> request_bootstrap_catalog(NodeContext& ctx, RequestBootstrapCatalog command);

// A signed catalogue from its JSON text; InvalidBootstrapCatalog when it does not read.
[[nodiscard]] core::Result<records::SignedCatalog> parse_signed_catalog(std::string json);

// A peer's answer to a catalogue request: with status exactly "ok" the catalogue it carries
// (InvalidBootstrapCatalog when it carries none or an unreadable one); any other status is
// Internal with the peer's reason, or "rejected" without one. An answer that is not the
// response record is Internal "cbor decode failed: " and the reader's text.
[[nodiscard]] core::Result<records::SignedCatalog> read_catalog_response(core::ByteView bytes);

// The node's own signed catalogue of at most min(max_records, 50) records. Blocks.
[[nodiscard]] core::Result<records::SignedCatalog> build_signed_bootstrap_catalog(
    const std::filesystem::path& profile_dir, const crypto::Ed25519KeyPair& identity,
    std::uint32_t max_records, const core::Clock& clock);

// The encoded answer to one inbound request: "ok" with the compact catalogue, or "rejected"
// with the reason it could not be built. None when the request is not a catalogue request.
// Blocks.
[[nodiscard]] std::optional<core::Bytes> answer_catalog_request(
    const std::filesystem::path& profile_dir, const crypto::Ed25519KeyPair& identity,
    core::ByteView request, const core::Clock& clock);

// Merges a catalogue from `peer` (a stored helper: BootstrapNode source, else VerifiedContact).
// Blocks.
[[nodiscard]] core::Result<storage::CatalogMergeResult> ingest_catalog(
    const std::filesystem::path& profile_dir, bool from_bootstrap_peer, const PeerId& peer,
    const records::SignedCatalog& catalog, const core::Clock& clock);

// The ExportBootstrapCatalog arm: answers with the built catalogue or the store's error.
Task<void> export_bootstrap_catalog(NodeContext& ctx, ExportBootstrapCatalog command);

// Every event of the catalogue protocol that complete_protocol_request did not take.
Task<void> handle_catalog_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

// How long a peer that was sent an automatic catalogue request is left alone.
inline constexpr std::chrono::seconds kAutomaticCatalogInterval{3600};

// The automatic catalogue request on a fresh connection to a stored helper node or a verified
// contact: none while one to the peer is unanswered, at most one an hour per peer. The answer
// is merged by handle_catalog_event.
Task<void> request_catalog_on_connection(NodeContext& ctx, const PeerId& peer);

}  // namespace halvo::p2p
