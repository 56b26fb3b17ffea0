/*
 * Reads and writes the contacts table, keeping names, avatars and profile cards encrypted under
 * the caller's storage key. Listing runs one fixed query and decrypts row by row, and adding from
 * an invite reads its result back through that same listing. Changes that touch several tables run
 * in one transaction, and attachment files are removed only after its commit. Single-row changes
 * put their condition in the SQL and tell from the changed-row count whether a contact matched.
 * Trust is stored as text, and the words in the SQL must match those made by trust_status_text.
 */
#include "storage/contacts.h"

#include <fmt/format.h>

#include "codec/codec.h"
#include "core/base64.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/signature.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_layout.h"
#include "storage/chats_internal.h"
#include "storage/contact_routes.h"
#include "storage/detail/query.h"
#include "storage/identity.h"
#include "storage/invites.h"
#include "storage/text_bounds.h"

namespace halvo::storage {
namespace {

// The largest value a signed 64-bit SQLite integer holds. store_peer_avatar clamps the unsigned
// version to it before the cast.
constexpr std::int64_t kMaxStoredVersion = 9223372036854775807;

// Supplies created_at and updated_at. The list is sorted on this text, so all writers have to use
// the same format for the order to follow time.
std::string now_text(const core::Clock& clock) {
  return core::format_rfc3339(clock.wall_now());
}

std::string string_list_json(std::span<const std::string> list) {
  return codec::to_json(std::vector<std::string>(list.begin(), list.end()));
}

// Text that does not parse as a list of strings gives an empty list instead of an error, so a
// damaged route column costs a contact its addresses but does not fail the listing.
std::vector<std::string> read_string_list(std::string_view json) {
  auto list = codec::from_json<std::vector<std::string>>(json);
  return list ? std::move(*list) : std::vector<std::string>();
}

// Undoes the joined form in which store_peer_avatar saves the image: two parts around a colon,
// decrypted together and then encoded as base64 for the view. The split is at the first colon, so
// "ab:cd" gives "ab" and "cd", and any later colon stays in the second part. A field without a
// colon fails like one that cannot be decrypted.
core::Result<std::string> decrypt_joined_bytes_base64(core::ByteView key, std::string_view field) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  HALVO_TRY_ASSIGN(auto bytes, crypto::decrypt_field_parts(key, field.substr(0, colon),
                                                           field.substr(colon + 1)));
  return core::base64_encode(bytes);
}

// decode_contact reads these columns by position, 0 for id up to 12 for the profile extensions. A
// column added or moved here needs the same change there.
constexpr std::string_view kSelectContacts =
    "SELECT id, display_name_encrypted, peer_id, public_key, fingerprint, known_multiaddrs, "
    "trust_status, created_at, updated_at, last_seen_at, peer_avatar_jpeg_encrypted, "
    "peer_avatar_content_version, peer_profile_extensions_encrypted FROM contacts "
    "ORDER BY updated_at DESC";

// Turns one kSelectContacts row into a view. All cells are read first, then the encrypted ones are
// decrypted; a failure in either step returns at once and no partly filled view gets out.
core::Result<ContactView> decode_contact(const Statement& row, core::ByteView key,
                                         const std::optional<std::string>& own_key) {
  ContactView view;
  HALVO_TRY_ASSIGN(auto id, row.column_text(0));
  HALVO_TRY_ASSIGN(auto name_encrypted, row.column_text(1));
  HALVO_TRY_ASSIGN(auto peer_id, row.column_text(2));
  HALVO_TRY_ASSIGN(auto public_key, row.column_text(3));
  HALVO_TRY_ASSIGN(auto fingerprint, row.column_text(4));
  HALVO_TRY_ASSIGN(auto multiaddrs, row.column_text(5));
  HALVO_TRY_ASSIGN(auto trust, row.column_text(6));
  HALVO_TRY_ASSIGN(auto created_at, row.column_text(7));
  HALVO_TRY_ASSIGN(auto updated_at, row.column_text(8));
  HALVO_TRY_ASSIGN(auto last_seen_at, row.column_optional_text(9));
  HALVO_TRY_ASSIGN(auto avatar, row.column_optional_text(10));
  HALVO_TRY_ASSIGN(auto avatar_version, row.column_optional_int(11));
  HALVO_TRY_ASSIGN(auto extensions, row.column_optional_text(12));
  if (avatar) {
    HALVO_TRY_ASSIGN(auto avatar_b64, decrypt_joined_bytes_base64(key, *avatar));
    view.peer_avatar_jpeg_base64 = std::move(avatar_b64);
  }
  // Decryption and parsing are treated differently: a card that does not decrypt fails the row,
  // while one that decrypts to something other than a JSON object, such as "[1]", is dropped and
  // the contact is still listed.
  if (extensions) {
    HALVO_TRY_ASSIGN(auto card, crypto::decrypt_field(key, *extensions));
    const auto value = codec::parse_json_value(card);
    if (value && value->is_map()) {
      view.peer_profile_extensions_json = std::move(card);
    }
  }
  HALVO_TRY_ASSIGN(auto display_name, crypto::decrypt_field(key, name_encrypted));
  view.local_id = std::move(id);
  view.display_name = std::move(display_name);
  // With no identity key stored, own_key is empty and no contact is marked as self.
  view.is_self = own_key && *own_key == public_key;
  view.peer_id = std::move(peer_id);
  view.public_key = std::move(public_key);
  view.fingerprint = std::move(fingerprint);
  view.known_multiaddrs = read_string_list(multiaddrs);
  view.trust_status = std::move(trust);
  view.created_at = std::move(created_at);
  view.updated_at = std::move(updated_at);
  view.last_seen_at = std::move(last_seen_at);
  // A NULL version stays absent in the view. A negative one is raised to 0 before the cast,
  // because -1 would otherwise turn into the largest unsigned value.
  if (avatar_version) {
    view.peer_avatar_content_version =
        static_cast<std::uint64_t>(std::max<std::int64_t>(*avatar_version, 0));
  }
  return view;
}

// Finds the contact by building the whole list, so the result has exactly the form the list shows.
// The cost grows with the number of contacts, and a row that cannot be decrypted fails the lookup
// even when it belongs to another contact.
core::Result<ContactView> contact_view_by_id(Storage& storage, core::ByteView key,
                                             std::string_view id) {
  HALVO_TRY_ASSIGN(auto contacts, select_contacts(storage, key));
  for (auto& contact : contacts) {
    if (contact.local_id == id) {
      return std::move(contact);
    }
  }
  return core::fail(core::AppErrorKind::ContactNotFound);
}

// Deletes the contact's direct chats with everything that hangs off them; returns their
// attachment file paths for removal after the commit.
core::Result<std::vector<std::string>> delete_direct_chats(Storage& storage,
                                                           std::string_view contact_id) {
  // Several chats may come back. None is no error: the loop does not run and the caller gets an
  // empty path list.
  HALVO_TRY_ASSIGN(auto chat_ids, direct_chat_id_for_contact_id(storage, contact_id));
  std::vector<std::string> paths;
  for (const auto& chat_id : chat_ids) {
    // The paths have to be read before the chat is deleted, because its attachment rows go with it
    // and nothing would then tell which files to remove.
    HALVO_TRY_ASSIGN(auto chat_paths, detail::chat_attachment_paths(storage, chat_id));
    paths.insert(paths.end(), chat_paths.begin(), chat_paths.end());
    HALVO_TRY(detail::delete_chat_completely(storage, chat_id));
  }
  return paths;
}

}  // namespace

