/*
 * Keeps profile cards: the node's own in identities and those of peers in contacts, both encrypted
 * under the storage key. A card is normalised before it is sealed and again after it is opened, so
 * the same limits hold in both directions. For a contact, the own card is cut down to what that
 * contact may see, then digested and given the stored version. That version and digest are what
 * store_peer_profile_card compares to tell a new card from an old or repeated one.
 */
#include "storage/profile_cards.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/base64.h"
#include "core/text.h"
#include "core/time.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/detail/query.h"
#include "storage/text_bounds.h"

namespace halvo::storage {
namespace {

using records::ProfileExtensions;
using records::ProfileField;
using records::ProfileLink;

// These limits count Unicode scalar values, not bytes, and are applied after trimming. A text of
// exactly the limit passes.
constexpr std::size_t kMaxAboutChars = 2000;
constexpr std::size_t kMaxStatusChars = 140;
constexpr std::size_t kMaxMoodChars = 64;
constexpr std::size_t kMaxEmailChars = 254;
constexpr std::size_t kMaxPhoneChars = 40;
constexpr std::size_t kMaxUrlChars = 2048;
constexpr std::size_t kMaxLabelChars = 80;
// SQLite integers are signed 64-bit, while versions are unsigned in the interface; this is the
// highest version a column can hold.
constexpr std::int64_t kMaxStoredVersion = std::numeric_limits<std::int64_t>::max();

// Compared exactly, so a type in another letter case is refused.
constexpr std::array<std::string_view, 9> kLinkTypes = {
    "website", "youtube", "vk", "other", "tiktok", "telegram", "whatsapp", "facebook", "instagram"};
// Has to stay in lower case, because allowed_url lowers the scheme before it searches here.
constexpr std::array<std::string_view, 5> kUrlSchemes = {"http", "https", "mailto", "tel", "tg"};

core::AppError invalid() {
  return core::AppError(core::AppErrorKind::InvalidProfileExtensions);
}

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode(text));
}

bool too_long(std::string_view text, std::size_t max_chars) {
  return count_scalar_values(text) > max_chars;
}

// Whether any character of the text is Unicode white space: a character that the Unicode trim
// removes whole.
bool has_white_space(std::string_view text) {
  // Steps through the text one UTF-8 character at a time: bytes of the form 10xxxxxx continue the
  // character before them. For the bytes C3 A9, end moves from 1 to 2, so the trim gets the whole
  // character and not half of it.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
      ++end;
    }
    if (core::trim_unicode(text.substr(start, end - start)).empty()) {
      return true;
    }
    start = end;
  }
  return false;
}

bool plausible_email(std::string_view email) {
  if (email.empty()) {
    return true;
  }
  if (has_white_space(email) || std::count(email.begin(), email.end(), '@') != 1) {
    return false;
  }
  const auto at = email.find('@');
  return at > 0 && email.substr(at + 1).find('.') != std::string_view::npos;
}

// An empty number passes, since all_of holds for an empty range. No digit is required.
bool plausible_phone(std::string_view phone) {
  return std::all_of(phone.begin(), phone.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '+' || c == '-' ||
           c == '.';
  });
}

// Changes A to Z only, whatever the locale is; the bytes of multi-byte characters stay as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

bool allowed_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= url.size()) {
    return false;
  }
  const std::string scheme = ascii_lower(url.substr(0, colon));
  return std::find(kUrlSchemes.begin(), kUrlSchemes.end(), scheme) != kUrlSchemes.end();
}

// One link normalised; none for an empty link (no URL, no label), which is dropped.
core::Result<std::optional<ProfileLink>> normalize_link(const ProfileLink& link) {
  ProfileLink out;
  out.url = trimmed(link.url);
  if (link.label) {
    std::string label = trimmed(*link.label);
    if (!label.empty()) {
      out.label = std::move(label);
    }
  }
  if (out.url.empty()) {
    // A label without a URL is an error rather than an empty link, so text that someone entered is
    // not dropped silently.
    if (out.label) {
      return core::fail(invalid());
    }
    return std::nullopt;
  }
  if (too_long(out.url, kMaxUrlChars) || (out.label && too_long(*out.label, kMaxLabelChars)) ||
      !allowed_url(out.url)) {
    return core::fail(invalid());
  }
  out.type = trimmed(link.type);
  // A missing type becomes "website"; a type outside the list is refused, not replaced.
  if (out.type.empty()) {
    out.type = "website";
  } else if (std::find(kLinkTypes.begin(), kLinkTypes.end(), out.type) == kLinkTypes.end()) {
    return core::fail(invalid());
  }
  HALVO_TRY_ASSIGN(out.visibility, normalize_profile_visibility(link.visibility));
  return out;
}

