/*
 * Routes a request-response event to the one place that deals with it. Three settling functions
 * see it first, by const or plain reference, and answer with a bool; if none takes it, the event's
 * member name picks the protocol's handler. A step that takes the event ends the coroutine, so no
 * two of them act on the same one. An event whose member matches no branch runs off the end and is
 * dropped without a log line.
 */
#include "p2p/handlers/protocol_events.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/calls/call_signal_delivery.h"
#include "p2p/dispatch/file_chunk_commands.h"
#include "p2p/dispatch/protocol_requests.h"
#include "p2p/federation/catalog_exchange.h"
#include "p2p/handlers/chat_restore_service.h"
#include "p2p/handlers/direct_message.h"
#include "p2p/handlers/file_chunk.h"
#include "p2p/handlers/mailbox_events.h"
#include "p2p/handlers/presence_announcement.h"
#include "p2p/handlers/read_receipt.h"
#include "p2p/handlers/route_query.h"
#include "p2p/handlers/unserved_requests.h"
#include "p2p/handlers/webrtc_signal.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/webrtc/data_route.h"

namespace halvo::p2p {

Task<void> handle_protocol_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  // These steps must come before the branches on the member name: an answer to a request of this
  // node carries the same member as a contact's inbound request. A response to a file chunk sent
  // from here, for example, would otherwise land in the handler for file-transfer events below.
  if (complete_protocol_request(ctx, event)) {
    co_return;
  }
  if (complete_file_chunk(ctx, event)) {
    co_return;
  }
  if (settle_unserved_request(ctx, event)) {
    co_return;
  }
  // The member is compared before the event is moved away, and the co_return of each branch keeps
  // the later comparisons from reading a moved-from event.
  if (event.member == kFileTransferMember) {
    auto handling = handle_file_chunk_event(ctx, std::move(event));
    co_await std::move(handling);
    co_return;
  }
  if (event.member == kDirectMessageMember) {
    // The handler object lives in this coroutine's frame, and its own coroutine uses it through
    // `this`, so it has to be awaited here before the branch returns.
    DirectMessageHandler handler(ctx);
    auto handling = handler.handle(std::move(event));
    (void)co_await std::move(handling);
    co_return;
  }
  if (event.member == kCatalogMember) {
    auto handling = handle_catalog_event(ctx, std::move(event));
    co_await std::move(handling);
    co_return;
  }
  if (event.member == kReadReceiptMember) {
    ReadReceiptHandler handler(ctx);
    auto handling = handler.handle(std::move(event));
    co_await std::move(handling);
    co_return;
  }
  if (event.member == kPresenceMember) {
    auto handling = handle_presence_event(ctx, std::move(event));
    co_await std::move(handling);
    co_return;
  }
  if (event.member == kRouteQueryMember) {
    auto handling = handle_route_query_event(ctx, std::move(event));
    co_await std::move(handling);
    co_return;
  }
  if (event.member == kWebRtcSignalMember) {
    auto handling = handle_webrtc_signal_event(ctx, std::move(event));
    co_await std::move(handling);
    co_return;
  }
  if (event.member == kMailboxMember) {
    auto handling = handle_mailbox_event(ctx, std::move(event));
    co_await std::move(handling);
    co_return;
  }
  if (event.member == kChatRestoreMember) {
    auto handling = handle_chat_restore_event(ctx, std::move(event));
    co_await std::move(handling);
    co_return;
  }
  if (event.member == kCallSignalMember) {
    auto handling = handle_call_signal_event(ctx, event);
    (void)co_await std::move(handling);
    co_return;
  }
}

Task<void> exchange_profile_on_connection(NodeContext&, const PeerId&) {
  co_return;
}

}  // namespace halvo::p2p