// These words are what the trust_status column holds. Several queries in this file spell them out
// as literals, so changing a word here means changing those queries and the stored rows too.
std::string_view trust_status_text(TrustStatus status) noexcept {
  switch (status) {
    case TrustStatus::Pending:
      return "pending";
    case TrustStatus::Unverified:
      return "unverified";
    case TrustStatus::Verified:
      return "verified";
    case TrustStatus::Blocked:
      return "blocked";
  }
  // Reached only by a value outside the enumerators, for example from a cast integer. It never
  // yields "verified".
  return "unverified";
}

// Compares against trust_status_text instead of keeping a second table of words, so the two
// directions cannot drift apart. A new enumerator must be added to this list or its text will not
// parse.
std::optional<TrustStatus> parse_trust_status(std::string_view text) noexcept {
  for (const auto status : {TrustStatus::Pending, TrustStatus::Unverified, TrustStatus::Verified,
                            TrustStatus::Blocked}) {
    if (trust_status_text(status) == text) {
      return status;
    }
  }
  return std::nullopt;
}

// The own key is read once before the query and shared by all rows for the is_self mark.
core::Result<std::vector<ContactView>> select_contacts(Storage& storage,
                                                       core::ByteView storage_key) {
  HALVO_TRY_ASSIGN(auto own_key, identity_public_key(storage));
  return detail::query_rows(storage, kSelectContacts, {}, [&](const Statement& row) {
    return decode_contact(row, storage_key, own_key);
  });
}

