#include "p2p/node/webrtc_session_events.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <variant>

#include "p2p/base/session_events.h"
#include "p2p/node/frame_requests.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/data_sessions.h"
#include "p2p/webrtc/session_upkeep.h"

namespace halvo::p2p {

Task<void> handle_webrtc_session_event(NodeContext& ctx, WebRtcSessionEventBox box) {
  if (!box.event) {
    co_return;
  }
  // A request that came over a channel goes to its domain through the frame router.
  if (auto* frame = std::get_if<WebRtcSessionEvent::FrameReceived>(&box.event->what)) {
    const core::Uuid id = box.event->session_id;
    auto answering =
        answer_webrtc_frame_request(ctx, id, box.event->peer, std::move(frame->envelope));
    co_await std::move(answering);
    end_frame_request(ctx, id);
    co_return;
  }
  // The peer of a session whose channel opens: its parked rows go over the new channel now, not
  // at the next maintenance tick.
  std::optional<PeerId> opened;
  if (std::holds_alternative<WebRtcSessionEvent::ChannelOpened>(box.event->what)) {
    if (auto* session = webrtc_route(ctx).session(box.event->session_id)) {
      opened = session->shared->peer;
    }
  }
  auto handling = handle_session_event(ctx, std::move(*box.event));
  co_await std::move(handling);
  if (opened) {
    auto unparking = unpark_outbox_over_webrtc_for(ctx, std::move(*opened));
    co_await std::move(unparking);
  }
}

}  // namespace halvo::p2p
