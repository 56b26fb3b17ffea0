/*
 * Reads bootstrap rows into views, adds and blocks nodes, and turns views into JSON. Whole rows go
 * through one query and one row reader, which joins the table columns with the fields projected
 * from the stored descriptor; adding a node ends with that same read, so the caller gets the view
 * a listing would show. Blocking is kept in two columns, trust_level and blocked_at, and adding
 * the node again leaves both in place. The rest records catalogue sources, lists access bundle
 * imports, and orders views by trust, name and id.
 */
#include "storage/bootstrap_nodes.h"

#include <algorithm>
#include <array>

#include "address/multiaddr.h"
#include "codec/codec.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/bootstrap_descriptor.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

core::AppError invalid_address() {
  return core::AppErrorKind::InvalidBootstrapNodeAddress;
}

void write_optional_text(codec::JsonWriter& w, const std::optional<std::string>& value) {
  if (value) {
    w.write_string(*value);
  } else {
    w.write_null();
  }
}

void write_optional_int(codec::JsonWriter& w, const std::optional<std::int64_t>& value) {
  if (value) {
    w.write_int(*value);
  } else {
    w.write_null();
  }
}

void write_texts(codec::JsonWriter& w, std::span<const std::string> texts) {
  w.begin_array();
  for (const auto& text : texts) {
    w.write_string(text);
  }
  w.end_array();
}

// The reader below picks columns by number, so this list and its indexes must change together:
// multiaddrs_json is 3 and descriptor_json is 13.
constexpr std::string_view kSelectNodes =
    "SELECT id, peer_id, node_name, multiaddrs_json, trust_level, source, last_seen_at, "
    "expires_at, success_count, failure_count, blocked_at, created_at, updated_at, "
    "descriptor_json FROM bootstrap_nodes ORDER BY updated_at DESC";

core::Result<BootstrapNodeView> read_bootstrap_node_row(const Statement& row) {
  BootstrapNodeView view;
  HALVO_TRY_ASSIGN(auto multiaddrs, row.column_text(3));
  HALVO_TRY_ASSIGN(auto descriptor, row.column_optional_text(13));
  HALVO_TRY_ASSIGN(auto id, row.column_text(0));
  HALVO_TRY_ASSIGN(auto peer_id, row.column_text(1));
  HALVO_TRY_ASSIGN(auto node_name, row.column_optional_text(2));
  // Each projection parses the descriptor text again and yields an empty value for a bad one, so
  // an unreadable descriptor empties these five fields but does not fail the row.
  view.public_meta = descriptor_public_meta(descriptor);
  view.passport_reference = descriptor_passport_reference(descriptor);
  view.capabilities = descriptor_capabilities(descriptor);
  view.mailbox_message_ttl_seconds = descriptor_mailbox_message_ttl(descriptor);
  view.turn_endpoints = descriptor_turn_endpoints(descriptor);
  auto list = codec::from_json<std::vector<std::string>>(multiaddrs);
  if (list) {
    view.multiaddrs = std::move(*list);
  }
  HALVO_TRY_ASSIGN(auto trust, row.column_text(4));
  HALVO_TRY_ASSIGN(auto source, row.column_text(5));
  HALVO_TRY_ASSIGN(auto last_seen, row.column_optional_text(6));
  HALVO_TRY_ASSIGN(auto expires, row.column_optional_text(7));
  HALVO_TRY_ASSIGN(auto successes, row.column_int(8));
  HALVO_TRY_ASSIGN(auto failures, row.column_int(9));
  HALVO_TRY_ASSIGN(auto blocked_at, row.column_optional_text(10));
  HALVO_TRY_ASSIGN(auto created_at, row.column_text(11));
  HALVO_TRY_ASSIGN(auto updated_at, row.column_text(12));
  view.id = std::move(id);
  view.peer_id = std::move(peer_id);
  view.node_name = std::move(node_name);
  view.trust_level = std::move(trust);
  view.source = std::move(source);
  view.last_seen_at = std::move(last_seen);
  view.expires_at = std::move(expires);
  view.success_count = successes;
  view.failure_count = failures;
  view.blocked_at = std::move(blocked_at);
  view.created_at = std::move(created_at);
  view.updated_at = std::move(updated_at);
  return view;
}

