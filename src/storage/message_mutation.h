// Applying an edit or deletion that arrived from a message's author (a peer's message, or one
// from the user's own devices through sync or restore) to the stored message.
//
// The mutation applies only when the target was written by the actor in the expected direction
// (MessagePermissionDenied otherwise); a deleted message takes no further edit or deletion. A
// deletion blanks the body and quote and removes the message's queued deliveries in one unit, so
// a half-applied deletion never remains. Database failures are Internal with SQLite's text.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "storage/db.h"
#include "storage/message_reads.h"

namespace halvo::storage {

struct MutationEdit {
  std::string target_message_id;
  std::string new_text;
};
struct MutationDelete {
  std::string target_message_id;
};
using MessageMutationRequest = std::variant<MutationEdit, MutationDelete>;

// The view shown for a message that cannot be loaded: inbound, delivered, deleted now.
[[nodiscard]] MessageView placeholder_message_view(
    std::string_view message_id, const core::Clock& clock = core::SystemClock::instance());

// Applies the mutation and returns the target's view afterwards; the placeholder view when the
// target cannot be loaded (nothing changed, no error).
[[nodiscard]] core::Result<MessageView> apply_message_mutation(
    Storage& storage, core::ByteView storage_key, std::string_view actor_public_key,
    std::string_view expected_direction, const MessageMutationRequest& mutation,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
