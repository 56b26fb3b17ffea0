/*
 * Answers device-sync requests on the node strand. An inbound event is decoded, checked against
 * the unlocked profile and the store, and then handed as a pull or a push to a job on the blocking
 * pool, whose result becomes the answer. The coroutine waits for each job without blocking the
 * strand. The jobs take the session again under the key gate instead of using the copy made for
 * the checks, so reading and merging work with the key that is current when they run.
 */
#include "p2p/devices/device_sync_service.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "core/log.h"
#include "p2p/base/keyed_session.h"
#include "p2p/devices/device_reads.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"
#include "storage/store_pool.h"
#include "storage/sync_merge.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::device_sync"};

DeviceSyncResponse rejected(std::string_view reason) {
  return DeviceSyncResponse{DeviceSyncRejected{std::string(reason)}};
}

// Returns a reference into the request, so it holds only while the request lives and is not moved
// from. The lambda's explicit return type matters: without it the descriptor would be returned by
// value and the reference would dangle.
const records::DeviceDescriptor& descriptor_of(const DeviceSyncRequest& request) {
  return std::visit(
      [](const auto& ask) -> const records::DeviceDescriptor& { return ask.descriptor; },
      request.value);
}

const std::string& protocol_of(const DeviceSyncRequest& request) {
  return std::visit([](const auto& ask) -> const std::string& { return ask.protocol_version; },
                    request.value);
}

// What the store says of the asking peer: none when the store does not open; otherwise whether
// the peer is an active device of the account (a failed read counts as no).
std::optional<bool> active_device(storage::StorePool* stores, const std::filesystem::path& dir,
                                  const std::string& account, const std::string& peer) {
  // Keeps a store that does not open apart from a peer that is not active, because the two lead to
  // different refusals.
  auto db = storage::borrow_db(stores, dir);
  if (!db) {
    return std::nullopt;
  }
  return is_active_own_device(*db, account, peer);
}

// The session under the key gate: a key change waits until the step that opens or seals with
// the key is done, so the key read here is the store's for the whole step.
core::Result<KeyedSession> keyed(const ProfileRuntimeView* profile) {
  // The caller has to keep the returned object until its work with the key is done, since the hold
  // on the gate ends with it.
  KeyedSession held = hold_session(profile);
  if (!held.session) {
    return core::fail(core::AppErrorKind::ProfileLocked);
  }
  return held;
}

core::Result<storage::SyncJournalPage> read_page(storage::StorePool* stores,
                                                 const std::filesystem::path& dir,
                                                 const ProfileRuntimeView* profile,
                                                 const DeviceSyncPull& pull) {
  HALVO_TRY_ASSIGN(auto held, keyed(profile));
  const auto& session = *held.session;
  HALVO_TRY_ASSIGN(auto db, storage::borrow_db(stores, dir));
  // The asker's wish is brought into 1 to 200: 0 becomes 1, 50 stays 50 and 500 becomes 200.
  const auto limit = static_cast<std::int64_t>(
      std::clamp<std::uint32_t>(pull.max_events, 1, kDeviceSyncMaxEvents));
  // Cut to the limit before the cast, so even the largest unsigned value fits the signed type:
  // 1000000 becomes 262144.
  const auto budget = static_cast<std::int64_t>(std::min(pull.max_bytes, kDeviceSyncMaxBytes));
  // Only a view of the key in `pull`, which outlives this call; left empty, the page is not
  // restricted to one chat.
  std::optional<std::string_view> conversation;
  if (pull.conversation_key) {
    conversation = *pull.conversation_key;
  }
  return storage::list_sync_journal(*db, session.storage_key.view(), pull.cursors, limit, budget,
                                    conversation);
}

core::Result<storage::SyncMergeCounts> merge_push(storage::StorePool* stores,
                                                  const std::filesystem::path& dir,
                                                  const ProfileRuntimeView* profile,
                                                  const DeviceSyncPush& push,
                                                  const core::Clock& clock) {
  // The gate is taken before the store is borrowed, and `held` lives to the end of the function,
  // so the merge finishes before a key change can go on.
  HALVO_TRY_ASSIGN(auto held, keyed(profile));
  const auto& session = *held.session;
  HALVO_TRY_ASSIGN(auto db, storage::borrow_db(stores, dir));
  HALVO_TRY_ASSIGN(auto outcomes, storage::merge_sync_events(
                                      *db, dir, session.storage_key.view(), session.signing_key,
                                      session.public_key, push.events, clock));
  return storage::count_outcomes(outcomes);
}

}  // namespace

