// Outcomes of a sent message: the recipient's acknowledgement and read receipt, whether an
// acknowledged message still has attachment chunks to stream, and the restart of an
// attachment's stream.
//
// A peer's outcome only ever touches what was sent to that peer: a read receipt marks only
// messages whose recipient is the receipt's sender (or whose recipient account lists the sender
// as an active device), and an acknowledgement marks only the outbox rows of the acknowledging
// recipient (and the message only when it has such a row, or was addressed to it).
//
// Database failures are Internal with SQLite's text. Times come from the clock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

// Moves the listed outbound messages that are "sent" or "delivered" and were sent to
// `sender_public_key` to "read" (one read_at for all); returns their ids in selection order.
[[nodiscard]] core::Result<std::vector<std::string>> apply_read_receipt(
    Storage& storage, std::string_view sender_public_key, std::span<const std::string> message_ids,
    const core::Clock& clock = core::SystemClock::instance());

// Records the acknowledgement of `recipient_public_key` in one transaction: the message becomes
// "delivered" (a "read" one stays read; sent_at and delivered_at are filled once). True when the
// outbound attachment still needs chunks: the recipient's outbox rows are made pending and due
// now. False otherwise: those rows become "delivered" and the message's device attempts are
// removed. An acknowledgement from a peer the message was not sent to changes nothing (false).
[[nodiscard]] core::Result<bool> mark_outbox_delivered(
    Storage& storage, std::string_view message_id, std::string_view recipient_public_key,
    const core::Clock& clock = core::SystemClock::instance());

// The outbound attachment is available, accepted, live, unpaused and not fully acknowledged.
[[nodiscard]] core::Result<bool> outbound_transfer_needs_chunks(Storage& storage,
                                                                std::string_view message_id);
// The message is delivered or read and its accepted, unpaused outbound attachment is not fully
// acknowledged (an ended transfer counts too).
[[nodiscard]] core::Result<bool> delivered_message_needs_chunks(Storage& storage,
                                                                std::string_view message_id);

// Resets the outbound attachment's progress and makes every outbox row of the message pending
// and due now; MessageNotFound (nothing changed) without a non-deleted outbound attachment.
[[nodiscard]] core::Result<void> restart_outbound_attachment(
    Storage& storage, std::string_view message_id,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
