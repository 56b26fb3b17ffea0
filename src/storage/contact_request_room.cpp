#include "storage/contact_request_room.h"

#include "core/time.h"
#include "storage/chats_internal.h"
#include "storage/contacts.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

// The pending request that gives way: unanswered (no outbound message in any of its direct
// chats), and either created before the expiry cut-off or holding exactly one message; expired
// ones first, then the oldest. ?1 is the cut-off. A request without any message (its history
// cleared) is not one that only ever sent one message, and stays.
constexpr std::string_view kGivesWay =
    "SELECT contacts.id, "
    "(SELECT COUNT(*) FROM chat_members JOIN messages ON messages.chat_id = chat_members.chat_id "
    " WHERE chat_members.contact_id = contacts.id) AS sent "
    "FROM contacts WHERE contacts.trust_status = 'pending' "
    "AND NOT EXISTS (SELECT 1 FROM chat_members JOIN messages "
    " ON messages.chat_id = chat_members.chat_id "
    " WHERE chat_members.contact_id = contacts.id AND messages.direction = 'outbound') "
    "AND (contacts.created_at < ?1 OR sent = 1) "
    "ORDER BY contacts.created_at >= ?1, contacts.created_at ASC, contacts.id ASC LIMIT 1";

}  // namespace

core::Result<std::optional<EvictedContactRequest>> evict_stale_contact_request(
    Storage& storage, const core::Clock& clock) {
  const std::string cutoff = core::format_rfc3339(clock.wall_now() - kContactRequestLifetime);
  HALVO_TRY_ASSIGN(auto contact_id, detail::query_first_text(storage, kGivesWay, {cutoff}));
  if (!contact_id) {
    return std::optional<EvictedContactRequest>();
  }
  EvictedContactRequest evicted{std::move(*contact_id), {}};
  HALVO_TRY_ASSIGN(auto chat_ids, direct_chat_id_for_contact_id(storage, evicted.contact_id));
  for (const auto& chat_id : chat_ids) {
    HALVO_TRY_ASSIGN(auto paths, detail::chat_attachment_paths(storage, chat_id));
    evicted.attachment_paths.insert(evicted.attachment_paths.end(), paths.begin(), paths.end());
    HALVO_TRY(detail::delete_chat_completely(storage, chat_id));
  }
  HALVO_TRY(storage.execute("DELETE FROM contacts WHERE id = ?1 AND trust_status = 'pending'",
                            {evicted.contact_id}));
  return std::optional<EvictedContactRequest>(std::move(evicted));
}

}  // namespace halvo::storage
