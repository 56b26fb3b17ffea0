#include "storage/migrations.h"

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "codec/value.h"
#include "core/uuid.h"
#include "storage/contact_routes.h"
#include "storage/detail/query.h"
#include "storage/detail/store_time.h"
#include "storage/migrations_internal.h"
#include "storage/schema.h"
#include "storage/seed_nodes.h"
#include "storage/store_additions.h"

namespace halvo::storage {
namespace {

core::AppError migration_failed() {
  return core::AppError(core::AppErrorKind::DatabaseMigrationFailed);
}

// A JSON array of texts; none when the text is anything else. `error` receives the reason.
std::optional<std::vector<std::string>> parse_text_list(std::string_view text,
                                                        std::string* error = nullptr) {
  auto value = codec::parse_json_value(text);
  if (!value) {
    if (error != nullptr) {
      *error = value.error().text();
    }
    return std::nullopt;
  }
  if (!value->is_seq()) {
    if (error != nullptr) {
      *error = "expected a list of texts";
    }
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (auto& item : value->as_seq()) {
    if (!item.is_text()) {
      if (error != nullptr) {
        *error = "expected a list of texts";
      }
      return std::nullopt;
    }
    out.push_back(std::move(item.as_text()));
  }
  return out;
}

// A schema statement: its database error is dropped in favour of DatabaseMigrationFailed.
core::Result<void> schema_batch(Storage& storage, std::string_view sql) {
  if (!storage.execute_batch(sql)) {
    return core::fail(migration_failed());
  }
  return {};
}

// Adds a column unless the table already has it.
core::Result<void> add_column(Storage& storage, std::string_view table, std::string_view column,
                              std::string_view definition) {
  HALVO_TRY_ASSIGN(auto exists, column_exists(storage, table, column));
  if (exists) {
    return {};
  }
  return schema_batch(storage,
                      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

struct ColumnStep {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

core::Result<void> add_columns(Storage& storage, std::span<const ColumnStep> columns) {
  for (const auto& c : columns) {
    HALVO_TRY(add_column(storage, c.table, c.column, c.definition));
  }
  return {};
}

// Step 4: every contact's stored addresses become "invite" routes.
core::Result<void> copy_invite_routes(Storage& storage) {
  const std::string now = detail::now_text();
  struct ContactAddrs {
    std::string id;
    std::string peer_id;
    std::string known_multiaddrs;
  };
  HALVO_TRY_ASSIGN(auto select,
                   storage.prepare("SELECT id, peer_id, known_multiaddrs FROM contacts"));
  HALVO_TRY_ASSIGN(
      auto contacts,
      detail::collect_rows(select, [](const Statement& row) -> core::Result<ContactAddrs> {
        HALVO_TRY_ASSIGN(auto id, row.column_text(0));
        HALVO_TRY_ASSIGN(auto peer, row.column_text(1));
        HALVO_TRY_ASSIGN(auto addrs, row.column_text(2));
        return ContactAddrs{std::move(id), std::move(peer), std::move(addrs)};
      }));
  auto insert = storage.prepare(
      "INSERT OR IGNORE INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
      "success_count, failure_count, last_success_at, last_failure_at, last_error, "
      "blocked_until, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 'invite', 0, 0, NULL, NULL, NULL, NULL, ?5, ?5)");
  if (!insert) {
    return core::fail(migration_failed());
  }
  for (const auto& contact : contacts) {
    const auto addrs = parse_text_list(contact.known_multiaddrs);
    if (!addrs) {
      continue;  // not a JSON list of texts: no routes to copy
    }
    for (const auto& addr : *addrs) {
      if (addr.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
        continue;
      }
      // A failing insert is skipped so that one bad contact does not block the upgrade.
      (void)insert->execute({core::new_uuid_v4(), contact.id, contact.peer_id, addr, now});
    }
  }
  return {};
}

core::Result<void> run_step(Storage& storage, int step) {
  switch (step) {
    case 1:
      return schema_batch(storage, schema_sql::kRelayReservations);
    case 2:
      return add_column(storage, "chats", "last_opened_at", "TEXT");
    case 3:
      return add_column(storage, "messages", "read_at", "TEXT");
    case 4:
      HALVO_TRY(schema_batch(storage, schema_sql::kContactPeerRoutes));
      return copy_invite_routes(storage);
    case 5:
      return schema_batch(storage, schema_sql::kAccessBundleImports);
    case 6:
      return add_column(storage, "chats", "pinned_at", "TEXT");
    case 7:
      return add_column(storage, "identities", "avatar_jpeg_encrypted", "TEXT");
    case 8: {
      HALVO_TRY(add_column(storage, "identities", "avatar_content_version",
                           "INTEGER NOT NULL DEFAULT 0"));
      HALVO_TRY(schema_batch(storage,
                             "UPDATE identities SET avatar_content_version = 1 "
                             "WHERE avatar_jpeg_encrypted IS NOT NULL AND "
                             "avatar_content_version < 1"));
      // Each column is probed on its own, so that a run interrupted between two of them still
      // completes the set on the next open.
      static constexpr ColumnStep kPeerAvatar[] = {
          {"contacts", "peer_avatar_jpeg_encrypted", "TEXT"},
          {"contacts", "peer_avatar_content_version", "INTEGER"},
          {"contacts", "peer_avatar_sha256", "TEXT"},
          {"contacts", "peer_avatar_updated_at", "TEXT"},
      };
      return add_columns(storage, kPeerAvatar);
    }
    case 9:
      return schema_batch(storage, schema_sql::kCallLog);
    case 10: {
      static constexpr ColumnStep kQuotes[] = {
          {"messages", "quoted_message_id", "TEXT"},
          {"messages", "quoted_excerpt_encrypted", "TEXT"},
          {"messages", "quoted_author_public_key", "TEXT"},
      };
      return add_columns(storage, kQuotes);
    }
    case 11: {
      static constexpr ColumnStep kEdits[] = {
          {"messages", "edited_at", "TEXT"},
          {"messages", "deleted_at", "TEXT"},
      };
      return add_columns(storage, kEdits);
    }
    case 12: {
      static constexpr ColumnStep kSigned[] = {
          {"contact_peer_routes", "signed_at", "TEXT"},
          {"contact_peer_routes", "expires_at", "TEXT"},
          {"contact_peer_routes", "received_at", "TEXT"},
      };
      HALVO_TRY(add_columns(storage, kSigned));
      return schema_batch(storage, schema_sql::kContactRoutesExpiresIdx);
    }
    case 13:
      return schema_batch(storage, schema_sql::kAttachments);
    case 14:
      return schema_batch(storage, schema_sql::kMessagesChatCreatedIdx);
    case 15:
      return add_column(storage, "identities", "profile_extensions_encrypted", "TEXT");
    case 16: {
      static constexpr ColumnStep kProfile[] = {
          {"identities", "profile_extensions_content_version", "INTEGER NOT NULL DEFAULT 0"},
          {"contacts", "peer_profile_extensions_encrypted", "TEXT"},
          {"contacts", "peer_profile_content_version", "INTEGER"},
          {"contacts", "peer_profile_sha256", "TEXT"},
          {"contacts", "peer_profile_updated_at", "TEXT"},
      };
      return add_columns(storage, kProfile);
    }
    case 17:
      return add_column(storage, "message_attachments", "chunks_acked",
                        "INTEGER NOT NULL DEFAULT 0");
    case 18:
      HALVO_TRY(schema_batch(storage, schema_sql::kPresenceLeases));
      return add_column(storage, "outbox", "active_delivery_path", "TEXT");
    case 19:
      return schema_batch(storage, schema_sql::kDevices);
    case 20:
      return schema_batch(storage, schema_sql::kSyncJournal);
    case 21: {
      static constexpr ColumnStep kLabels[] = {
          {"local_device", "label", "TEXT"},
          {"account_devices", "label", "TEXT"},
          {"account_devices", "app_version", "TEXT"},
      };
      return add_columns(storage, kLabels);
    }
    case 22: {
      static constexpr ColumnStep kControl[] = {
          {"message_attachments", "receiver_decision", "TEXT NOT NULL DEFAULT 'accepted'"},
          {"message_attachments", "sender_paused", "INTEGER NOT NULL DEFAULT 0"},
          {"message_attachments", "receiver_paused", "INTEGER NOT NULL DEFAULT 0"},
          {"message_attachments", "control_seq_local", "INTEGER NOT NULL DEFAULT 0"},
          {"message_attachments", "control_seq_remote", "INTEGER NOT NULL DEFAULT 0"},
          {"message_attachments", "terminal_reason", "TEXT"},
      };
      return add_columns(storage, kControl);
    }
    case 23:
      return add_column(storage, "contacts", "attachment_denied_kinds", "TEXT");
    case 24:
      return add_column(storage, "message_attachments", "peer_transfer_control", "INTEGER");
    case 25:
      return schema_batch(storage, schema_sql::kProxies);
    case 26:
      HALVO_TRY(add_column(storage, "messages", "display_at", "TEXT"));
      HALVO_TRY(schema_batch(storage,
                             "UPDATE messages SET display_at = CASE WHEN direction = 'inbound' "
                             "THEN COALESCE(received_at, created_at) ELSE created_at END "
                             "WHERE display_at IS NULL"));
      return schema_batch(storage, schema_sql::kMessagesDisplayAtIdx);
    default:
      return {};
  }
}

// A signed decimal 64-bit integer: optional sign, then digits only.
std::optional<std::int64_t> parse_version(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
      return std::nullopt;
    }
  }
  if (text.empty() || text == "-") {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

core::Result<void> run_base_schema(Storage& storage) {
  return schema_batch(storage, schema_sql::kBaseSchema);
}

core::Result<void> run_migration_step(Storage& storage, int step) {
  return run_step(storage, step);
}

MigrationStart migration_start(const std::optional<std::string>& stored_version) {
  const auto version = stored_version ? parse_version(*stored_version) : std::nullopt;
  if (!version || *version <= 1) {
    return {1, kCurrentSchemaVersion};
  }
  if (*version >= kCurrentSchemaVersion) {
    return {kLastMigrationStep + 1, *version};
  }
  return {static_cast<int>(*version), kCurrentSchemaVersion};
}

core::Result<bool> column_exists(Storage& storage, std::string_view table,
                                 std::string_view column) {
  HALVO_TRY_ASSIGN(auto info, storage.prepare(fmt::format("PRAGMA table_info({})", table)));
  for (;;) {
    HALVO_TRY_ASSIGN(auto row, info.step());
    if (!row) {
      return false;
    }
    HALVO_TRY_ASSIGN(auto name, info.column_text(1));
    if (name == column) {
      return true;
    }
  }
}

core::Result<void> stamp_schema_versions(Storage& storage, std::int64_t version) {
  const std::string now = detail::now_text();
  const std::string version_text = fmt::format("{}", version);
  const std::pair<std::string_view, std::string_view> stamps[] = {
      {"app_version", kAppVersion},
      {"database_schema_version", version_text},
      {"protocol_version", kProtocolVersion},
      {"backup_format_version", kBackupFormatVersion},
      {"crypto_suite_version", kCryptoSuiteVersion},
      {"last_started_at", now},
  };
  for (const auto& [key, value] : stamps) {
    HALVO_TRY(storage.execute(
        "INSERT INTO app_meta (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        {key, value, now}));
  }
  HALVO_TRY(
      storage.execute("INSERT INTO app_meta (key, value, updated_at) VALUES ('created_at', ?1, ?1) "
                      "ON CONFLICT(key) DO NOTHING",
                      {now}));
  return {};
}

core::Result<void> prune_expired_signed_routes(Storage& storage) {
  HALVO_TRY(
      storage.execute("DELETE FROM contact_peer_routes WHERE source = 'signed_presence' "
                      "AND expires_at IS NOT NULL AND expires_at <= ?1",
                      {detail::now_text()}));
  return {};
}

core::Result<void> prune_expired_presence_leases(Storage& storage) {
  HALVO_TRY(storage.execute("DELETE FROM contact_presence_leases WHERE expires_at <= ?1",
                            {detail::now_text()}));
  return {};
}

core::Result<std::int64_t> Storage::dedupe_contact_routes(const RouteNormalizer& given) {
  const RouteNormalizer normalizer = given ? given : RouteNormalizer(normalize_route_multiaddr);
  struct RouteKey {
    std::string id;
    std::string peer_id;
    std::string multiaddr;
  };
  HALVO_TRY_ASSIGN(
      auto routes,
      detail::query_rows(*this, "SELECT id, peer_id, multiaddr FROM contact_peer_routes", {},
                         [](const Statement& row) -> core::Result<RouteKey> {
                           HALVO_TRY_ASSIGN(auto id, row.column_text(0));
                           HALVO_TRY_ASSIGN(auto peer, row.column_text(1));
                           HALVO_TRY_ASSIGN(auto addr, row.column_text(2));
                           return RouteKey{std::move(id), std::move(peer), std::move(addr)};
                         }));
  std::int64_t deleted = 0;
  for (const auto& route : routes) {
    if (normalizer(route.multiaddr, route.peer_id)) {
      continue;
    }
    HALVO_TRY_ASSIGN(auto changed,
                     execute("DELETE FROM contact_peer_routes WHERE id = ?1", {route.id}));
    deleted += changed;
  }
  return deleted;
}

core::Result<void> upsert_embedded_seed_nodes(Storage& storage) {
  const std::string now = detail::now_text();
  HALVO_TRY(
      storage.execute("DELETE FROM bootstrap_nodes WHERE id = ?1 AND source = 'embedded_seed' "
                      "AND trust_level = 'official_seed' AND blocked_at IS NULL",
                      {kRetiredSeedId}));
  for (const auto& seed : embedded_seed_nodes()) {
    std::string why;
    auto list = parse_text_list(seed.multiaddrs_json, &why);
    if (!list) {
      return core::fail(core::AppError::internal(std::move(why)));
    }
    const std::string descriptor = seed_descriptor_json(seed, *list);
    HALVO_TRY(storage.execute(
        "INSERT INTO bootstrap_nodes (id, peer_id, node_name, multiaddrs_json, trust_level, "
        "source, descriptor_json, created_at, updated_at) "
        "SELECT ?1, ?2, ?3, ?4, 'official_seed', 'embedded_seed', ?5, ?6, ?6 "
        "WHERE NOT EXISTS (SELECT 1 FROM bootstrap_nodes WHERE peer_id = ?2)",
        {seed.id, seed.peer_id, seed.node_name, seed.multiaddrs_json, descriptor, now}));
    // NULL <> x is NULL, so a NULL node name alone does not count as a difference.
    HALVO_TRY(storage.execute(
        "UPDATE bootstrap_nodes SET node_name = ?2, multiaddrs_json = ?3, descriptor_json = ?4, "
        "updated_at = ?5 WHERE peer_id = ?1 AND trust_level = 'official_seed' "
        "AND source = 'embedded_seed' AND blocked_at IS NULL "
        "AND (node_name <> ?2 OR multiaddrs_json <> ?3 OR descriptor_json IS NULL "
        "OR descriptor_json <> ?4)",
        {seed.peer_id, seed.node_name, seed.multiaddrs_json, descriptor, now}));
  }
  return {};
}

core::Result<void> run_migrations(Storage& storage, const RouteNormalizer& route_normalizer) {
  HALVO_TRY(schema_batch(storage, schema_sql::kBaseSchema));

  std::optional<std::string> stored;
  {
    HALVO_TRY_ASSIGN(
        auto select,
        storage.prepare("SELECT value FROM app_meta WHERE key = 'database_schema_version'"));
    HALVO_TRY_ASSIGN(auto row, select.step());
    if (row) {
      HALVO_TRY_ASSIGN(auto value, select.column_text(0));
      stored = std::move(value);
    }
  }

  const MigrationStart start = migration_start(stored);
  for (int step = start.first_step; step <= kLastMigrationStep; ++step) {
    HALVO_TRY(run_step(storage, step));
  }
  // Our own indexes and maintained counts, whatever the stored version (see store_additions.h).
  HALVO_TRY(apply_store_additions(storage));
  HALVO_TRY(stamp_schema_versions(storage, start.stamp_version));

  HALVO_TRY(prune_expired_signed_routes(storage));
  HALVO_TRY(prune_expired_presence_leases(storage));
  HALVO_TRY(storage.dedupe_contact_routes(route_normalizer));
  return upsert_embedded_seed_nodes(storage);
}

}  // namespace halvo::storage
