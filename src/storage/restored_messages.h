// Messages that reach the store from a chat's history rather than as a live envelope: a message
// this account sent, as another device or the contact recorded it, and a message the contact
// sent, from a chat restore.
//
// Both give true when the message found its chat (it is stored, or was stored already: a
// message id that exists leaves its row untouched) and false when there is no chat for it: the
// peer is no contact or is blocked, and nothing is written then. The contact's direct chat is
// created when it has none. An attachment is recorded by its manifest only ('pending', no local
// file), so that it can be fetched or shown as missing later.
#pragma once

#include <optional>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "records/sync_event.h"
#include "storage/db.h"

namespace halvo::storage {

// A message of this account in the conversation the event names (the own key: the notes chat).
// Its status is `status` when given, else "read" in the notes chat and "sent" elsewhere; stored
// at the event's own time. The event is appended again to this device's journal.
[[nodiscard]] core::Result<bool> apply_synced_outbound_message(
    Storage& storage, core::ByteView storage_key, std::string_view own_public_key,
    const records::CanonicalMessageEvent& event, std::optional<std::string_view> status,
    const core::Clock& clock = core::SystemClock::instance());

// A message the contact sent, stored as inbound and delivered, received now and shown by the
// arrival rule of live messages. No journal entry is written.
[[nodiscard]] core::Result<bool> apply_restored_inbound_message(
    Storage& storage, core::ByteView storage_key, std::string_view own_public_key,
    std::string_view contact_public_key, const records::CanonicalMessageEvent& event,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
