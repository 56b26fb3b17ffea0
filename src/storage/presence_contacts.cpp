/*
 * Answers two questions about stored contacts: which peer id and trust status belong to an account
 * key, and whether a peer id belongs to a verified contact. Both run a single SELECT and keep no
 * state.
 */
#include "storage/presence_contacts.h"

#include "storage/detail/query.h"

namespace halvo::storage {

core::Result<std::optional<ContactTrust>> contact_trust_by_public_key(Storage& storage,
                                                                      std::string_view public_key) {
  // The trust status is returned, not filtered on, so a blocked contact is found too and the
  // caller has to look at trust_status.
  HALVO_TRY_ASSIGN(
      auto rows,
      detail::query_rows(storage,
                         "SELECT peer_id, trust_status FROM contacts WHERE public_key = ?1 "
                         "ORDER BY rowid LIMIT 1",
                         {public_key}, [](const Statement& s) -> core::Result<ContactTrust> {
                           HALVO_TRY_ASSIGN(auto peer, s.column_text(0));
                           HALVO_TRY_ASSIGN(auto trust, s.column_text(1));
                           return ContactTrust{std::move(peer), std::move(trust)};
                         }));
  if (rows.empty())
    return std::optional<ContactTrust>();
  return std::optional<ContactTrust>(std::move(rows.front()));
}

// An unknown peer id and a contact with another trust status both give false, because the status
// is part of the WHERE clause.
core::Result<bool> is_verified_contact(Storage& storage, std::string_view peer_id) {
  HALVO_TRY_ASSIGN(
      auto row,
      detail::query_optional_row(
          storage, "SELECT 1 FROM contacts WHERE peer_id = ?1 AND trust_status = 'verified'",
          {peer_id}, [](const Statement&) -> core::Result<bool> { return true; }));
  return row.has_value();
}

}  // namespace halvo::storage
