/*
 * Runs one exchange in two phases over a transport passed in as a function: it asks for pages and
 * merges each into the local store, then reads the local journal and sends it out page by page.
 * Each phase keeps its own cursor list, which lives only for the call and tells the next round
 * where to continue. The first error ends the exchange, and nothing here undoes the pages already
 * merged. The second function is a ready transport that turns the node's asynchronous answer into
 * a blocking call.
 */
#include "p2p/devices/device_sync_exchange.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/reply_slot.h"
#include "storage/sync_merge.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::device_sync"};

core::AppError unexpected_response() {
  return core::AppError::internal("unexpected_response");
}

// Each event's origin moves up to its sequence (never down); a new origin is appended.
void advance_cursors(std::vector<storage::SyncCursor>& cursors,
                     const std::vector<storage::SyncJournalEvent>& events) {
  // With cursors {A: 5} and events A6, A7 and B1 the list becomes {A: 7, B: 1}; a late A4 would
  // leave A at 7.
  for (const auto& event : events) {
    auto it = std::find_if(cursors.begin(), cursors.end(), [&](const auto& c) {
      return c.origin_device_id == event.origin_device_id;
    });
    if (it == cursors.end()) {
      cursors.push_back({event.origin_device_id, event.sequence});
    } else {
      it->applied_sequence = std::max(it->applied_sequence, event.sequence);
    }
  }
}

}  // namespace

core::Result<DeviceSyncCounters> pull_device_sync_pages(
    const DeviceSyncTransport& send, const DeviceSyncLocal& local,
    const records::DeviceDescriptor& descriptor, std::optional<std::string> conversation_key) {
  DeviceSyncCounters counters;
  std::vector<storage::SyncCursor> cursors;
  for (std::uint32_t round = 0; round < kDeviceSyncMaxRounds; ++round) {
    DeviceSyncPull pull;
    pull.descriptor = descriptor;
    // Copied, not moved: the list is still needed to build the next round's request.
    pull.cursors = cursors;
    pull.conversation_key = conversation_key;
    HALVO_TRY_ASSIGN(auto response, send(DeviceSyncRequest{std::move(pull)}));
    if (auto* refusal = std::get_if<DeviceSyncRejected>(&response.value)) {
      return core::fail(core::AppError::internal(refusal->reason));
    }
    auto* batch = std::get_if<DeviceSyncBatch>(&response.value);
    if (batch == nullptr) {
      return core::fail(unexpected_response());
    }
    // An empty page ends the pull even if has_more is set, since the cursors would not move and
    // the next request would be the same.
    if (batch->events.empty()) {
      break;
    }
    HALVO_TRY_ASSIGN(
        auto outcomes,
        storage::merge_sync_events(local.db, local.profile_dir, local.storage_key, local.identity,
                                   local.own_public_key, batch->events, local.clock));
    // Only a merged page moves the cursors.
    advance_cursors(cursors, batch->events);
    const auto counts = storage::count_outcomes(outcomes);
    counters.pulled_applied += counts.applied;
    counters.pulled_duplicate += counts.duplicate;
    counters.pulled_deferred += counts.deferred;
    core::log_debug(kLog, "device sync page merged",
                    {{"round", round},
                     {"events", batch->events.size()},
                     {"applied", counts.applied},
                     {"duplicate", counts.duplicate},
                     {"has_more", batch->has_more}});
    if (!batch->has_more) {
      break;
    }
  }
  // The restore of one chat ends here, so its pushed counters stay at zero.
  if (conversation_key) {
    return counters;
  }
  // Starts empty, so each full sync offers the journal from its beginning, up to the round limit.
  std::vector<storage::SyncCursor> pushed;
  for (std::uint32_t round = 0; round < kDeviceSyncMaxRounds; ++round) {
    HALVO_TRY_ASSIGN(auto page, storage::list_sync_journal(
                                    local.db, local.storage_key, pushed, kDeviceSyncMaxEvents,
                                    static_cast<std::int64_t>(kDeviceSyncMaxBytes)));
    if (page.events.empty()) {
      break;
    }
    // Has to run before the events are moved into the request below. Moving the cursors ahead of
    // the answer loses nothing, because a failed push returns and this list goes with it.
    advance_cursors(pushed, page.events);
    DeviceSyncPush push;
    push.descriptor = descriptor;
    push.events = std::move(page.events);
    HALVO_TRY_ASSIGN(auto response, send(DeviceSyncRequest{std::move(push)}));
    if (auto* refusal = std::get_if<DeviceSyncRejected>(&response.value)) {
      return core::fail(core::AppError::internal(refusal->reason));
    }
    auto* ack = std::get_if<DeviceSyncPushAck>(&response.value);
    if (ack == nullptr) {
      return core::fail(unexpected_response());
    }
    counters.pushed_applied += ack->applied;
    counters.pushed_duplicate += ack->duplicate;
    counters.pushed_deferred += ack->deferred;
    if (!page.has_more) {
      break;
    }
  }
  return counters;
}

core::Result<DeviceSyncResponse> request_device_sync_via_node(const NodeCommandPost& post,
                                                              const PeerId& device,
                                                              DeviceSyncRequest request,
                                                              std::chrono::milliseconds limit) {
  auto [reply, slot] = core::make_reply_slot<core::Result<core::Bytes>>();
  if (!post(SendDeviceSyncRequest{std::move(reply), request.to_cbor(), device})) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  // Two layers come back: an empty optional means that no answer arrived within the limit, while
  // an error inside it came through the slot and is passed on unchanged.
  auto answer = slot.wait_for(limit);
  if (!answer) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  if (!*answer) {
    return core::fail(std::move(answer->error()));
  }
  auto response = DeviceSyncResponse::from_cbor(**answer);
  if (!response) {
    return core::fail(
        core::AppError::internal("invalid device sync response: " + response.error().message()));
  }
  return std::move(*response);
}

}  // namespace halvo::p2p