core::Result<ContactView> add_contact_from_invite(Storage& storage, core::ByteView storage_key,
                                                  std::string_view invite,
                                                  std::string_view display_name,
                                                  std::string_view source,
                                                  const core::Clock& clock) {
  // Only this exact source text counts as a scan; any other, the empty one included, takes the
  // path that grants no verification.
  const bool scanned = source == kInviteSourceQrScan;
  // Parsing and encryption come before the transaction, so a bad invite fails without touching the
  // database and the write lock is not held during that work.
  HALVO_TRY_ASSIGN(auto card, parse_invite_string(invite));
  HALVO_TRY_ASSIGN(auto name_encrypted, crypto::encrypt_field(storage_key, display_name));
  const auto now = now_text(clock);
  const auto routes_json = string_list_json(card.multiaddrs);

  // An immediate transaction takes SQLite's write lock at the start. No other connection can then
  // insert the same contact between the lookup below and the insert or update that depends on it.
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  struct Found {
    std::string id, public_key, fingerprint, trust;
  };
  // Any one of the three identifiers is enough to match, so a found row may still differ from the
  // card in the other two. The check on the found row sorts that out.
  HALVO_TRY_ASSIGN(
      auto found,
      detail::query_rows(
          storage,
          "SELECT id, public_key, fingerprint, trust_status FROM contacts "
          "WHERE peer_id = ?1 OR fingerprint = ?2 OR public_key = ?3",
          {card.peer_id, card.fingerprint, card.public_key_base64},
          [](const Statement& row) -> core::Result<Found> {
            HALVO_TRY_ASSIGN(auto id, row.column_text(0));
            HALVO_TRY_ASSIGN(auto key, row.column_text(1));
            HALVO_TRY_ASSIGN(auto fingerprint, row.column_text(2));
            HALVO_TRY_ASSIGN(auto trust, row.column_text(3));
            return Found{std::move(id), std::move(key), std::move(fingerprint), std::move(trust)};
          }));
  std::string id;
  // Cleared only when a legacy invite meets an existing contact. A legacy invite for a new contact
  // still stores its routes, as there are none to protect.
  bool routes_from_card = true;
  if (found.empty()) {
    id = core::new_uuid_v4();
    HALVO_TRY(storage.execute(
        "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
        {id, name_encrypted, card.peer_id, card.public_key_base64, card.fingerprint, routes_json,
         trust_status_text(scanned ? TrustStatus::Verified : TrustStatus::Unverified), now}));
  } else {
    const auto& row = found.front();
    // The key and fingerprint must agree, but the peer id may differ. A row with the card's peer
    // id and another key is refused, so an invite cannot swap the key of a known contact. A row
    // with the same key and fingerprint but another peer id passes, and a signed card then moves
    // it to the new peer id.
    if (row.public_key != card.public_key_base64 || row.fingerprint != card.fingerprint) {
      return core::fail(core::AppErrorKind::ContactAlreadyExists);
    }
    id = row.id;
    const bool blocked = row.trust == trust_status_text(TrustStatus::Blocked);
    // Scanning raises "pending" or "unverified" to "verified" but leaves "blocked" alone, so a
    // blocked contact is not released by scanning its code again. Without a scan the stored status
    // is written back unchanged: "pending" stays "pending" and "verified" is not lowered.
    const std::string trust =
        scanned && !blocked ? std::string(trust_status_text(TrustStatus::Verified)) : row.trust;
    if (card.legacy) {
      // An unsigned invite proves nothing about where the contact lives now: it may only
      // refresh the name and trust, never move the contact to another peer or other routes.
      routes_from_card = false;
      HALVO_TRY(storage.execute(
          "UPDATE contacts SET display_name_encrypted = ?1, updated_at = ?2, trust_status = ?3 "
          "WHERE id = ?4",
          {name_encrypted, now, trust, id}));
    } else {
      HALVO_TRY(storage.execute(
          "UPDATE contacts SET display_name_encrypted = ?1, peer_id = ?2, known_multiaddrs = ?3, "
          "updated_at = ?4, trust_status = ?5 WHERE id = ?6",
          {name_encrypted, card.peer_id, routes_json, now, trust, id}));
    }
  }
  // Runs inside the transaction, so the contact row and its invite routes are committed together
  // or not at all.
  if (routes_from_card) {
    HALVO_TRY(replace_invite_routes(storage, card.peer_id, card.multiaddrs, clock));
  }
  HALVO_TRY(tx.commit());
  // The same id variable was set by both branches, so new and refreshed contacts are read back
  // alike, with the values as stored.
  return contact_view_by_id(storage, storage_key, id);
}