// Callers pass a normalised card, so what is stored already keeps the limits.
core::Result<std::string> seal_card(core::ByteView storage_key, const ProfileExtensions& card) {
  return crypto::encrypt_field(storage_key, records::profile_extensions_json(card));
}

// A stored card's sealed text opened, read and normalised; a card that no longer reads is
// InvalidProfileExtensions.
core::Result<ProfileExtensions> open_card(core::ByteView storage_key, std::string_view sealed) {
  HALVO_TRY_ASSIGN(auto text, crypto::decrypt_field(storage_key, sealed));
  auto card = records::parse_profile_extensions_json(text);
  if (!card) {
    return core::fail(invalid());
  }
  // Normalising again applies the current limits to stored text as well, so a card that breaks
  // them fails here instead of reaching the caller.
  return normalize_profile_extensions(*card);
}

// Null, zero and negative values all read as 0, the value that stands for no known version.
std::uint64_t version_from(std::optional<std::int64_t> stored) {
  return stored && *stored > 0 ? static_cast<std::uint64_t>(*stored) : 0;
}

// Caps the version before the cast. 2^63 is stored as 2^63 - 1; a plain cast would make it
// negative, and version_from would then read it as 0.
std::int64_t version_to_store(std::uint64_t version) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(version, static_cast<std::uint64_t>(kMaxStoredVersion)));
}

// A visibility that is neither of the two words hides the entry, even from a favourite.
bool visible_to(std::string_view visibility, bool favourite) {
  return visibility == records::kVisibilityContacts ||
         (visibility == records::kVisibilityFavoritesOnly && favourite);
}

}  // namespace

core::Result<std::string> normalize_profile_visibility(std::string_view text) {
  const std::string_view value = core::trim_unicode(text);
  // An empty visibility means contacts, so a field that never had one set is shown to contacts and
  // not only to favourites.
  if (value.empty() || value == records::kVisibilityContacts) {
    return std::string(records::kVisibilityContacts);
  }
  if (value == records::kVisibilityFavoritesOnly) {
    return std::string(value);
  }
  return core::fail(invalid());
}

core::Result<ProfileField> normalize_profile_field(const ProfileField& field,
                                                   std::size_t max_chars) {
  ProfileField out;
  // Trimmed before it is measured, so surrounding white space does not count towards the limit.
  out.value = trimmed(field.value);
  if (too_long(out.value, max_chars)) {
    return core::fail(invalid());
  }
  HALVO_TRY_ASSIGN(out.visibility, normalize_profile_visibility(field.visibility));
  return out;
}

core::Result<ProfileExtensions> normalize_profile_extensions(const ProfileExtensions& card) {
  ProfileExtensions out;
  HALVO_TRY_ASSIGN(out.email, normalize_profile_field(card.email, kMaxEmailChars));
  HALVO_TRY_ASSIGN(out.phone, normalize_profile_field(card.phone, kMaxPhoneChars));
  // Runs on the normalised values; on the raw ones, a space around an address would make
  // plausible_email refuse it.
  if (!plausible_email(out.email.value) || !plausible_phone(out.phone.value)) {
    return core::fail(invalid());
  }
  for (const auto& link : card.links) {
    HALVO_TRY_ASSIGN(auto kept, normalize_link(link));
    if (!kept) {
      continue;
    }
    out.links.push_back(std::move(*kept));
    // Counts the links that were kept, so dropped empty ones use up no place. The check inside the
    // loop stops a long list at the first link too many.
    if (out.links.size() > kMaxProfileLinks) {
      return core::fail(invalid());
    }
  }
  HALVO_TRY_ASSIGN(out.about, normalize_profile_field(card.about, kMaxAboutChars));
  HALVO_TRY_ASSIGN(out.status, normalize_profile_field(card.status, kMaxStatusChars));
  HALVO_TRY_ASSIGN(out.mood, normalize_profile_field(card.mood, kMaxMoodChars));
  return out;
}

// The digest covers the JSON text, so cards have to be normalised first if equal content is to
// give equal digests.
std::string profile_card_digest(const ProfileExtensions& card) {
  const std::string text = records::profile_extensions_json(card);
  const auto digest = crypto::sha256(core::as_bytes(text));
  return core::base64_encode(core::ByteView(digest.data(), digest.size()));
}

