/*
 * Answers a contact's requests for chat history, a page at a time, once the user has agreed. Each
 * request passes through answer, which decodes and checks it and then looks up its request_id in
 * the consent table: a new id prompts the user, a repeat gets pending, a refusal or a page.
 * decide_chat_restore_consent records the choice in that same table, so the asker learns of it
 * only by repeating the request. Store reads run on the blocking pool with captured copies or
 * shared pointers, and the consent table is not touched from those jobs.
 */
#include "p2p/chat_restore/chat_restore_service.h"

#include <algorithm>
#include <memory>

#include "codec/json_writer.h"
#include "core/log.h"
#include "p2p/base/keyed_session.h"
#include "p2p/chat_restore/chat_restore_protocol.h"
#include "storage/contact_lookup.h"
#include "storage/store_pool.h"
#include "storage/sync_journal.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::chat_restore"};

// Upper limits for one page, whatever the request asks for. The byte limit is compared with the
// payload_json sizes of the events sent, not with the size of the encoded response.
constexpr std::int64_t kMaxPageEvents = 200;
constexpr std::int64_t kMaxPageBytes = 262144;

ChatRestoreResponse denied(std::string_view reason) {
  return ChatRestoreResponse{ChatRestoreDenied{std::string(reason)}};
}

// The profile's view of the asking account: whether it is a verified contact; none when the
// store does not open.
std::optional<bool> verified_requester(storage::StorePool* stores, const std::filesystem::path& dir,
                                       std::string_view key) {
  auto db = storage::borrow_db(stores, dir);
  if (!db) {
    return std::nullopt;
  }
  return storage::is_verified_public_key(*db, key);
}

struct PromptFacts {
  std::int64_t events = 0;
  std::int64_t bytes = 0;
  std::string name;
};

// A store that does not open, or a failed usage query, leaves zeros and an empty name, so the
// prompt still appears. The figures are read from the journal before chat_restore_item_for_peer
// drops or rewrites events, so what is sent can differ.
PromptFacts prompt_facts(storage::StorePool* stores, const std::filesystem::path& dir,
                         const storage::UnlockedSession& session, std::string_view key) {
  PromptFacts facts;
  auto db = storage::borrow_db(stores, dir);
  if (!db) {
    return facts;
  }
  if (auto usage = storage::sync_journal_conversation_usage(*db, key, storage::kSyncMessageKinds)) {
    facts.events = usage->count;
    facts.bytes = usage->bytes;
  }
  facts.name = storage::contact_display_name_by_public_key(*db, session.storage_key.view(), key)
                   .value_or(std::string());
  return facts;
}