// Inserts without looking for an existing contact and without counting pending requests; both are
// left to the caller.
core::Result<std::string> insert_pending_contact(
    Storage& storage, core::ByteView storage_key, std::string_view display_name,
    std::string_view peer_id, std::string_view public_key, std::string_view /*fingerprint*/,
    std::span<const std::string> multiaddrs, const core::Clock& clock) {
  // The key text is stored as given, while the fingerprint is computed from the decoded bytes. The
  // size check therefore comes first, so that no fingerprint is made from something that is not an
  // Ed25519 public key.
  const auto key = core::base64_decode(public_key);
  if (!key || key->size() != crypto::kEd25519PublicKeySize) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  const auto fingerprint = crypto::public_key_fingerprint(*key);
  auto id = core::new_uuid_v4();
  const auto now = now_text(clock);
  HALVO_TRY_ASSIGN(auto name_encrypted, crypto::encrypt_field(storage_key, display_name));
  // Parameter 7 is used twice, so created_at and updated_at start out equal.
  HALVO_TRY(storage.execute(
      "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
      "known_multiaddrs, trust_status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?7)",
      {id, name_encrypted, peer_id, public_key, fingerprint, string_list_json(multiaddrs), now}));
  return id;
}

core::Result<std::int64_t> count_pending_contact_requests(Storage& storage) {
  return detail::query_count(storage,
                             "SELECT COUNT(*) FROM contacts WHERE trust_status = 'pending'", {});
}

core::Result<void> promote_contact_request(Storage& storage, std::string_view contact_id,
                                           const core::Clock& clock) {
  // The status test is part of the update, so checking and changing are one step. A second call
  // for the same contact changes 0 rows and reports ContactNotFound, and a verified or blocked
  // contact is never set to "unverified" by this path.
  HALVO_TRY_ASSIGN(auto changed,
                   storage.execute("UPDATE contacts SET trust_status = 'unverified', "
                                   "updated_at = ?1 WHERE id = ?2 AND trust_status = 'pending'",
                                   {now_text(clock), contact_id}));
  if (changed == 0) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  return {};
}

core::Result<void> delete_contact_request(Storage& storage,
                                          const std::filesystem::path& profile_dir,
                                          std::string_view contact_id) {
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  // This check must precede the chat deletion, because delete_direct_chats does not look at trust.
  // Without it, the id of an accepted contact would lose its chats here even though the final
  // DELETE would spare its row.
  HALVO_TRY_ASSIGN(auto pending, detail::query_has_row(storage,
                                                       "SELECT 1 FROM contacts WHERE id = ?1 AND "
                                                       "trust_status = 'pending'",
                                                       {contact_id}));
  if (!pending) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  HALVO_TRY_ASSIGN(auto paths, delete_direct_chats(storage, contact_id));
  HALVO_TRY(storage.execute("DELETE FROM contacts WHERE id = ?1 AND trust_status = 'pending'",
                            {contact_id}));
  HALVO_TRY(tx.commit());
  // Files cannot be rolled back, so they go only after the commit. If the commit fails, the
  // attachment rows that remain still have their files.
  remove_attachment_files(profile_dir, paths);
  return {};
}

// Writes the status whatever the current one is, so keeping to the permitted transitions is up to
// the caller. Setting the status a contact already has still counts as a change and renews
// updated_at.
core::Result<void> set_contact_trust(Storage& storage, std::string_view contact_id,
                                     TrustStatus trust, const core::Clock& clock) {
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute("UPDATE contacts SET trust_status = ?1, updated_at = ?2 WHERE id = ?3",
                      {trust_status_text(trust), now_text(clock), contact_id}));
  if (changed == 0) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  return {};
}

