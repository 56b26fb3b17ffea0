/*
 * Records which device of a contact a message came from, once its descriptor has passed the
 * signature check and matches the peer on the connection. The record is three writes on the
 * caller's store: the device row, the pruning of old LAN routes and the chat's preferred device. A
 * record that is still fresh skips the first and the last. Nothing is returned, so the caller
 * learns of failures only through the log.
 */
#include "p2p/handlers/sender_device.h"

#include "core/log.h"
#include "core/time.h"
#include "storage/contact_routes.h"
#include "storage/device_affinity.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"

namespace halvo::p2p {

namespace {
const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// A failure here is logged and swallowed, so the caller goes on with its remaining steps.
void prune_lan_routes(storage::Storage& storage, const records::DirectRequest& request,
                      std::string_view transport_peer, const core::Clock& clock) {
  auto pruned = storage::prune_stale_lan_routes_for(storage, transport_peer,
                                                    request.sender_listen_addresses, clock);
  if (!pruned) {
    log_debug(kLog, "verified sender LAN route pruning failed",
              {{"err", pruned.error().message()}});
  }
}

}  // namespace

void check_sender_device_descriptor(storage::Storage& storage,
                                    const records::DirectRequest& request,
                                    std::string_view sender_account_id,
                                    std::string_view transport_peer, std::string_view chat_id,
                                    const core::Clock& clock, VerifiedDescriptors* verified) {
  if (!request.sender_device_descriptor) {
    return;
  }
  const auto& descriptor = *request.sender_device_descriptor;
  const auto now = clock.wall_now();
  const auto checked = verified != nullptr
                           ? verified->verify(descriptor, sender_account_id, now)
                           : storage::verify_device_descriptor(descriptor, sender_account_id, now);
  if (!checked) {
    log_warn(kLog, "sender device descriptor failed verification; ignored",
             {{"peer", std::string(transport_peer)}});
    return;
  }
  // A genuine descriptor can still belong to another device. If it names peer P1 while the message
  // came over P2, it is ignored, so that one device's connection does not refresh the record of
  // another.
  if (descriptor.device_peer_id != transport_peer) {
    log_warn(
        kLog, "sender device descriptor transport-peer mismatch; ignored",
        {{"peer", std::string(transport_peer)}, {"descriptor_peer", descriptor.device_peer_id}});
    return;
  }
  const std::string_view reason = storage::kAffinityReasonInboundContent;
  // A record already stored as it stands, stamped within the refresh, is not written again: a
  // commit per message would only move two stamps. The routes are still pruned; that writes
  // only when a route went stale.
  auto current = storage::inbound_device_record_current(storage, descriptor, chat_id, reason, now,
                                                        kDeviceSightingRefresh);
  // The outer test is whether the lookup worked, the inner whether the record is current. A failed
  // lookup counts as not current and goes on to the writes. With an unchanged record, a stamp 20 s
  // old ends here and one 90 s old is written again.
  if (current && *current) {
    prune_lan_routes(storage, request, transport_peer, clock);
    return;
  }
  // Up to three writes, committed once. Without the transaction (the write lock stayed busy)
  // each commits on its own, as they can.
  auto tx = storage.begin(storage::TransactionKind::Immediate);
  const std::string now_text = core::format_rfc3339(now);
  // The later steps build on the device row, so without it the function leaves before the routes,
  // the preferred device and the commit.
  if (auto stored = storage::upsert_account_device(storage, descriptor, now_text); !stored) {
    log_debug(kLog, "account device upsert failed", {{"err", stored.error().message()}});
    return;
  }
  prune_lan_routes(storage, request, transport_peer, clock);
  auto affinity =
      storage::set_chat_device_affinity(storage, chat_id, sender_account_id, descriptor.device_id,
                                        descriptor.device_peer_id, reason, now_text);
  // Unlike a failed device upsert, this failure does not return: the commit below still keeps the
  // device row and the pruned routes.
  if (!affinity) {
    log_debug(kLog, "chat device affinity update failed", {{"err", affinity.error().message()}});
  }
  if (tx) {
    if (auto committed = tx->commit(); !committed) {
      log_debug(kLog, "sender device record commit failed", {{"err", committed.error()}});
    }
  }
}

}  // namespace halvo::p2p
