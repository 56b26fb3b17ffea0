// Delivery receipts that come without a waiting sender: a "received" answer on a data channel
// whose requester already gave up (its slot was dropped or timed out) still proves delivery, so
// the message is marked delivered when the peer that answered is the one it was sent to.
//
// The store functions block; receipt_fallback() runs them on the blocking pool and resumes on
// the node strand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "address/peer_id.h"
#include "core/clock.h"
#include "p2p/base/context.h"
#include "storage/db.h"

namespace halvo::p2p {

// The recipient key of the message's outbox row that is not delivered yet, when that recipient
// is a contact whose node is `peer`; none otherwise (also on a store error).
[[nodiscard]] std::optional<std::string> undelivered_message_for_peer(storage::Storage& db,
                                                                      const address::PeerId& peer,
                                                                      std::string_view message_id);

// Marks the message delivered for the recipient and raises "outbox-changed" for its chat,
// except while its attachment chunks are still to be sent (the stream raises the event then).
void apply_async_delivery_receipt(const UiEventSink& ui_events, storage::Storage& db,
                                  std::string_view message_id,
                                  std::string_view recipient_public_key, const core::Clock& clock);

// Both of the above for a "received" answer from `peer` that no requester took.
Task<void> receipt_fallback(NodeContext& ctx, address::PeerId peer, std::string message_id);

}  // namespace halvo::p2p