// The checks run before encryption, since the stored column no longer shows whether a name is
// blank. A name of spaces only is refused, and " Ann " is stored as "Ann".
core::Result<void> store_contact_name(Storage& storage, core::ByteView storage_key,
                                      std::string_view contact_id, std::string_view name,
                                      const core::Clock& clock) {
  const auto trimmed = core::trim_unicode(name);
  if (trimmed.empty()) {
    return core::fail(core::AppError::internal("contact name is empty"));
  }
  HALVO_TRY(check_display_name_length("contact name", name));
  HALVO_TRY_ASSIGN(auto encrypted, crypto::encrypt_field(storage_key, trimmed));
  HALVO_TRY_ASSIGN(auto changed, storage.execute("UPDATE contacts SET display_name_encrypted = ?1, "
                                                 "updated_at = ?2 WHERE id = ?3",
                                                 {encrypted, now_text(clock), contact_id}));
  if (changed == 0) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  return {};
}

// False means that nothing was written, either because the version is not newer or because no
// verified contact has the key. Neither case is an error.
core::Result<bool> store_peer_avatar(Storage& storage, core::ByteView storage_key,
                                     std::string_view public_key, std::uint64_t content_version,
                                     std::string_view sha256, core::ByteView jpeg,
                                     const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto stored, peer_avatar_version_by_public_key(storage, public_key));
  // With version 5 stored, an offer of 5 or 4 stops here, before the image is encrypted, and 6
  // goes on. A contact without an avatar reads as version 0, so an offer of version 0 is never
  // stored.
  if (stored >= content_version) {
    return false;
  }
  HALVO_TRY_ASSIGN(auto encrypted, crypto::encrypt_bytes_joined(storage_key, jpeg));
  // The clamp comes before the cast because a larger value would become negative, and
  // peer_avatar_version_by_public_key reads negative versions as 0.
  const auto version = static_cast<std::int64_t>(
      std::min<std::uint64_t>(content_version, static_cast<std::uint64_t>(kMaxStoredVersion)));
  const auto now = now_text(clock);
  // The trust condition sits in the update itself, so the status at the moment of writing decides.
  // Image, version and hash change in one statement and cannot get out of step. Renewing
  // updated_at also moves the contact to the front of the list.
  HALVO_TRY_ASSIGN(auto changed,
                   storage.execute("UPDATE contacts SET peer_avatar_jpeg_encrypted = ?1, "
                                   "peer_avatar_content_version = ?2, peer_avatar_sha256 = ?3, "
                                   "peer_avatar_updated_at = ?4, updated_at = ?4 "
                                   "WHERE public_key = ?5 AND trust_status = 'verified'",
                                   {encrypted, version, sha256, now, public_key}));
  return changed > 0;
}

// Unlike delete_contact_request, this accepts a contact of any trust status.
core::Result<void> delete_contact_rows(Storage& storage, const std::filesystem::path& profile_dir,
                                       std::string_view contact_id) {
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY_ASSIGN(auto exists, detail::query_has_row(
                                    storage, "SELECT 1 FROM contacts WHERE id = ?1", {contact_id}));
  if (!exists) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  // Must run before the memberships are detached: the direct chats are found through
  // chat_members.contact_id, and once that is NULL the lookup would find none and leave them
  // behind.
  HALVO_TRY_ASSIGN(auto paths, delete_direct_chats(storage, contact_id));
  // The direct chats are gone by now, so this touches memberships in other chats. Those rows stay,
  // without a link to the contact row that is about to be deleted.
  HALVO_TRY(storage.execute("UPDATE chat_members SET contact_id = NULL WHERE contact_id = ?1",
                            {contact_id}));
  HALVO_TRY(storage.execute("DELETE FROM contacts WHERE id = ?1", {contact_id}));
  HALVO_TRY(tx.commit());
  remove_attachment_files(profile_dir, paths);
  return {};
}

// An unknown key is a successful empty result, distinct from a database failure. The status is the
// stored text; parse_trust_status turns it into the enum.
core::Result<std::optional<std::pair<std::string, std::string>>> query_contact_trust_by_key(
    Storage& storage, std::string_view public_key) {
  using Pair = std::pair<std::string, std::string>;
  return detail::query_optional_row(storage,
                                    "SELECT id, trust_status FROM contacts WHERE public_key = ?1",
                                    {public_key}, [](const Statement& row) -> core::Result<Pair> {
                                      HALVO_TRY_ASSIGN(auto id, row.column_text(0));
                                      HALVO_TRY_ASSIGN(auto trust, row.column_text(1));
                                      return Pair{std::move(id), std::move(trust)};
                                    });
}