// Reduces the result to -1, 0 or 1. Names are therefore ordered by their bytes and not by locale:
// Z (0x5A) comes before a (0x61).
int compare_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // char_traits<char>::compare is memcmp: unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// The levels a caller may ask for when adding a node. The level blocked is not one of them, nor
// are learned_from_unverified_peer and local_mdns_learned, so those are refused before the
// database is read.
bool is_assignable_bootstrap_trust(std::string_view level) noexcept {
  static constexpr std::array<std::string_view, 6> kLevels = {
      "private_bridge", "user_added",    "learned_from_verified_contact",
      "official",       "official_seed", "official_updated"};
  return std::find(kLevels.begin(), kLevels.end(), level) != kLevels.end();
}

std::string serialize_pretty(const TurnEndpoint& endpoint) {
  std::string out;
  codec::JsonWriter w(out, codec::JsonStyle::Pretty);
  codec::Codec<TurnEndpoint>::write_json(w, endpoint);
  return out;
}

std::string serialize_pretty(const PublicNodeMeta& meta) {
  std::string out;
  codec::JsonWriter w(out, codec::JsonStyle::Pretty);
  codec::Codec<PublicNodeMeta>::write_json(w, meta);
  return out;
}

// Keys are written by hand in a fixed order, so a field added to the view does not appear here
// until it is given a key and a write call. Absent optional values are written as null, which
// keeps every key present.
std::string BootstrapNodeView::serialize() const {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("id");
  w.write_string(id);
  w.key("peer_id");
  w.write_string(peer_id);
  w.key("node_name");
  write_optional_text(w, node_name);
  w.key("public_meta");
  if (public_meta) {
    codec::Codec<PublicNodeMeta>::write_json(w, *public_meta);
  } else {
    w.write_null();
  }
  w.key("passport_reference");
  if (passport_reference) {
    codec::Codec<PassportReferenceV2>::write_json(w, *passport_reference);
  } else {
    w.write_null();
  }
  w.key("multiaddrs");
  write_texts(w, multiaddrs);
  w.key("capabilities");
  write_texts(w, capabilities);
  w.key("mailbox_message_ttl_seconds");
  write_optional_int(w, mailbox_message_ttl_seconds);
  w.key("turn_endpoints");
  w.begin_array();
  for (const auto& endpoint : turn_endpoints) {
    codec::Codec<TurnEndpoint>::write_json(w, endpoint);
  }
  w.end_array();
  w.key("trust_level");
  w.write_string(trust_level);
  w.key("source");
  w.write_string(source);
  w.key("last_seen_at");
  write_optional_text(w, last_seen_at);
  w.key("expires_at");
  write_optional_text(w, expires_at);
  w.key("success_count");
  w.write_int(success_count);
  w.key("failure_count");
  w.write_int(failure_count);
  w.key("blocked_at");
  write_optional_text(w, blocked_at);
  w.key("created_at");
  w.write_string(created_at);
  w.key("updated_at");
  w.write_string(updated_at);
  w.end_object();
  return out;
}

