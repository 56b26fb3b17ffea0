// The command side of the profile-card and avatar exchange with verified contacts: each step
// builds its pushes or queries with the unlocked identity and posts them to the node, one per
// verified contact, to the contact's ranked routes; nobody waits for the answers (the node
// checks and stores them and raises the change events).
#pragma once

#include <string_view>

#include "api/context.h"
#include "core/app_error.h"
#include "storage/db.h"
#include "storage/identity.h"

namespace halvo::api {

// One card push to every verified contact, each built for that contact (the card as that
// contact may see it); a contact whose card or peer id cannot be read is passed over, a failure
// to read the contacts or their routes is returned.
[[nodiscard]] core::Result<void> push_profile_card_to_verified_contacts(CommandContext& context);
// One avatar push (the picture or the mark that it was removed) to every verified contact.
[[nodiscard]] core::Result<void> push_avatar_to_verified_contacts(CommandContext& context);

// One query of the verified contact's card or avatar, naming the copy stored of it;
// ContactNotFound unless the contact is verified, PeerNotReachable for a peer id that does not
// parse.
[[nodiscard]] core::Result<void> query_contact_profile_card(CommandContext& context,
                                                            storage::Storage& db,
                                                            const storage::UnlockedSession& session,
                                                            std::string_view contact_id);
[[nodiscard]] core::Result<void> query_contact_avatar(CommandContext& context, storage::Storage& db,
                                                      const storage::UnlockedSession& session,
                                                      std::string_view contact_id);

// After an unlock: a push and a query of the card and of the avatar to every verified contact
// (a contact whose card cannot be built gets neither card request).
[[nodiscard]] core::Result<void> post_unlock_profile_exchange(
    CommandContext& context, storage::Storage& db, const storage::UnlockedSession& session);

}  // namespace halvo::api
