// Moving a contact to the peer id its account key now speaks from, and the last-seen stamp.
//
// A contact moves only on fresh proof that binds its account key to the new peer id: a device
// descriptor signed by the account that names the peer (checked here), or a signed presence
// announcement from the peer that the caller has verified and that is still within its
// lifetime (its times are checked here). An envelope that merely arrived from the peer is no
// such proof (envelopes can be replayed by anyone who saw them), and a delivery that was a
// duplicate, came through a relay or came out of a mailbox never moves a contact.
//
// A rebind forgets the old peer's routes (unless the old peer id is still an active device of
// the account), empties the known addresses and makes the contact's short-back-off outbox rows
// due. It opens no transaction. Storage failures are Internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "records/device_descriptor.h"
#include "storage/db.h"

namespace halvo::storage {

struct ContactRebindOutcome {
  std::vector<std::string> old_peer_ids;  // ascending, no duplicates
  std::uint64_t updated_contacts = 0;
  bool changed = false;

  friend bool operator==(const ContactRebindOutcome&, const ContactRebindOutcome&) = default;
};

// How the content carrying the proof reached this node.
enum class InboundDelivery { Direct, Relayed, Mailbox, Duplicate };

// The times of a signed presence announcement whose signature the caller has checked.
struct VerifiedPresenceTimes {
  std::string created_at;
  std::string expires_at;
};

// Rebinds to `descriptor.device_peer_id` when the descriptor verifies for the account at the
// clock's time and the content came directly from that peer (`sender_peer_id`). Otherwise
// nothing changes: the empty outcome for a delivery that is not direct, InvalidSignature (or the
// descriptor check's Internal "invalid base64") for a descriptor that does not verify or names
// another peer.
[[nodiscard]] core::Result<ContactRebindOutcome> rebind_contact_peer_id_by_descriptor(
    Storage& storage, std::string_view public_key, std::string_view sender_peer_id,
    const records::DeviceDescriptor& descriptor, InboundDelivery delivery,
    const core::Clock& clock = core::SystemClock::instance());

// Rebinds to the announcing peer when the announcement is fresh: the clock is before its
// expiry, it was made at most 30 s ahead of the clock and lives at most 1200 s. Otherwise
// InvalidSignature and nothing changes.
[[nodiscard]] core::Result<ContactRebindOutcome> rebind_contact_peer_id_by_presence(
    Storage& storage, std::string_view public_key, std::string_view peer_id,
    const VerifiedPresenceTimes& presence,
    const core::Clock& clock = core::SystemClock::instance());

// Sets last_seen_at and updated_at of the contacts with this stored peer id; true when any.
[[nodiscard]] core::Result<bool> touch_contact_last_seen(Storage& storage, std::string_view peer_id,
                                                         std::string_view time);

}  // namespace halvo::storage