core::Result<ProfileExtensions> set_profile_extensions(Storage& storage, core::ByteView storage_key,
                                                       const ProfileExtensions& card) {
  HALVO_TRY_ASSIGN(auto normalised, normalize_profile_extensions(card));
  HALVO_TRY_ASSIGN(auto sealed, seal_card(storage_key, normalised));
  // One statement, so the card and its version change together: a peer never sees a new card
  // under the version of the old one.
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute("UPDATE identities SET profile_extensions_encrypted = ?1, "
                      "profile_extensions_content_version = profile_extensions_content_version + 1 "
                      "WHERE id = (SELECT id FROM identities LIMIT 1)",
                      {sealed}));
  // With no row in identities the subquery gives NULL and the update matches nothing. The version
  // rises on each successful call, even when the card is the same as before.
  if (changed == 0) {
    return core::fail(core::AppError::internal(std::string(kNoRowsText)));
  }
  return normalised;
}

core::Result<ProfileExtensions> get_my_profile_extensions(Storage& storage,
                                                          core::ByteView storage_key) {
  HALVO_TRY_ASSIGN(
      auto sealed,
      detail::query_row(storage, "SELECT profile_extensions_encrypted FROM identities LIMIT 1", {},
                        [](const Statement& row) { return row.column_optional_text(0); }));
  // Null or blank text means that no card was saved; it gives an empty card without trying to
  // decrypt.
  if (!sealed || core::trim_unicode(*sealed).empty()) {
    return ProfileExtensions{};
  }
  return open_card(storage_key, *sealed);
}

core::Result<OwnProfileCard> my_profile_card_for_contact(Storage& storage,
                                                         core::ByteView storage_key,
                                                         std::string_view public_key) {
  using Row = std::pair<std::int64_t, std::string>;
  // The join gives the own card's version and the contact's id in one row. The trust status is
  // part of the condition, so a key whose contact is not verified finds no row.
  HALVO_TRY_ASSIGN(
      auto row,
      detail::query_row(storage,
                        "SELECT identities.profile_extensions_content_version, contacts.id "
                        "FROM identities, contacts WHERE contacts.public_key = ?1 "
                        "AND contacts.trust_status = 'verified' LIMIT 1",
                        {public_key}, [](const Statement& r) -> core::Result<Row> {
                          HALVO_TRY_ASSIGN(auto version, r.column_int(0));
                          HALVO_TRY_ASSIGN(auto id, r.column_text(1));
                          return Row{version, std::move(id)};
                        }));
  HALVO_TRY_ASSIGN(auto own, get_my_profile_extensions(storage, storage_key));
  // A contact counts as a favourite when it is a member of a pinned direct chat; a pinned chat of
  // another type does not count.
  HALVO_TRY_ASSIGN(auto favourite,
                   detail::query_has_row(storage,
                                         "SELECT 1 FROM chats JOIN chat_members ON "
                                         "chat_members.chat_id = chats.id WHERE "
                                         "chats.chat_type = 'direct' AND chats.pinned_at IS NOT "
                                         "NULL AND chat_members.contact_id = ?1",
                                         {row.second}));
  // Starts empty and receives only what this contact may see, so a hidden field arrives as an
  // empty one.
  ProfileExtensions seen;
  const auto copy = [&](const ProfileField& from, ProfileField& to) {
    if (visible_to(from.visibility, favourite)) {
      to = from;
    }
  };
  copy(own.about, seen.about);
  copy(own.status, seen.status);
  copy(own.mood, seen.mood);
  copy(own.email, seen.email);
  copy(own.phone, seen.phone);
  for (const auto& link : own.links) {
    if (!core::trim_unicode(link.url).empty() && visible_to(link.visibility, favourite)) {
      seen.links.push_back(link);
    }
  }
  HALVO_TRY_ASSIGN(auto normalised, normalize_profile_extensions(seen));
  OwnProfileCard card;
  // The digest is taken from this contact's view, while the version belongs to the whole card.
  // Pinning the chat can therefore change the digest under the same version, which
  // store_peer_profile_card allows for.
  card.sha256 = profile_card_digest(normalised);
  card.profile_extensions = std::move(normalised);
  card.content_version = version_from(row.first);
  return card;
}

