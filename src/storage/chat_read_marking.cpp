#include "storage/chat_read_marking.h"

#include "core/log.h"
#include "core/time.h"
#include "storage/connect_policy.h"
#include "storage/contact_lookup.h"
#include "storage/detail/query.h"
#include "storage/route_ranking.h"
#include "storage/sync_journal.h"
#include "storage/sync_journal_atomic.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::chat_read_marking"};

}  // namespace

core::Result<std::optional<ReadReceiptTarget>> mark_chat_read(Storage& storage,
                                                              core::ByteView storage_key,
                                                              std::string_view chat_id,
                                                              std::string_view own_public_key,
                                                              const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto type, detail::query_first_text(
                                  storage, "SELECT chat_type FROM chats WHERE id = ?1", {chat_id}));
  if (!type || *type != "direct") {
    return std::nullopt;
  }
  const std::string now = core::format_rfc3339(clock.wall_now());
  ReadReceiptTarget target;
  {
    HALVO_TRY_ASSIGN(auto unit, AtomicWrite::begin(storage, "mark_chat_read"));
    HALVO_TRY_ASSIGN(auto ids,
                     detail::query_rows(storage,
                                        "SELECT message_id FROM messages WHERE chat_id = ?1 AND "
                                        "direction = 'inbound' AND read_at IS NULL",
                                        {chat_id}, detail::text_at_0));
    if (ids.empty()) {
      return std::nullopt;
    }
    HALVO_TRY(storage.execute(
        "UPDATE messages SET read_at = ?1 WHERE chat_id = ?2 AND direction = 'inbound' AND "
        "read_at IS NULL",
        {now, chat_id}));
    HALVO_TRY(unit.commit());
    target.message_ids = std::move(ids);
  }

  HALVO_TRY_ASSIGN(auto peer_key, direct_chat_peer_public_key(storage, chat_id));
  if (peer_key) {
    HALVO_TRY_ASSIGN(
        auto last_read,
        detail::query_first_text(
            storage,
            "SELECT MAX(created_at) FROM messages WHERE chat_id = ?1 AND direction = 'inbound' AND "
            "read_at IS NOT NULL",
            {chat_id}));
    if (last_read) {
      auto recorded = record_read_state(storage, storage_key, *peer_key, *last_read, clock);
      if (!recorded) {
        log_warn(kLog, "sync journal read-state append failed",
                 {{"err", recorded.error().message()}, {"chat_id", chat_id}});
      }
    }
  }

  using PeerRow = std::pair<std::string, std::string>;  // peer_id, known_multiaddrs
  HALVO_TRY_ASSIGN(
      auto peer,
      detail::query_optional_row(
          storage,
          "SELECT contacts.peer_id, contacts.known_multiaddrs FROM chat_members JOIN contacts ON "
          "contacts.id = chat_members.contact_id WHERE chat_members.chat_id = ?1 AND "
          "chat_members.public_key != ?2 LIMIT 1",
          {chat_id, own_public_key}, [](const Statement& row) -> core::Result<PeerRow> {
            HALVO_TRY_ASSIGN(auto peer_id, row.column_text(0));
            HALVO_TRY_ASSIGN(auto known, row.column_text(1));
            return PeerRow{std::move(peer_id), std::move(known)};
          }));
  if (!peer) {
    return std::nullopt;
  }
  auto& [peer_id, known] = *peer;
  const std::vector<std::string> extras = known_multiaddrs_list(known);
  HALVO_TRY_ASSIGN(auto policy, get_connect_policy(storage));
  HALVO_TRY_ASSIGN(auto addrs, dial_addrs_for_peer(storage, peer_id, extras,
                                                   connect_policy_lan_only(policy), clock));
  target.peer_id = std::move(peer_id);
  target.dial_addrs = std::move(addrs);
  return target;
}

}  // namespace halvo::storage