Task<DeviceSyncResponse> answer_device_sync_request(NodeContext& ctx, const PeerId& peer,
                                                    DeviceSyncRequest request) {
  // This copy serves the checks only. If the profile gets locked after them, the job fails in
  // keyed(), and the asker is told "apply_failed" or "journal_unavailable" instead of
  // "profile_locked".
  std::optional<storage::UnlockedSession> copied = copy_session(ctx.profile.get());
  if (!copied) {
    co_return rejected("profile_locked");
  }
  auto session = std::make_shared<const storage::UnlockedSession>(std::move(*copied));
  const std::string peer_text = peer.to_string();
  // The job runs on another thread, so it captures copies of the path, account and peer text and
  // does not refer to this frame.
  auto look_up = [stores = ctx.stores, dir = ctx.profile_dir, account = session->public_key,
                  peer_text] { return active_device(stores, dir, account, peer_text); };
  auto looking = on_blocking_pool(ctx, std::move(look_up));
  const std::optional<bool> active = co_await std::move(looking);
  if (!active) {
    co_return rejected("storage_unavailable");
  }
  const auto& descriptor = descriptor_of(request);
  // Worked out here but tested last, so an unknown device with a bad descriptor is told about the
  // descriptor. `*active` is also false when the device could not be read from an open store.
  const bool authorised = *active && descriptor.account_id == session->public_key;

  // The first failing test decides the reason, so the order of the branches is part of what the
  // asker sees.
  std::optional<std::string_view> refusal;
  if (protocol_of(request) != kDeviceSyncProtocol) {
    refusal = "unsupported_protocol";
  } else if (!ctx.verified_descriptors->verify(descriptor, session->public_key,
                                               ctx.clock.wall_now())) {
    // A valid descriptor is not enough: it has to name the peer at the other end of this
    // connection, so one device cannot present the descriptor of another.
    refusal = "descriptor_rejected";
  } else if (descriptor.device_peer_id != peer_text) {
    refusal = "descriptor_peer_mismatch";
  } else if (!authorised) {
    refusal = "unknown_device";
  }
  if (refusal) {
    core::log_warn(kLog, "device sync request rejected",
                   {{"peer_id", peer_text}, {"reason", *refusal}});
    co_return rejected(*refusal);
  }

  if (auto* push = std::get_if<DeviceSyncPush>(&request.value)) {
    // Moves the page out of the request, so `descriptor`, which refers into it, must not be read
    // from here on. The shared pointer keeps the page alive for as long as the job needs it.
    auto shared = std::make_shared<const DeviceSyncPush>(std::move(*push));
    auto merge = [stores = ctx.stores, dir = ctx.profile_dir, profile = ctx.profile, shared,
                  clock = &ctx.clock] {
      return merge_push(stores, dir, profile.get(), *shared, *clock);
    };
    auto merging = on_blocking_pool(ctx, std::move(merge));
    auto counts = co_await std::move(merging);
    if (!counts) {
      core::log_warn(kLog, "device sync push apply failed", {{"err", counts.error()}});
      co_return rejected("apply_failed");
    }
    // A push of nothing but duplicates or deferred events sends the page no refresh; the sink may
    // also be unset.
    if (counts->applied > 0 && ctx.ui_events) {
      ctx.ui_events("inbox-changed", empty_inbox_changed());
    }
    core::log_info(kLog, "device sync push page applied",
                   {{"peer_id", peer_text},
                    {"applied", counts->applied},
                    {"duplicate", counts->duplicate},
                    {"deferred", counts->deferred}});
    co_return DeviceSyncResponse{
        DeviceSyncPushAck{counts->applied, counts->duplicate, counts->deferred}};
  }
  // With the push handled above, the pull is the only alternative left, so std::get cannot throw
  // here.
  auto pull = std::make_shared<const DeviceSyncPull>(std::get<DeviceSyncPull>(request.value));
  auto read = [stores = ctx.stores, dir = ctx.profile_dir, profile = ctx.profile, pull] {
    return read_page(stores, dir, profile.get(), *pull);
  };
  auto reading = on_blocking_pool(ctx, std::move(read));
  auto page = co_await std::move(reading);
  if (!page) {
    core::log_warn(kLog, "device sync pull page failed", {{"err", page.error()}});
    co_return rejected("journal_unavailable");
  }
  co_return DeviceSyncResponse{DeviceSyncBatch{std::move(page->events), page->has_more}};
}

Task<void> handle_device_sync_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  using E = libp2p::RequestResponseEvent;
  // `request` points into `event`, which this coroutine holds by value, so the channel can still
  // be used after the wait below. Events that are neither a request nor an inbound failure pass
  // through without effect.
  if (auto* request = std::get_if<E::Request>(&event.message)) {
    auto& rr = ctx.swarm->request_response();
    auto decoded = DeviceSyncRequest::from_cbor(request->request);
    if (!decoded) {
      core::log_debug(kLog, "inbound device sync failure",
                      {{"peer", event.peer.to_string()}, {"error", decoded.error().message()}});
      rr.drop_response(request->channel);
      co_return;
    }
    auto answering = answer_device_sync_request(ctx, event.peer, std::move(*decoded));
    const DeviceSyncResponse response = co_await std::move(answering);
    // A closed channel drops the answer; the asker has gone.
    (void)rr.send_response(request->channel, response.to_cbor());
    co_return;
  }
  if (auto* failed = std::get_if<E::InboundFailed>(&event.message)) {
    core::log_debug(kLog, "inbound device sync failure",
                    {{"peer", event.peer.to_string()}, {"error", failed->failure.display()}});
  }
  co_return;
}

}  // namespace halvo::p2p