// The next page of the conversation after the request's cursors, in what is sent of it: pages
// whose events are all left out are passed over in the same request; one event larger than the
// byte budget still goes alone.
core::Result<ChatRestoreBundle> build_bundle(storage::StorePool* stores,
                                             const std::filesystem::path& dir,
                                             const storage::UnlockedSession& session,
                                             const ChatRestoreRequest& request,
                                             const std::string& key) {
  HALVO_TRY_ASSIGN(auto db, storage::borrow_db(stores, dir));
  // A working copy: the request is shared and const, and the cursors move as pages are read.
  std::vector<storage::SyncCursor> cursors = request.cursors;
  // A max_events of 0 becomes 1 and 500 becomes 200.
  const std::int64_t limit =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(request.max_events), 1, kMaxPageEvents);
  // The minimum is taken while still unsigned, so a max_bytes above the signed 64-bit range
  // becomes 262144 instead of turning negative in the cast.
  const std::int64_t budget = static_cast<std::int64_t>(
      std::min<std::uint64_t>(request.max_bytes, static_cast<std::uint64_t>(kMaxPageBytes)));
  ChatRestoreBundle bundle;
  std::int64_t total = 0;
  for (;;) {
    HALVO_TRY_ASSIGN(
        auto page, storage::list_sync_journal(*db, session.storage_key.view(), cursors, limit,
                                              budget, key, std::span(storage::kSyncMessageKinds)));
    bool stopped = false;
    for (const auto& event : page.events) {
      // The cursor moves before the event is filtered, so events that are left out count as read
      // too. Otherwise a page with nothing to send would be read again without end. A device that
      // the request has no cursor for gets one at its first event.
      auto cursor = std::find_if(cursors.begin(), cursors.end(), [&](const auto& c) {
        return c.origin_device_id == event.origin_device_id;
      });
      if (cursor == cursors.end()) {
        cursors.push_back({event.origin_device_id, event.sequence});
      } else {
        cursor->applied_sequence = event.sequence;
      }
      auto item = chat_restore_item_for_peer(session.signing_key, key, event);
      if (!item) {
        continue;
      }
      // Counts the payload as sent, which for a received event is the rewritten one with its
      // envelope and key, not the stored one.
      total += static_cast<std::int64_t>(item->payload_json.size());
      // With a budget of 1000, items of 600 and 500 bytes make 1100, so the first goes and the
      // second waits for another request. A first item of 5000 bytes goes because the bundle is
      // still empty, and the item after it stops the page.
      if (!bundle.events.empty() && total > budget) {
        stopped = true;
        break;
      }
      bundle.events.push_back(std::move(*item));
    }
    // The cursor has already passed the event that did not fit, but these cursors are local and
    // are not sent, so has_more is what tells the asker to come back.
    if (stopped) {
      bundle.has_more = true;
      break;
    }
    // Read on only while there is nothing to send and the journal has more. If it ends with
    // nothing found, an empty bundle with has_more false is signed and returned.
    if (bundle.events.empty() && page.has_more) {
      continue;
    }
    bundle.has_more = page.has_more;
    break;
  }
  // Signed last, over the events as rewritten for the requester; the request_id in the text binds
  // the page to this request.
  bundle.signature =
      sign_chat_restore_bundle(session.signing_key, request.request_id, bundle.events);
  return bundle;
}

std::string consent_payload(const std::string& request_id, const std::string& key,
                            const PromptFacts& facts) {
  std::string out;
  codec::JsonWriter writer(out);
  writer.begin_object();
  writer.key("request_id");
  writer.write_string(request_id);
  writer.key("contact_public_key");
  writer.write_string(key);
  writer.key("contact_name");
  writer.write_string(facts.name);
  writer.key("events");
  // Clamped before the cast, since a count of -1 would otherwise be written as
  // 18446744073709551615.
  writer.write_uint(static_cast<std::uint64_t>(std::max<std::int64_t>(facts.events, 0)));
  writer.key("bytes");
  writer.write_uint(static_cast<std::uint64_t>(std::max<std::int64_t>(facts.bytes, 0)));
  writer.end_object();
  return out;
}

