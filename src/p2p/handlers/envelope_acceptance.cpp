// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
// Set before the includes: the report points into the Asio headers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/handlers/envelope_acceptance.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "p2p/base/keyed_session.h"
#include "p2p/handlers/inbound_rate.h"
#include "p2p/handlers/peer_binding.h"
#include "p2p/handlers/sender_device.h"
#include "p2p/link/ui_events.h"
#include "storage/chats.h"
#include "storage/contact_lookup.h"
#include "storage/inbound_message.h"

namespace halvo::p2p {

namespace {

namespace reason = records::direct_reason;

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

constexpr std::size_t kPreviewScalars = 140;

// What storing gave: the refusal, or the outcome.
struct StoreResult {
  std::optional<std::string> refusal;
  storage::InboundMessageOutcome outcome;
  // The chat's peers whose outbox rows the message made due again (an accepted or resumed
  // attachment), to be woken at once.
  std::vector<PeerId> outbox_wakes;
};

// What the store visit found and did: the refusal, or the stored message; whether the sender is
// a verified contact (who is never rate limited) and whether the request got as far as the rate
// check (a request refused before it counts in no window).
struct EnvelopeCheck {
  std::optional<std::string> refusal;
  bool verified = false;
  bool rate_checked = false;
  std::optional<StoreResult> stored;
};

// Whitespace runs become one space, the ends are dropped, then the first 140 scalar values.
std::optional<std::string> message_preview(std::string_view text) {
  std::string out;
  bool space = false;
  std::size_t scalars = 0;
  for (char c : text) {
    const bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (ws) {
      space = !out.empty();
      continue;
    }
    const bool lead = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (lead) {
      // A space held back counts where it falls: it may be the 140th scalar value.
      if (space && scalars < kPreviewScalars) {
        out.push_back(' ');
        ++scalars;
      }
      space = false;
      if (scalars >= kPreviewScalars) {
        break;
      }
      ++scalars;
    }
    out.push_back(c);
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> trimmed_name(const std::optional<std::string>& name) {
  if (!name) {
    return std::nullopt;
  }
  auto trimmed = core::trim_unicode(*name);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// Where a stored message's notifications go: the profile's quiet-until time, the clock and the
// page's event sink. Held by the store visit, which raises them on the pool.
struct NotificationRoad {
  const ProfileRuntimeView* profile = nullptr;
  const core::Clock& clock;
  const UiEventSink& ui_events;
};

// Whether a notification raised now is silent: before the quiet-until time the commands raise
// after an unlock or a resume (what is drained then makes no sound), which each silent one
// keeps going a little longer.
bool silent_now(const NotificationRoad& road) {
  std::shared_ptr<NotificationQuiet> quiet =
      road.profile != nullptr ? road.profile->notification_quiet() : nullptr;
  if (!quiet) {
    return false;
  }
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                         road.clock.wall_now().time_since_epoch())
                         .count();
  return quiet->silence(since < 0 ? 0 : static_cast<std::uint64_t>(since));
}

void notify_inbound_message(const NotificationRoad& road, const storage::MessageView& message,
                            const std::optional<std::string>& contact_name) {
  AppNotification n;
  n.kind = "message";
  n.chat_id = message.chat_id;
  n.message_id = message.message_id;
  n.contact_name = trimmed_name(contact_name);
  n.preview = message_preview(message.text);
  n.created_at = message.received_at.value_or(message.created_at);
  n.silent = silent_now(road);
  emit_ui_event(road.ui_events, kAppNotificationEvent, app_notification_payload(n));
}

void notify_contact_invite(const NotificationRoad& road, const storage::ContactRequest& contact,
                           const std::string& created_at) {
  AppNotification n;
  n.kind = "invite";
  n.contact_id = contact.contact_id;
  n.contact_name = trimmed_name(contact.display_name);
  n.created_at = created_at;
  n.silent = silent_now(road);
  emit_ui_event(road.ui_events, kAppNotificationEvent, app_notification_payload(n));
}

// A new message's notifications, in this order: the message's, then the contact request's
// when the message made its sender a pending contact.
void notify_stored(const NotificationRoad& road, const storage::InboundMessageOutcome& outcome,
                   const std::optional<std::string>& contact_name) {
  notify_inbound_message(road, outcome.message, contact_name);
  if (outcome.contact_request) {
    notify_contact_invite(road, *outcome.contact_request, outcome.message.created_at);
  }
}

// The store step: the envelope stored (or found stored) on `db`, with the lookups after it (the
// stored message read back, the name the store holds for the sender and the sender's device
// record) on the same connection: after the apply's commit its page cache is current, where
// another connection would read the pages from the file again. A new message's notifications
// are raised here, as soon as the name is read: raised after the hop back to the node, they
// were written to the page just ahead of the answer of its read of the new message, which then
// waited for them.
StoreResult store_envelope(storage::Storage& db, const std::filesystem::path& dir,
                           const storage::UnlockedSession& session,
                           const records::DirectRequest& req,
                           const records::MessageEnvelope& envelope, const std::string& peer_text,
                           const core::Clock& clock, VerifiedDescriptors* verified,
                           const NotificationRoad& road, bool peer_speaks) {
  const UiEventSink& ui_events = road.ui_events;
  storage::InboundSender sender{req.sender_display_name, peer_text, req.sender_fingerprint, {}};
  // The sender's routes are taken from a peer that speaks for its key.
  if (peer_speaks) {
    sender.listen_addrs = req.sender_listen_addresses;
  }
  // A new message's event goes out as soon as it is committed: the chat's page may read it
  // then, while the read-back, the lookups and the notifications below and the strand's
  // resumption are still to come.
  const storage::InboundCommitted committed = [&ui_events](std::string_view chat_id,
                                                           std::string_view message_id) {
    emit_inbox_changed(ui_events, chat_id, message_id);
  };
  auto applied = storage::apply_inbound_message(
      db, dir, session.storage_key.view(), session.signing_key, sender, session.public_key,
      envelope, req.envelope_json, req.supports_transfer_control, clock, &db, committed);
  if (!applied) {
    return {records::refusal_reason(applied.error()), {}, {}};
  }
  // What stored no new message (a repeat, an edit, a deletion, a transfer note) is told now.
  if (!applied->stored) {
    emit_inbox_changed(ui_events, applied->message.chat_id, applied->message.message_id);
  }
  if (applied->stored) {
    const std::optional<std::string> name = storage::contact_display_name_by_public_key(
        db, session.storage_key.view(), envelope.sender_public_key);
    notify_stored(road, *applied, name);
  }
  check_sender_device_descriptor(db, req, envelope.sender_public_key, peer_text,
                                 applied->message.chat_id, clock, verified);
  std::vector<PeerId> wakes;
  if (applied->outbox_reopened) {
    if (auto members = storage::chat_transport_peers(db, applied->message.chat_id)) {
      for (const auto& member : members->peers) {
        if (auto parsed = PeerId::parse(member.peer_id))
          wakes.push_back(std::move(*parsed));
      }
    }
  }
  return {std::nullopt, std::move(*applied), std::move(wakes)};
}

records::DirectResponse refuse(const records::DirectRequest& request, std::string_view why) {
  return records::DirectResponse::rejected(request.message_id, why);
}

}  // namespace

Task<records::DirectResponse> accept_inbound_envelope(NodeContext& ctx, const PeerId& peer,
                                                      const records::DirectRequest& request,
                                                      std::optional<std::string> source) {
  if (auto refusal = records::direct_request_version_refusal(request)) {
    co_return refuse(request, *refusal);
  }
  bool unlocked = false;
  if (ctx.profile) {
    auto read = ctx.profile->unlocked();
    unlocked = read && *read;
  }
  if (!unlocked) {
    co_return refuse(request, reason::kProfileLocked);
  }
  // The session is read on the pool under the key gate by each visit that stores: a copy taken
  // here could name a key that a password change replaces before the message is sealed.
  std::shared_ptr<const ProfileRuntimeView> profile = ctx.profile;
  auto shared_request = std::make_shared<const records::DirectRequest>(request);
  const std::filesystem::path dir = ctx.profile_dir;

  const std::string peer_text = peer.to_string();
  const core::Clock& clock = ctx.clock;
  // The place in the rate windows is taken before the visit, while the sender is not yet known,
  // so that one visit checks and stores the message of any sender; it is given back below when
  // the sender turns out to be a verified contact or the request is refused before the check.
  const std::optional<InboundRateSlot> slot =
      take_inbound_slot(ctx.state, peer, ctx.clock.monotonic_now(), source);
  auto visit = [dir, stores = ctx.stores, shared_request, profile, peer_text, &clock,
                descriptors = ctx.verified_descriptors, ui_events = ctx.ui_events,
                admitted = slot.has_value()]() -> EnvelopeCheck {
    auto db = storage::borrow_db(stores, dir);
    if (!db) {
      return {std::string(reason::kStorageUnavailable), false, false, std::nullopt};
    }
    auto envelope = records::direct_request_envelope(*shared_request);
    if (!envelope) {
      return {std::string(envelope.error()), false, false, std::nullopt};
    }
    // Whether the sender is verified and whether the peer speaks for its key, in one read; a
    // failed read counts as neither.
    const auto standing = storage::key_standing(*db, envelope->sender_public_key);
    const bool verified = standing && standing->verified;
    if (!verified && !admitted) {
      return {std::string(reason::kRateLimited), false, false, std::nullopt};
    }
    KeyedSession keyed = hold_session(profile.get());
    if (!keyed.session) {
      return {std::string(reason::kProfileLocked), verified, true, std::nullopt};
    }
    // The peer of a contact this message creates is the connection's own peer.
    const bool speaks =
        standing && peer_speaks_for_key(*db, envelope->sender_public_key, standing->first_peer_id,
                                        peer_text, UnknownKey::Accept);
    StoreResult stored =
        store_envelope(*db, dir, *keyed.session, *shared_request, *envelope, peer_text, clock,
                       descriptors.get(), {profile.get(), clock, ui_events}, speaks);
    return {std::nullopt, verified, true, std::move(stored)};
  };
  auto visiting = on_blocking_pool(ctx, std::move(visit));
  EnvelopeCheck checked = co_await std::move(visiting);
  if (slot && (checked.verified || !checked.rate_checked)) {
    return_inbound_slot(ctx.state, *slot);
  }
  if (checked.refusal) {
    co_return refuse(request, *checked.refusal);
  }
  StoreResult stored = std::move(*checked.stored);
  if (stored.refusal) {
    co_return refuse(request, *stored.refusal);
  }
  // Without the wake the accepted stream waited for the outbox's next timed drain, up to
  // ten seconds, while the two sides were connected.
  for (auto& woken : stored.outbox_wakes)
    (void)ctx.outbox_wakes.send(OutboxPeerWake{std::move(woken)});
  co_return records::DirectResponse::received(request.message_id);
}

}  // namespace halvo::p2p