// Validates first, then finds the row by the peer id taken from the address, so a second address
// of a known peer extends its row instead of making another. An existing row keeps its source, but
// its level is replaced by the one asked for unless the node is blocked.
core::Result<BootstrapNodeView> upsert_user_bootstrap_node(Storage& storage,
                                                           std::string_view multiaddr,
                                                           std::string_view trust_level,
                                                           const core::Clock& clock) {
  if (!is_assignable_bootstrap_trust(trust_level)) {
    return core::fail(invalid_address());
  }
  auto parsed = address::Multiaddr::parse(multiaddr);
  if (!parsed) {
    return core::fail(invalid_address());
  }
  bool has_tcp = false;
  std::optional<std::string> peer_id;
  // The whole address is walked and a later peer component overwrites an earlier one, so an
  // address with peer A followed by peer B is stored under B.
  for (const auto& component : parsed->components()) {
    if (component.protocol == address::Protocol::Tcp) {
      has_tcp = true;
    }
    if (component.protocol == address::Protocol::P2p) {
      if (auto peer = component.peer_id()) {
        peer_id = peer->to_string();
      }
    }
  }
  // Both parts are needed: tcp somewhere in the address, and a peer id, which is the key for the
  // lookup below. An address with only a UDP transport is refused.
  if (!has_tcp || !peer_id) {
    return core::fail(invalid_address());
  }
  const auto now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(auto existing,
                   detail::query_first_text(
                       storage, "SELECT id FROM bootstrap_nodes WHERE peer_id = ?1", {*peer_id}));
  std::string id;
  if (existing) {
    id = std::move(*existing);
    HALVO_TRY_ASSIGN(
        auto stored,
        detail::query_rows(
            storage,
            "SELECT multiaddrs_json, trust_level, blocked_at IS NOT NULL FROM "
            "bootstrap_nodes WHERE id = ?1",
            {id}, [](const Statement& row) -> core::Result<std::pair<std::string, bool>> {
              HALVO_TRY_ASSIGN(auto json, row.column_text(0));
              HALVO_TRY_ASSIGN(auto trust, row.column_text(1));
              HALVO_TRY_ASSIGN(auto blocked_at, row.column_int(2));
              // Either mark is enough to count as blocked, so a row with only one of the two
              // columns set is still treated as blocked.
              return std::pair{std::move(json), trust == kBootstrapTrustBlocked || blocked_at != 0};
            }));
    if (stored.empty()) {
      return core::fail(invalid_address());
    }
    auto list = codec::from_json<std::vector<std::string>>(stored.front().first);
    std::vector<std::string> addresses = list ? std::move(*list) : std::vector<std::string>();
    // The address is compared as text exactly as given, so another spelling of the same address is
    // stored as a further entry.
    if (std::find(addresses.begin(), addresses.end(), multiaddr) == addresses.end()) {
      addresses.emplace_back(multiaddr);
    }
    // Adding a blocked node's address again must not quietly lift the user's block.
    const std::string level =
        stored.front().second ? std::string(kBootstrapTrustBlocked) : std::string(trust_level);
    // blocked_at is not in this update, so a stored block time survives.
    HALVO_TRY(
        storage.execute("UPDATE bootstrap_nodes SET multiaddrs_json = ?1, trust_level = ?2, "
                        "updated_at = ?3 WHERE id = ?4",
                        {codec::to_json(addresses), level, now, id}));
  } else {
    id = core::new_uuid_v4();
    HALVO_TRY(storage.execute(
        "INSERT INTO bootstrap_nodes(id, peer_id, multiaddrs_json, trust_level, source, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'user_added', ?5, ?5)",
        {id, *peer_id, codec::to_json(std::vector<std::string>{std::string(multiaddr)}),
         trust_level, now}));
  }
  // The row is read back through the listing query so that the returned view carries the same
  // projected fields. This reads the whole table to pick one row.
  HALVO_TRY_ASSIGN(auto nodes, select_bootstrap_nodes(storage));
  for (auto& node : nodes) {
    if (node.id == id) {
      return std::move(node);
    }
  }
  return core::fail(invalid_address());
}

// Writes both block marks in one statement: the level blocked takes the row out of the dialable
// and shareable sets, and blocked_at is what the usable listing and the merges test. The previous
// level is overwritten and not kept.
core::Result<void> update_bootstrap_node_blocked(Storage& storage, std::string_view node_id,
                                                 const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto changed,
                   storage.execute("UPDATE bootstrap_nodes SET trust_level = "
                                   "'blocked', blocked_at = ?1, updated_at = ?1 "
                                   "WHERE id = ?2",
                                   {core::format_rfc3339(clock.wall_now()), node_id}));
  if (changed == 0) {
    return core::fail(invalid_address());
  }
  return {};
}

// Returns every row, blocked and expired ones included; leaving those out is up to the caller, as
// list_usable_bootstrap_nodes does.
core::Result<std::vector<BootstrapNodeView>> select_bootstrap_nodes(Storage& storage) {
  return detail::query_rows(storage, kSelectNodes, {}, read_bootstrap_node_row);
}

core::Result<void> insert_catalog_source(Storage& storage, std::string_view source_peer_id,
                                         std::int64_t accepted_count, std::int64_t rejected_count,
                                         const core::Clock& clock) {
  HALVO_TRY(storage.execute(
      "INSERT INTO bootstrap_catalog_sources(id, source_peer_id, received_at, accepted_count, "
      "rejected_count) VALUES (?1, ?2, ?3, ?4, ?5)",
      {core::new_uuid_v4(), source_peer_id, core::format_rfc3339(clock.wall_now()), accepted_count,
       rejected_count}));
  return {};
}

