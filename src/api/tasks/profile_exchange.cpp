/*
 * Sends this profile's card and avatar to verified contacts, and asks contacts for theirs. Each
 * path resolves a contact to a peer with addresses, has the storage layer build the record with
 * the session's signer, and posts it through the port without looking at a result. The two pushes
 * to all contacts open session and store themselves, while the single queries and the exchange
 * after an unlock take them from the caller. A store failure ends a loop where it stands, and
 * requests posted before it are not taken back.
 */
#include "api/tasks/profile_exchange.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/commands/body_frame.h"
#include "api/route_filters.h"
#include "core/log.h"
#include "storage/avatars.h"
#include "storage/contact_lookup.h"
#include "storage/profile_cards.h"
#include "storage/profile_exchange.h"

namespace halvo::api {
namespace {

const core::Logger kLog{"halvo::api::commands"};

// Where the node reaches one verified contact: its peer and the dial addresses of its ranked
// routes.
struct ContactTarget {
  address::PeerId peer;
  std::vector<address::Multiaddr> addresses;
};

// None when the contact is no longer verified or its peer id does not parse; a store failure
// is returned.
core::Result<std::optional<ContactTarget>> contact_target(storage::Storage& db,
                                                          std::string_view public_key) {
  HALVO_TRY_ASSIGN(auto routes, storage::verified_contact_routes_by_public_key(db, public_key));
  // An empty optional is a success, which lets the loops skip this one contact; an error would
  // stop them at it.
  if (!routes) {
    return std::optional<ContactTarget>{};
  }
  auto peer = address::PeerId::parse(routes->peer_id);
  if (!peer) {
    return std::optional<ContactTarget>{};
  }
  ContactTarget target{std::move(*peer), {}};
  for (const auto& text : routes->dial_addrs) {
    // An address that does not parse is dropped and the order of the others is kept: of three
    // routes with an unreadable second, the first and third remain. If none parses, the target is
    // still returned, with an empty list.
    if (auto address = parse_route_address(text)) {
      target.addresses.push_back(std::move(*address));
    }
  }
  return std::optional<ContactTarget>{std::move(target)};
}

// Carries a pointer to the session's signing key, so the result must not outlive the session. The
// callers use it up within the call that builds the record.
storage::ProfileSigner signer_of(const storage::UnlockedSession& session) {
  return {session.public_key, &session.signing_key};
}

// The card push built for one contact; none when its card view cannot be read or built.
std::optional<records::ProfileCardPush> card_push_for(storage::Storage& db,
                                                      const storage::UnlockedSession& session,
                                                      std::string_view public_key) {
  // Both failures below are logged and turned into none, so that one contact's card does not keep
  // the others from getting theirs.
  auto view = storage::my_profile_card_for_contact(db, session.storage_key.view(), public_key);
  if (!view) {
    log_debug(kLog, "profile card for contact unavailable", {{"err", view.error()}});
    return std::nullopt;
  }
  auto push = storage::build_signed_profile_card_push(signer_of(session), *view,
                                                      core::SystemClock::instance());
  if (!push) {
    log_debug(kLog, "profile card push not built", {{"err", push.error()}});
    return std::nullopt;
  }
  return std::move(*push);
}

// The verified contact with the id: (peer id, public key); ContactNotFound otherwise.
core::Result<storage::VerifiedContactKey> verified_contact(storage::Storage& db,
                                                           std::string_view contact_id) {
  HALVO_TRY_ASSIGN(auto contacts, storage::list_verified_contact_keys(db));
  // Not const, because the match is moved out of the list. The list is dropped on return, so
  // nobody sees the emptied entry.
  for (auto& contact : contacts) {
    if (contact.id == contact_id) {
      return std::move(contact);
    }
  }
  return core::fail(core::AppErrorKind::ContactNotFound);
}

}  // namespace

core::Result<void> push_profile_card_to_verified_contacts(CommandContext& context) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto contacts, storage::list_verified_contact_keys(*db));
  for (const auto& contact : contacts) {
    // The card depends on the contact's key, so it is built inside the loop. It comes before the
    // route lookup, which a contact without a card therefore does not need.
    auto push = card_push_for(*db, session, contact.public_key);
    if (!push) {
      continue;
    }
    HALVO_TRY_ASSIGN(auto target, contact_target(*db, contact.public_key));
    if (!target) {
      continue;
    }
    context.port().send_profile_card_request(std::move(target->peer), std::move(target->addresses),
                                             std::move(*push));
  }
  return {};
}

