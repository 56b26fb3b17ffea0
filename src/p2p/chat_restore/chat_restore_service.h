// "/halvo/chat-restore/1.0.0", the answering side: a verified contact asks this device for the
// history of their direct chat. The first request of a restore asks this user for consent (the
// UI event "chat-restore-consent") and is answered PendingConsent, as is every repeat until the
// user decides; once allowed, each request gets the next page of the chat's journal, signed by
// this profile's identity key, until 120 s after the prompt. A refusal is Denied with its reason:
// "profile_locked", "storage_unavailable", the request check's reasons (logged), a request id
// of another account ("session_account_mismatch"), "declined", "rate_limited" (a fifth prompt
// for one account within an hour) and "journal_unavailable" (logged).
//
// Answers to this node's own restore requests are delivered by the dispatcher's protocol
// requests. Runs on the node strand; store work runs on the blocking pool.
#pragma once

#include <string_view>

#include "libp2p/request_response.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

inline constexpr std::string_view kChatRestoreMember = "chat_restore";

Task<void> handle_chat_restore_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

// The user's answer to a prompt; logs "chat restore consent decided" and replies whether the
// request id was known.
void decide_chat_restore_consent(NodeContext& ctx, DecideChatRestoreConsent decision);

}  // namespace halvo::p2p