std::string AccessBundleImportView::serialize() const {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("id");
  w.write_string(id);
  w.key("imported_at");
  w.write_string(imported_at);
  w.key("bundle_expires_at");
  w.write_string(bundle_expires_at);
  w.key("network_id");
  w.write_string(network_id);
  w.key("issuer_fingerprint");
  write_optional_text(w, issuer_fingerprint);
  w.key("local_comment");
  write_optional_text(w, local_comment);
  w.key("status");
  w.write_string(status);
  w.key("bridges_accepted");
  w.write_int(bridges_accepted);
  w.key("bridges_rejected");
  w.write_int(bridges_rejected);
  // The catalogue counts are optional and come out as null when the column is, so a reader can
  // tell an absent count from a count of 0.
  w.key("catalog_accepted");
  write_optional_int(w, catalog_accepted);
  w.key("catalog_rejected");
  write_optional_int(w, catalog_rejected);
  w.end_object();
  return out;
}

core::Result<std::vector<AccessBundleImportView>> list_access_bundle_imports(Storage& storage) {
  return detail::query_rows(
      storage,
      "SELECT id, imported_at, bundle_expires_at, network_id, issuer_fingerprint, local_comment, "
      "status, bridges_accepted, bridges_rejected, catalog_accepted, catalog_rejected FROM "
      "access_bundle_imports ORDER BY imported_at DESC",
      {}, [](const Statement& row) -> core::Result<AccessBundleImportView> {
        AccessBundleImportView view;
        HALVO_TRY_ASSIGN(auto id, row.column_text(0));
        HALVO_TRY_ASSIGN(auto imported_at, row.column_text(1));
        HALVO_TRY_ASSIGN(auto expires, row.column_text(2));
        HALVO_TRY_ASSIGN(auto network, row.column_text(3));
        HALVO_TRY_ASSIGN(auto issuer, row.column_optional_text(4));
        HALVO_TRY_ASSIGN(auto comment, row.column_optional_text(5));
        HALVO_TRY_ASSIGN(auto status, row.column_text(6));
        HALVO_TRY_ASSIGN(auto bridges_accepted, row.column_int(7));
        HALVO_TRY_ASSIGN(auto bridges_rejected, row.column_int(8));
        HALVO_TRY_ASSIGN(auto catalog_accepted, row.column_optional_int(9));
        HALVO_TRY_ASSIGN(auto catalog_rejected, row.column_optional_int(10));
        // The values are matched to the members by position, so this list must follow the
        // declaration order of AccessBundleImportView. Swapping the two bridge counts, for
        // instance, would still compile.
        return AccessBundleImportView{
            std::move(id),     std::move(imported_at), std::move(expires), std::move(network),
            std::move(issuer), std::move(comment),     std::move(status),  bridges_accepted,
            bridges_rejected,  catalog_accepted,       catalog_rejected};
      });
}

// Lower comes first, the reverse of bootstrap_trust_weight, and the order differs too: here
// private_bridge leads at 0 and the official levels come at 3. Levels not named here, such as
// learned_from_unverified_peer and blocked, share 4.
int bootstrap_trust_rank(std::string_view trust_level) noexcept {
  if (trust_level == "private_bridge") {
    return 0;
  }
  if (trust_level == "user_added") {
    return 1;
  }
  if (trust_level == "learned_from_verified_contact") {
    return 2;
  }
  if (trust_level == "official" || trust_level == "official_seed" ||
      trust_level == "official_updated") {
    return 3;
  }
  return 4;
}

// Compares rank, then whether a name exists, then name, id and peer id. A private_bridge row named
// zeta precedes an official row named alpha, because 0 is below 3 and the names are not reached.
bool bootstrap_view_precedes(const BootstrapNodeView& a, const BootstrapNodeView& b) noexcept {
  const int rank_a = bootstrap_trust_rank(a.trust_level);
  const int rank_b = bootstrap_trust_rank(b.trust_level);
  if (rank_a != rank_b) {
    return rank_a < rank_b;
  }
  // Nameless nodes come first within a rank. After this test both names exist or neither does,
  // which makes reading the second name below valid.
  if (a.node_name.has_value() != b.node_name.has_value()) {
    return !a.node_name.has_value();
  }
  if (a.node_name) {
    if (const int c = compare_bytes(*a.node_name, *b.node_name); c != 0) {
      return c < 0;
    }
  }
  if (const int c = compare_bytes(a.id, b.id); c != 0) {
    return c < 0;
  }
  // Two views with equal keys must give false both ways, as the sort requires a strict ordering.
  return compare_bytes(a.peer_id, b.peer_id) < 0;
}

void sort_bootstrap_views(std::vector<BootstrapNodeView>& views) {
  std::stable_sort(views.begin(), views.end(), bootstrap_view_precedes);
}

}  // namespace halvo::storage