Task<ChatRestoreResponse> answer(NodeContext& ctx, const PeerId& peer, core::ByteView bytes) {
  std::optional<storage::UnlockedSession> copied = copy_session(ctx.profile.get());
  if (!copied) {
    co_return denied("profile_locked");
  }
  // The jobs below share this copy of the session, so they can finish with its keys even if the
  // profile changes while the coroutine is suspended.
  auto session = std::make_shared<const storage::UnlockedSession>(std::move(*copied));
  auto decoded = ChatRestoreRequest::from_cbor(bytes);
  if (!decoded) {
    // Refused, not failed: the asker repeats its request while the answer is pending, and a
    // reset stream would read as a passing transport fault; a refusal ends the restore at once.
    co_return denied(kRestoreInvalidRequest);
  }
  auto request = std::make_shared<const ChatRestoreRequest>(std::move(*decoded));
  const std::string key = request->requester_descriptor.account_id;

  auto look_up = [stores = ctx.stores, dir = ctx.profile_dir, key] {
    return verified_requester(stores, dir, key);
  };
  auto looking = on_blocking_pool(ctx, std::move(look_up));
  const std::optional<bool> verified = co_await std::move(looking);
  // An empty result is kept apart from false, so a store that does not open is not reported as an
  // unverified contact.
  if (!verified) {
    co_return denied("storage_unavailable");
  }
  const std::string peer_text = peer.to_string();
  if (auto refusal =
          check_chat_restore_request(*request, peer_text, *verified, ctx.clock.wall_now())) {
    core::log_warn(kLog, "chat restore request rejected",
                   {{"peer_id", peer_text}, {"reason", *refusal}});
    co_return denied(*refusal);
  }

  auto& consents = ctx.state.chat_restore.consents;
  // Consent times use the monotonic clock, so setting the system clock does not shift them; the
  // request's own times are compared with wall time above.
  const auto now = ctx.clock.monotonic_now();
  consents.expire(now, key);
  if (const auto* entry = consents.find(request->request_id)) {
    // The asker chooses the request_id, so an id already in the table must not give another
    // account the decision made for the first one.
    if (entry->requester_key != key) {
      co_return denied("session_account_mismatch");
    }
    if (entry->state == RestoreConsentState::Pending) {
      co_return ChatRestoreResponse{ChatRestorePendingConsent{}};
    }
    if (entry->state == RestoreConsentState::Declined) {
      co_return denied("declined");
    }
    // Reached for any state other than Pending or Declined, so a state added to
    // RestoreConsentState would be served pages unless it is handled above.
    auto build = [stores = ctx.stores, dir = ctx.profile_dir, session, request, key] {
      return build_bundle(stores, dir, *session, *request, key);
    };
    auto building = on_blocking_pool(ctx, std::move(build));
    auto bundle = co_await std::move(building);
    if (!bundle) {
      core::log_warn(kLog, "chat restore page failed", {{"err", bundle.error()}});
      co_return denied("journal_unavailable");
    }
    // Goes by request_id, not through entry, because the table may have changed during the wait.
    // The time is read afresh since building takes a while, and a failed page does not get here.
    consents.served(request->request_id, ctx.clock.monotonic_now());
    co_return ChatRestoreResponse{std::move(*bundle)};
  }
  // Only an id that is not in the table gets this far, so repeats of a known request are not held
  // back by the prompt limit.
  if (!consents.may_prompt(key)) {
    co_return denied("rate_limited");
  }
  auto measure = [stores = ctx.stores, dir = ctx.profile_dir, session, key] {
    return prompt_facts(stores, dir, *session, key);
  };
  auto measuring = on_blocking_pool(ctx, std::move(measure));
  const PromptFacts facts = co_await std::move(measuring);
  // The table may have changed while the store was read: a repeat of this request that came
  // meanwhile has made the entry already.
  if (consents.find(request->request_id) != nullptr) {
    co_return ChatRestoreResponse{ChatRestorePendingConsent{}};
  }
  // The entry is made before the event is raised, so a decision that follows at once finds it. Its
  // time is the one read before the store lookup.
  consents.start(request->request_id, key, now);
  if (ctx.ui_events) {
    ctx.ui_events("chat-restore-consent", consent_payload(request->request_id, key, facts));
  }
  core::log_info(kLog, "chat restore consent requested",
                 {{"peer_id", peer_text},
                  {"request_id", request->request_id},
                  {"events", facts.events},
                  {"bytes", facts.bytes}});
  co_return ChatRestoreResponse{ChatRestorePendingConsent{}};
}

}  // namespace

// The event is taken by value so that the request bytes and the channel stay in the coroutine
// frame while answer is suspended; ctx is a reference and must outlive the task.
Task<void> handle_chat_restore_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  if (auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&event.message)) {
    auto answering = answer(ctx, event.peer, request->request);
    const ChatRestoreResponse response = co_await std::move(answering);
    (void)ctx.swarm->request_response().send_response(request->channel, response.to_cbor());
    co_return;
  }
  if (auto* failed = std::get_if<libp2p::RequestResponseEvent::InboundFailed>(&event.message)) {
    core::log_debug(kLog, "inbound chat restore failure",
                    {{"peer", event.peer.to_string()}, {"error", failed->failure.display()}});
  }
  co_return;
}

void decide_chat_restore_consent(NodeContext& ctx, DecideChatRestoreConsent decision) {
  const bool known = ctx.state.chat_restore.consents.decide(decision.request_id, decision.allow);
  if (known) {
    core::log_info(kLog, "chat restore consent decided",
                   {{"request_id", decision.request_id}, {"allow", decision.allow}});
  }
  // Sent for an unknown id as well, so the caller gets an answer either way.
  decision.reply.send(known);
}

}  // namespace halvo::p2p