namespace {

// Shared first half of the two readers below. On success the statement stands on its first row,
// and the caller must read the columns before resetting it. It does not test trust itself: the
// restriction to verified contacts has to be in the SQL of the prepared statement.
core::Result<bool> step_verified_reader(Statement& statement, std::string_view contact_id) {
  // Checked before anything is bound, so a statement with two parameters fails with "Got 1, needed
  // 2" instead of running with one of them left NULL.
  if (statement.parameter_count() != 1) {
    return core::fail(core::AppError::internal(
        fmt::format("Wrong number of parameters passed to query. Got 1, needed {}",
                    statement.parameter_count())));
  }
  // The statement is reused between calls, and SQLite refuses to bind to one that has been stepped
  // and not reset.
  statement.reset();
  HALVO_TRY(statement.bind(1, contact_id));
  HALVO_TRY_ASSIGN(auto has_row, statement.step());
  if (!has_row) {
    return core::fail(core::AppError::internal(std::string(kNoRowsText)));
  }
  return true;
}

}  // namespace

core::Result<std::string> query_row_verified_contact_peer(Statement& statement,
                                                          std::string_view contact_id) {
  HALVO_TRY(step_verified_reader(statement, contact_id));
  // The column is read before the reset, which ends the current row. The result is returned only
  // afterwards, so the statement is also reset when reading the column failed.
  auto peer = statement.column_text(0);
  statement.reset();
  return peer;
}

core::Result<std::pair<std::string, std::string>> query_row_verified_contact_key(
    Statement& statement, std::string_view contact_id) {
  HALVO_TRY(step_verified_reader(statement, contact_id));
  // Either column read below can return early, so a guard does the reset on every way out. It is
  // created after the step, once there is a row to release.
  const detail::ResetOnExit reset(statement);
  HALVO_TRY_ASSIGN(auto peer, statement.column_text(0));
  HALVO_TRY_ASSIGN(auto key, statement.column_text(1));
  return std::pair{std::move(peer), std::move(key)};
}

core::Result<std::uint64_t> peer_avatar_version_by_public_key(Storage& storage,
                                                              std::string_view public_key) {
  // The result is an optional inside an optional: the outer one tells whether a row was found, the
  // inner one whether its cell was NULL.
  HALVO_TRY_ASSIGN(auto cell, detail::query_optional_row(
                                  storage,
                                  "SELECT peer_avatar_content_version FROM contacts "
                                  "WHERE public_key = ?1 LIMIT 1",
                                  {public_key},
                                  [](const Statement& row) { return row.column_optional_int(0); }));
  // No row and a NULL cell both read as version 0.
  const auto version = cell ? *cell : std::nullopt;
  // A stored 7 gives 7, while 0 and -3 both give 0, so a negative cell cannot become a huge
  // unsigned version that would block later avatars.
  return version && *version > 0 ? static_cast<std::uint64_t>(*version) : std::uint64_t{0};
}

// Despite the singular name it returns all matching chats, which deletion depends on. A contact
// without a direct chat gives an empty list.
core::Result<std::vector<std::string>> direct_chat_id_for_contact_id(Storage& storage,
                                                                     std::string_view contact_id) {
  return detail::query_rows(storage,
                            "SELECT chats.id FROM chats JOIN chat_members "
                            "ON chat_members.chat_id = chats.id "
                            "WHERE chats.chat_type = 'direct' AND chat_members.contact_id = ?1",
                            {contact_id}, detail::text_at_0);
}

// For callers that need just one chat. The query sets no order, so if a contact has several direct
// chats, which one is returned is not defined.
core::Result<std::optional<std::string>> direct_chat_id_by_contact(Storage& storage,
                                                                   std::string_view contact_id) {
  return detail::query_first_text(storage,
                                  "SELECT chats.id FROM chats JOIN chat_members "
                                  "ON chat_members.chat_id = chats.id "
                                  "WHERE chats.chat_type = 'direct' AND "
                                  "chat_members.contact_id = ?1 LIMIT 1",
                                  {contact_id});
}

}  // namespace halvo::storage
