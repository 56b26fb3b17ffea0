// The SQL of the profile database: the base schema and the statements of each migration step.
// Every CREATE is IF NOT EXISTS, so each text is safe to run again.
#pragma once

#include <array>
#include <string_view>

namespace halvo::storage {

// The 24 tables of the current schema, in creation order.
inline constexpr std::array<std::string_view, 24> kSchemaTables = {
    "app_meta",
    "identities",
    "contacts",
    "chats",
    "chat_members",
    "messages",
    "outbox",
    "delivery_receipts",
    "backup_meta",
    "bootstrap_nodes",
    "bootstrap_catalog_sources",
    "relay_reservations",
    "contact_peer_routes",
    "access_bundle_imports",
    "call_log",
    "message_attachments",
    "attachment_chunks",
    "contact_presence_leases",
    "local_device",
    "account_devices",
    "chat_device_affinity",
    "outbox_device_attempts",
    "sync_journal",
    "proxies",
};

[[nodiscard]] bool is_schema_table(std::string_view name) noexcept;

namespace schema_sql {

// The eleven base tables in their creating shapes and the eleven base indexes.
extern const std::string_view kBaseSchema;

extern const std::string_view kRelayReservations;        // step 1
extern const std::string_view kContactPeerRoutes;        // step 4
extern const std::string_view kAccessBundleImports;      // step 5
extern const std::string_view kCallLog;                  // step 9
extern const std::string_view kContactRoutesExpiresIdx;  // step 12
extern const std::string_view kAttachments;              // step 13
extern const std::string_view kMessagesChatCreatedIdx;   // step 14
extern const std::string_view kPresenceLeases;           // step 18
extern const std::string_view kDevices;                  // step 19
extern const std::string_view kSyncJournal;              // step 20
extern const std::string_view kProxies;                  // step 25
extern const std::string_view kMessagesDisplayAtIdx;     // step 26

}  // namespace schema_sql
}  // namespace halvo::storage
