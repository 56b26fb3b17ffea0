// Filling one direct chat's history from the contact's copy of it.
//
// The body asks the contact's node for the chat's journal with one signed request, sent again
// every 2 s while the contact's user has not decided (for at most 90 s), then once per page of
// the answer with its cursors moved past what arrived. Each page is signed by the contact's
// identity key and verified before any of it is applied. It runs on the blocking pool and holds
// its thread for the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

struct ContactRestoreCounts {
  std::uint32_t applied = 0;
  std::uint32_t duplicate = 0;
  std::uint32_t skipped = 0;
};

struct ContactRestoreTiming {
  std::chrono::milliseconds consent_wait{90'000};
  std::chrono::milliseconds ask_again_after{2'000};
};

// ProfileLocked without a session; Internal "restore_direct_chats_only" when the chat is no
// direct chat; ContactNotFound when its peer is no verified contact; PeerNotReachable when the
// contact's peer id does not read or no answer came; IllegalState without a node peer id, a
// local device or its signing key; Internal "consent_timeout" when the contact's user did not
// decide in time, Internal with the contact's reason when it refused, Internal
// "invalid_bundle" / "invalid_bundle_signature" for a page that is not the contact's; the
// errors of applying an event (those applied before it stay). Raises "chat-restore-progress"
// (phases "asking", "awaiting_consent" with seconds_left, "receiving" with applied) and
// "inbox-changed" for the chat when something was applied.
[[nodiscard]] core::Result<ContactRestoreCounts> restore_chat_from_contact(
    CommandContext& context, std::string_view chat_id, const ContactRestoreTiming& timing = {});

// {"chatId"} → {applied, duplicate, skipped}.
void restore_chat_history_from_contact(CommandContext& context, const shell::InvokeRequest& request,
                                       shell::Responder& responder);

}  // namespace halvo::api