core::Result<void> push_avatar_to_verified_contacts(CommandContext& context) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto state, storage::my_avatar_state(*db, session.storage_key.view()));
  // Does not depend on the contact: it is built once, and with 20 contacts the same record is
  // posted up to 20 times. For that reason the loop passes it on without moving it.
  const records::ProfileAvatarPush push =
      storage::build_profile_avatar_push(signer_of(session), state, core::SystemClock::instance());
  HALVO_TRY_ASSIGN(auto contacts, storage::list_verified_contact_keys(*db));
  for (const auto& contact : contacts) {
    HALVO_TRY_ASSIGN(auto target, contact_target(*db, contact.public_key));
    if (!target) {
      continue;
    }
    context.port().send_profile_avatar_request(std::move(target->peer),
                                               std::move(target->addresses), push);
  }
  return {};
}

core::Result<void> query_contact_profile_card(CommandContext& context, storage::Storage& db,
                                              const storage::UnlockedSession& session,
                                              std::string_view contact_id) {
  HALVO_TRY_ASSIGN(auto contact, verified_contact(db, contact_id));
  // Versions are looked up by the contact's id but routes by its public key; both come from the
  // same verified entry.
  HALVO_TRY_ASSIGN(auto known, storage::peer_profile_version_by_contact_id(db, contact.id));
  HALVO_TRY_ASSIGN(auto target, contact_target(db, contact.public_key));
  // With a single contact there is nothing to pass over, so a missing target becomes an error.
  // That includes a contact that lost its verification after the lookup above.
  if (!target) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  context.port().send_profile_card_request(
      std::move(target->peer), std::move(target->addresses),
      storage::build_profile_card_query(signer_of(session), known.first, known.second,
                                        core::SystemClock::instance()));
  return {};
}

core::Result<void> query_contact_avatar(CommandContext& context, storage::Storage& db,
                                        const storage::UnlockedSession& session,
                                        std::string_view contact_id) {
  HALVO_TRY_ASSIGN(auto contact, verified_contact(db, contact_id));
  // The avatar's stored version is kept apart from the card's, so this query must not use the
  // card's pair.
  HALVO_TRY_ASSIGN(auto known, storage::peer_avatar_version_by_contact_id(db, contact.id));
  HALVO_TRY_ASSIGN(auto target, contact_target(db, contact.public_key));
  if (!target) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  context.port().send_profile_avatar_request(
      std::move(target->peer), std::move(target->addresses),
      storage::build_profile_avatar_query(signer_of(session), known.first, known.second,
                                          core::SystemClock::instance()));
  return {};
}

core::Result<void> post_unlock_profile_exchange(CommandContext& context, storage::Storage& db,
                                                const storage::UnlockedSession& session) {
  const core::Clock& clock = core::SystemClock::instance();
  // Read before the loop, so a failure here returns before any contact has been sent a request.
  HALVO_TRY_ASSIGN(auto state, storage::my_avatar_state(db, session.storage_key.view()));
  const records::ProfileAvatarPush avatar_push =
      storage::build_profile_avatar_push(signer_of(session), state, clock);
  HALVO_TRY_ASSIGN(auto contacts, storage::list_verified_contact_keys(db));
  for (const auto& contact : contacts) {
    HALVO_TRY_ASSIGN(auto target, contact_target(db, contact.public_key));
    if (!target) {
      continue;
    }
    HALVO_TRY_ASSIGN(auto avatar_known, storage::peer_avatar_version_by_contact_id(db, contact.id));
    // Peer and addresses are passed on without a move, since up to four requests for this contact
    // use them.
    context.port().send_profile_avatar_request(target->peer, target->addresses, avatar_push);
    context.port().send_profile_avatar_request(
        target->peer, target->addresses,
        storage::build_profile_avatar_query(signer_of(session), avatar_known.first,
                                            avatar_known.second, clock));
    // The avatar requests are already posted, so a contact without a card still gets those two.
    // With three reachable contacts, one of them without a card, 4 + 2 + 4 = 10 requests go out.
    auto card_push = card_push_for(db, session, contact.public_key);
    if (!card_push) {
      continue;
    }
    // A failure here ends the whole pass: this contact has its avatar requests but no card
    // request, and the contacts after it get nothing.
    HALVO_TRY_ASSIGN(auto card_known, storage::peer_profile_version_by_contact_id(db, contact.id));
    context.port().send_profile_card_request(target->peer, target->addresses,
                                             std::move(*card_push));
    context.port().send_profile_card_request(
        target->peer, target->addresses,
        storage::build_profile_card_query(signer_of(session), card_known.first, card_known.second,
                                          clock));
  }
  return {};
}

}  // namespace halvo::api
