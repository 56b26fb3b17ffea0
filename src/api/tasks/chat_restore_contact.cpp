/*
 * Pulls one direct chat's history page by page from the contact's node and applies it to the local
 * store. One request object carries the whole exchange: its id stays fixed, its cursors advance
 * with each page of events, and its times and signature are renewed before the next page. The loop
 * handles three answers: pending consent waits and asks again, a denial ends the restore, and a
 * bundle is verified, applied and counted. Peer key, descriptor, count writing and the closing
 * event come from the shared restore helpers.
 */
#include "api/tasks/chat_restore_contact.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/route_filters.h"
#include "api/tasks/chat_restore.h"
#include "api/views/event_payloads.h"
#include "codec/value.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "p2p/chat_restore/chat_restore_protocol.h"
#include "storage/chat_restore_apply.h"
#include "storage/contact_lookup.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"

namespace halvo::api {

namespace {

const core::Logger kLog{"halvo::api::commands"};

constexpr std::uint32_t kPageEvents = 200;
// 256 KiB, sent as max_bytes next to the event limit.
constexpr std::uint64_t kPageBytes = 262144;
// Must outlast the consent wait, since a pending request is sent again with its old times. By
// default the wait is 90 s plus a last pause of 2 s, which fits in 120 s.
constexpr std::chrono::seconds kRequestValidity{120};

// One cursor per origin device: the highest sequence received from it so far.
void advance_cursors(std::vector<storage::SyncCursor>& cursors,
                     const std::vector<storage::SyncJournalEvent>& events) {
  for (const auto& event : events) {
    auto found = std::find_if(cursors.begin(), cursors.end(), [&](const auto& c) {
      return c.origin_device_id == event.origin_device_id;
    });
    // Events need not arrive in sequence order. For one origin device, sequences 4, 7, 5 create
    // the cursor at 4, raise it to 7 and leave it there; another origin gets its own cursor.
    if (found == cursors.end()) {
      cursors.push_back({event.origin_device_id, event.sequence});
    } else if (event.sequence > found->applied_sequence) {
      found->applied_sequence = event.sequence;
    }
  }
}

}  // namespace

core::Result<ContactRestoreCounts> restore_chat_from_contact(CommandContext& context,
                                                             std::string_view chat_id,
                                                             const ContactRestoreTiming& timing) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto contact_key, restore_chat_peer_key(db, chat_id));
  HALVO_TRY_ASSIGN(auto routes, storage::verified_contact_routes_by_public_key(db, contact_key));
  if (!routes) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  auto peer = address::PeerId::parse(routes->peer_id);
  if (!peer) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  std::vector<address::Multiaddr> addresses;
  for (const auto& text : routes->dial_addrs) {
    // An address that parse_route_address does not accept is left out without failing the restore,
    // so the list may end up shorter than the stored one, or empty.
    if (auto address = parse_route_address(text)) {
      addresses.push_back(std::move(*address));
    }
  }

  // The descriptor names this node's peer id, which the contact compares with the connection
  // the request comes on.
  HALVO_TRY_ASSIGN(auto descriptor, restore_descriptor(context, db, session));
  HALVO_TRY_ASSIGN(auto device_key,
                   storage::load_device_signing_key(db, session.storage_key.view()));
  // The request is signed with the device's own key, not the account's, so a missing device key
  // ends the restore before the contact is asked.
  if (!device_key) {
    return core::fail(core::AppErrorKind::IllegalState);
  }

  p2p::ChatRestoreRequest request;
  request.request_id = core::new_uuid_v4();
  request.requester_descriptor = std::move(descriptor);
  request.max_events = kPageEvents;
  request.max_bytes = kPageBytes;
  // Each page is asked for with fresh times under the same request id: a long history takes
  // longer than one request's validity, and the contact's consent holds for the request id.
  const auto stamp = [&] {
    // Wall-clock time, because the contact reads these values; the consent deadline below uses the
    // steady clock, which a change of the system time does not move.
    const auto now = std::chrono::system_clock::now();
    request.created_at = core::format_rfc3339(now);
    request.expires_at = core::format_rfc3339(now + kRequestValidity);
    // Signing comes last, after the times and, for later pages, the moved cursors are in place. A
    // field changed after this call would no longer be the one that was signed.
    p2p::sign_chat_restore_request(request, *device_key);
  };
  stamp();

  ContactRestoreCounts counts;
  // The wait for the contact's consent; it starts again after each page, should the contact's
  // node ask its user once more (a node that restarted has forgotten the consent).
  auto deadline = std::chrono::steady_clock::now() + timing.consent_wait;
  emit_chat_restore_progress(context.port(), chat_id, "asking", codec::Value());
  for (;;) {
    // A failed request ends the restore at once, as there is no second source to turn to. The
    // cursors are local to this call, so a later restore starts again from the beginning.
    HALVO_TRY_ASSIGN(auto answer, context.port().request_chat_restore(*peer, addresses, request));
    if (std::holds_alternative<p2p::ChatRestorePendingConsent>(answer.value)) {
      const auto left = deadline - std::chrono::steady_clock::now();
      // The deadline is tested only on a pending answer. With 1 s left the code still sleeps the
      // full 2 s and asks once more; a bundle that arrives then is accepted, while another pending
      // answer times out.
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return core::fail(core::AppError::internal("consent_timeout"));
      }
      // Rounded down to whole seconds: 1.9 s left is reported as 1, and less than a second as 0.
      const auto seconds_left = std::chrono::duration_cast<std::chrono::seconds>(left).count();
      emit_chat_restore_progress(
          context.port(), chat_id, "awaiting_consent",
          restore_count_members({{"seconds_left", static_cast<std::uint64_t>(seconds_left)}}));
      std::this_thread::sleep_for(timing.ask_again_after);
      continue;
    }
    if (auto* denied = std::get_if<p2p::ChatRestoreDenied>(&answer.value)) {
      return core::fail(core::AppError::internal(denied->reason));
    }
    // The other two answers are handled above. A new alternative in the variant needs its own
    // branch before this line, or std::get throws.
    auto& bundle = std::get<p2p::ChatRestoreBundle>(answer.value);
    // Checked before the test for an empty page, so even an answer that says there is nothing more
    // has to verify against the contact's key and this request id.
    if (auto refused = p2p::verify_chat_restore_bundle(contact_key, request.request_id,
                                                       bundle.events, bundle.signature)) {
      return core::fail(core::AppError::internal(std::string(*refused)));
    }
    if (bundle.events.empty()) {
      break;
    }
    // Moving the cursors before applying loses nothing: if an event fails to apply, the function
    // returns and the cursors go with it.
    advance_cursors(request.cursors, bundle.events);
    for (const auto& event : bundle.events) {
      HALVO_TRY_ASSIGN(auto outcome, storage::apply_restored_chat_event(
                                         db, session.storage_key.view(), session.signing_key,
                                         session.public_key, contact_key, event));
      switch (outcome) {
        case storage::RestoredEventOutcome::Applied:
          ++counts.applied;
          break;
        case storage::RestoredEventOutcome::Duplicate:
          ++counts.duplicate;
          break;
        case storage::RestoredEventOutcome::Skipped:
          ++counts.skipped;
          break;
      }
    }
    emit_chat_restore_progress(context.port(), chat_id, "receiving",
                               restore_count_members({{"applied", counts.applied}}));
    if (!bundle.has_more) {
      break;
    }
    // Runs after the cursors moved, so the next request is signed with its new position.
    stamp();
    deadline = std::chrono::steady_clock::now() + timing.consent_wait;
  }
  announce_restored(context, chat_id, counts.applied);
  core::log_info(kLog, "contact chat restore finished",
                 {{"chat_id", chat_id},
                  {"applied", counts.applied},
                  {"duplicate", counts.duplicate},
                  {"skipped", counts.skipped}});
  return counts;
}

void restore_chat_history_from_contact(CommandContext& context, const shell::InvokeRequest& request,
                                       shell::Responder& responder) {
  auto args = args_or_reject<ChatIdArgs>(request, responder);
  if (!args) {
    return;
  }
  // Uses the default timing, so this call can hold its pool thread through the full consent wait.
  auto result = restore_chat_from_contact(context, args->chat_id);
  answer_value(responder, result,
               [](codec::JsonWriter& writer, const ContactRestoreCounts& counts) {
                 // Lists skipped where the own-device answer has deferred, and no device counts,
                 // since a single peer is asked.
                 write_restore_counts(writer, {{"applied", counts.applied},
                                               {"duplicate", counts.duplicate},
                                               {"skipped", counts.skipped}});
               });
}

}  // namespace halvo::api
