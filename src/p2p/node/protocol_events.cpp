#include "p2p/node/protocol_events.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>
#include <variant>

#include "p2p/base/own_members.h"
#include "p2p/calls/call_signal_delivery.h"
#include "p2p/chat_restore/chat_restore_service.h"
#include "p2p/devices/device_sync_service.h"
#include "p2p/devices/pairing_service.h"
#include "p2p/dispatch/direct_message_commands.h"
#include "p2p/dispatch/file_chunk_commands.h"
#include "p2p/federation/catalog_exchange.h"
#include "p2p/handlers/direct_message.h"
#include "p2p/handlers/file_chunk.h"
#include "p2p/handlers/profile_exchange.h"
#include "p2p/handlers/read_receipt.h"
#include "p2p/handlers/realtime_bridge.h"
#include "p2p/handlers/unserved_requests.h"
#include "p2p/handlers/webrtc_signal.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/node/mailbox_events.h"
#include "p2p/presence/inbound_announcement.h"
#include "p2p/presence/route_query.h"
#include "p2p/webrtc/data_route.h"

namespace halvo::p2p {
namespace {

Task<void> done() {
  co_return;
}

Task<void> direct_message(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  DirectMessageHandler handler(ctx);
  auto handling = handler.handle(std::move(event));
  (void)co_await std::move(handling);
}

Task<void> read_receipt(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  ReadReceiptHandler handler(ctx);
  auto handling = handler.handle(std::move(event));
  co_await std::move(handling);
}

Task<void> call_signal(NodeContext& ctx, libp2p::RequestResponseEvent& event) {
  auto handling = handle_call_signal_event(ctx, event);
  (void)co_await std::move(handling);
}

// One arm per own protocol (base/own_members.h), each handed the event that
// handle_protocol_event keeps in its frame and returning the work to await: a protocol without
// an arm does not compile.
struct InboundRouter {
  NodeContext& ctx;
  libp2p::RequestResponseEvent& event;

  template <class Other>
  Task<void> operator()(Other) const = delete;

  Task<void> operator()(member::DirectMessage) const {
    return direct_message(ctx, std::move(event));
  }
  Task<void> operator()(member::FileTransfer) const {
    return handle_file_chunk_event(ctx, std::move(event));
  }
  Task<void> operator()(member::BootstrapCatalog) const {
    return handle_catalog_event(ctx, std::move(event));
  }
  Task<void> operator()(member::ReadReceipt) const { return read_receipt(ctx, std::move(event)); }
  Task<void> operator()(member::Presence) const {
    return handle_presence_event(ctx, std::move(event));
  }
  Task<void> operator()(member::RouteQuery) const {
    return handle_route_query_event(ctx, std::move(event));
  }
  Task<void> operator()(member::CallSignal) const { return call_signal(ctx, event); }
  Task<void> operator()(member::ChatRestore) const {
    return handle_chat_restore_event(ctx, std::move(event));
  }
  Task<void> operator()(member::WebRtcSignal) const {
    return handle_webrtc_signal_event(ctx, std::move(event));
  }
  Task<void> operator()(member::Mailbox) const {
    return handle_mailbox_event(ctx, std::move(event));
  }
  Task<void> operator()(member::ProfileAvatar) const {
    return handle_profile_avatar_event(ctx, std::move(event));
  }
  Task<void> operator()(member::ProfileCard) const {
    return handle_profile_card_event(ctx, std::move(event));
  }
  Task<void> operator()(member::DevicePair) const {
    return handle_device_pair_event(ctx, std::move(event));
  }
  Task<void> operator()(member::DeviceSync) const {
    return handle_device_sync_event(ctx, std::move(event));
  }
  // Only this node's own requests use these; their answers and failures were completed above,
  // and an inbound request was settled at once (handlers/unserved_requests.h).
  Task<void> operator()(member::TurnCredentials) const { return done(); }
  Task<void> operator()(member::RealtimeBridge) const {
    return handle_realtime_bridge_event(ctx, std::move(event));
  }
};

}  // namespace

bool complete_protocol_request(NodeContext& ctx, const libp2p::RequestResponseEvent& event) {
  return complete_direct_message(ctx, event) || complete_lane_request(ctx, event);
}

Task<void> handle_protocol_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  if (complete_protocol_request(ctx, event)) {
    co_return;
  }
  if (complete_file_chunk(ctx, event)) {
    co_return;
  }
  if (settle_unserved_request(ctx, event)) {
    co_return;
  }
  const std::optional<OwnMember> member = own_member(event.member);
  if (!member) {
    co_return;
  }
  // The event stays in this frame until its arm's work has finished.
  auto routed = std::visit(InboundRouter{ctx, event}, *member);
  co_await std::move(routed);
}

}  // namespace halvo::p2p