core::Result<bool> store_peer_profile_card(Storage& storage, core::ByteView storage_key,
                                           std::string_view public_key,
                                           std::uint64_t content_version, std::string_view sha256,
                                           const ProfileExtensions& card,
                                           const core::Clock& clock) {
  using Known = std::pair<std::optional<std::int64_t>, std::optional<std::string>>;
  HALVO_TRY_ASSIGN(auto known,
                   detail::query_optional_row(
                       storage,
                       "SELECT peer_profile_content_version, peer_profile_sha256 FROM contacts "
                       "WHERE public_key = ?1",
                       {public_key}, [](const Statement& r) -> core::Result<Known> {
                         HALVO_TRY_ASSIGN(auto version, r.column_optional_int(0));
                         HALVO_TRY_ASSIGN(auto digest, r.column_optional_text(1));
                         return Known{version, std::move(digest)};
                       }));
  const std::uint64_t known_version = known ? version_from(known->first) : 0;
  // An older version never replaces a newer one. With version 5 and digest A stored, 4 is turned
  // down, 5 with A is skipped as a repeat, and 5 with B or version 6 goes on to be stored.
  if (content_version < known_version) {
    return false;
  }
  if (known && content_version == known_version && known->second && *known->second == sha256) {
    return false;
  }
  // Normalised after the version checks, so an old or repeated card returns false without being
  // examined. A card that breaks the limits fails here, before anything is written.
  HALVO_TRY_ASSIGN(auto normalised, normalize_profile_extensions(card));
  HALVO_TRY_ASSIGN(auto sealed, seal_card(storage_key, normalised));
  const std::string now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute("UPDATE contacts SET peer_profile_extensions_encrypted = ?1, "
                      "peer_profile_content_version = ?2, peer_profile_sha256 = ?3, "
                      "peer_profile_updated_at = ?4, updated_at = ?4 "
                      "WHERE public_key = ?5 AND trust_status = 'verified'",
                      {sealed, version_to_store(content_version), sha256, now, public_key}));
  // False as well when the key belongs to no contact or to one that is not verified, since the
  // update then matches no row. An unknown key gets this far because its known version counts as
  // 0.
  return changed > 0;
}

core::Result<std::pair<std::uint64_t, std::optional<std::string>>>
peer_profile_version_by_contact_id(Storage& storage, std::string_view contact_id) {
  using Out = std::pair<std::uint64_t, std::optional<std::string>>;
  return detail::query_row(
      storage,
      "SELECT peer_profile_content_version, peer_profile_sha256 FROM contacts WHERE id = ?1",
      {contact_id}, [](const Statement& r) -> core::Result<Out> {
        // Both columns may be null, for a contact whose card has not been stored yet; that gives
        // version 0 and no digest.
        HALVO_TRY_ASSIGN(auto version, r.column_optional_int(0));
        HALVO_TRY_ASSIGN(auto digest, r.column_optional_text(1));
        return Out{version_from(version), std::move(digest)};
      });
}

core::Result<std::uint64_t> peer_profile_version_by_public_key(Storage& storage,
                                                               std::string_view public_key) {
  HALVO_TRY_ASSIGN(
      auto version,
      detail::query_optional_row(
          storage, "SELECT peer_profile_content_version FROM contacts WHERE public_key = ?1",
          {public_key}, [](const Statement& r) { return r.column_optional_int(0); }));
  // The outer optional is the row and the inner one the column, so an unknown key and a contact
  // without a card both give 0.
  return version ? version_from(*version) : 0;
}

core::Result<std::optional<ProfileExtensions>> peer_profile_card(Storage& storage,
                                                                 core::ByteView storage_key,
                                                                 std::string_view contact_id) {
  HALVO_TRY_ASSIGN(
      auto sealed,
      detail::query_optional_row(
          storage, "SELECT peer_profile_extensions_encrypted FROM contacts WHERE id = ?1",
          {contact_id}, [](const Statement& r) { return r.column_optional_text(0); }));
  // The three tests cover no such contact, a null column and blank text, in the order that makes
  // each dereference valid. All give none, whereas a card that is present but does not read is an
  // error from open_card.
  if (!sealed || !*sealed || core::trim_unicode(**sealed).empty()) {
    return std::optional<ProfileExtensions>{};
  }
  HALVO_TRY_ASSIGN(auto card, open_card(storage_key, **sealed));
  return std::optional<ProfileExtensions>{std::move(card)};
}

}  // namespace halvo::storage
