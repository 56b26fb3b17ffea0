/*
 * Answers a pairing request in stages: it takes the pairing out of the slot, registers the joining
 * device on the blocking pool, then builds the response. The pairing is claimed before the store
 * work begins, so while the coroutine is suspended a second request finds the slot empty. When
 * registration returns a refusal, the claim is offered back to the slot; when it succeeds, the
 * claim is simply dropped, which ends the pairing. The event handler sends the response on the
 * channel the request came in on.
 */
#include "p2p/devices/pairing_service.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/log.h"
#include "core/log_if_failed.h"
#include "core/text.h"
#include "core/time.h"
#include "p2p/base/keyed_session.h"
#include "p2p/devices/pair_request_checks.h"
#include "p2p/devices/pairing_slot_rules.h"
#include "records/device_pairing.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"
#include "storage/local_device.h"
#include "storage/store_pool.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::devices"};

using records::DevicePairRequest;
using records::DevicePairResponse;

// What registering the joining device gave: this device's signed descriptor and label, or the
// refusal.
struct Registration {
  // When set, own is still default-constructed and must not be sent; own_label may already be
  // filled, because it is read before the signing step.
  std::optional<std::string_view> refusal;
  records::DeviceDescriptor own;
  std::optional<std::string> own_label;
};

// Runs on the blocking pool, so it works from its arguments and takes no NodeContext. The joining
// device is stored before this device's descriptor is signed, so a retry after
// kPairLocalDeviceUnavailable goes through the upsert again for the same device.
Registration register_joining_device(storage::StorePool* stores, const std::filesystem::path& dir,
                                     const storage::UnlockedSession& session,
                                     const DevicePairRequest& request,
                                     const std::string& local_peer, const core::Clock& clock) {
  Registration out;
  auto db = storage::borrow_db(stores, dir);
  if (!db) {
    out.refusal = kPairStorageUnavailable;
    return out;
  }
  const auto& joining = request.descriptor;
  if (auto stored =
          storage::upsert_account_device(**db, joining, core::format_rfc3339(clock.wall_now()));
      !stored) {
    core::log_debug(kLog, "pairing device registration failed", {{"err", stored.error()}});
    out.refusal = kPairStorageUnavailable;
    return out;
  }
  // The label cannot fail the pairing: a missing one, one that trims to nothing (only spaces, say)
  // or a failed write still leaves the device registered.
  if (request.device_label) {
    const std::string_view label = core::trim_unicode(*request.device_label);
    if (!label.empty()) {
      core::log_if_failed(
          kLog, "pairing device label not stored",
          storage::set_account_device_label(**db, joining.account_id, joining.device_id, label));
    }
  }
  // A failed read or an absent row leaves own_label empty instead of refusing.
  if (auto local = storage::get_local_device(**db); local && *local) {
    out.own_label = std::move((*local)->label);
  }
  auto own = storage::sign_local_device_descriptor(**db, session.signing_key, session.public_key,
                                                   local_peer, clock);
  if (!own || !*own) {
    out.refusal = kPairLocalDeviceUnavailable;
    return out;
  }
  out.own = std::move(**own);
  return out;
}

// Without a profile there is no slot to return to and the claim is dropped. Otherwise
// restore_pairing decides, so a pairing begun or withdrawn during the store work wins over the old
// claim.
void put_back(NodeContext& ctx, PairingClaim claim) {
  if (!ctx.profile) {
    return;
  }
  auto shared = std::make_shared<PairingClaim>(std::move(claim));
  core::log_if_failed(kLog, "pairing slot not restored",
                      ctx.profile->with_pairing_slot(
                          [&](PairingSlot& slot) { restore_pairing(slot, std::move(*shared)); }));
}

Task<DevicePairResponse> answer(NodeContext& ctx, const PeerId& peer,
                                std::shared_ptr<const DevicePairRequest> request) {
  // Working from a copy keeps the account key checked below and the signing key used on the pool
  // from one and the same session, whatever happens to the profile while this coroutine is
  // suspended.
  std::optional<storage::UnlockedSession> copied = copy_session(ctx.profile.get());
  if (!copied) {
    co_return DevicePairResponse::rejected(kPairProfileLocked);
  }
  auto session = std::make_shared<const storage::UnlockedSession>(std::move(*copied));
  const std::string peer_text = peer.to_string();

  PairingRedeem redeemed;
  redeemed.refusal = kPairNoActivePairing;
  auto ran = ctx.profile->with_pairing_slot([&](PairingSlot& slot) {
    redeemed = redeem_pairing(slot, *request, session->public_key, peer_text, ctx.clock.wall_now(),
                              ctx.clock.monotonic_now());
  });
  // A slot that could not be used is answered like an empty one.
  if (!ran || !*ran) {
    co_return DevicePairResponse::rejected(kPairNoActivePairing);
  }
  if (redeemed.refusal) {
    if (*redeemed.refusal != kPairNoActivePairing) {
      core::log_warn(kLog, "device pairing request rejected",
                     {{"peer_id", peer_text}, {"reason", *redeemed.refusal}});
    }
    if (redeemed.dropped_for_wrong_codes) {
      core::log_warn(kLog, "device pairing ended after repeated wrong codes",
                     {{"peer_id", peer_text}});
    }
    co_return DevicePairResponse::rejected(*redeemed.refusal);
  }

  // The closure shares ownership of session and request and holds its own directory and peer id,
  // so it does not depend on this coroutine's locals. The clock is captured by reference and must
  // outlive the work.
  auto work = [stores = ctx.stores, dir = ctx.profile_dir, session, request,
               local = ctx.local_peer_id.to_string(), &clock = ctx.clock] {
    return register_joining_device(stores, dir, *session, *request, local, clock);
  };
  auto registering = on_blocking_pool(ctx, std::move(work));
  Registration registered = co_await std::move(registering);
  if (registered.refusal) {
    // The claim is present here, since redeem_pairing fills it whenever it gives no refusal.
    put_back(ctx, std::move(*redeemed.claim));
    co_return DevicePairResponse::rejected(*registered.refusal);
  }
  if (ctx.ui_events) {
    ctx.ui_events("own-devices-changed", "null");
  }
  core::log_info(kLog, "device pairing completed (initiator side)",
                 {{"peer_id", peer_text}, {"device_id", request->descriptor.device_id}});
  co_return DevicePairResponse::paired(std::move(registered.own), std::move(registered.own_label));
}

}  // namespace

Task<void> handle_device_pair_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  using E = libp2p::RequestResponseEvent;
  if (auto* inbound = std::get_if<E::Request>(&event.message)) {
    auto decoded = DevicePairRequest::from_cbor(inbound->request);
    if (!decoded) {
      core::log_debug(kLog, "device pairing request unreadable",
                      {{"peer", event.peer.to_string()}, {"error", decoded.error().text()}});
      // With no decoded request there is nothing to answer, so the channel is given up explicitly.
      ctx.swarm->request_response().drop_response(inbound->channel);
      co_return;
    }
    auto request = std::make_shared<const DevicePairRequest>(std::move(*decoded));
    auto answering = answer(ctx, event.peer, request);
    const DevicePairResponse response = co_await std::move(answering);
    // A closed channel drops the answer; the asker has gone.
    (void)ctx.swarm->request_response().send_response(inbound->channel, response.to_cbor());
    co_return;
  }
  if (auto* failed = std::get_if<E::InboundFailed>(&event.message)) {
    core::log_debug(kLog, "inbound device pairing failure",
                    {{"peer", event.peer.to_string()}, {"error", failed->failure.display()}});
  }
  co_return;
}

}  // namespace halvo::p2p
