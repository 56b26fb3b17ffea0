/*
 * Turns data-channel messages into answers for waiters or events for the node, and writes outgoing
 * frames. A message is decoded, checked against its session and, if it is a fragment, reassembled,
 * before dispatch_frame routes the envelope by its kind. Responses are handed to their waiter on
 * the calling thread, while requests and call signals first take a slot in requests_in_flight and
 * are then posted to the node, which gives the slot back. The channel's callbacks hold the session
 * record weakly, so one that fires after the record is gone does nothing.
 */
#include "p2p/webrtc/data_channel_handlers.h"

#include <variant>

#include "core/log.h"
#include "p2p/base/session_events.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::webrtc"};

// The event carries the session id and peer as values, so the node looks the session up again and
// can discard an event whose session has ended meanwhile.
NodeCommand event_for(const DataSessionShared& session, auto what) {
  auto event = std::make_shared<WebRtcSessionEvent>(
      WebRtcSessionEvent{session.session_id, session.peer, std::move(what)});
  return WebRtcSessionEventBox{std::move(event)};
}

void dispatch_frame(DataSessionShared& session, EventPoster& poster, WebRtcWaiters& waiters,
                    records::WebRtcDataEnvelope envelope) {
  const std::string sid = session.session_id.to_string();
  const std::string pid = session.peer.to_string();
  if (auto* response = std::get_if<records::WebRtcDirectResponseFrame>(&envelope.body)) {
    const auto& r = response->response;
    // Taking removes the waiter, so a second response with the same message id finds none and is
    // treated as unclaimed.
    auto waiter = waiters.take_direct(session.session_id, r.message_id);
    bool active = false;
    if (waiter) {
      active = waiter->send(WebRtcDirectOutcome{WebRtcDirectOutcome::Sent{
          DirectSendOutcome{r.status, r.reason, false, r.supports_transfer_control}}});
    }
    log_info(kLog,
             waiter ? "webrtc direct response delivered to pending waiter"
                    : "webrtc direct response received without pending waiter",
             {{"session_id", sid},
              {"peer_id", pid},
              {"message_id", r.message_id},
              {"status", r.status},
              {"waiter_active", active}});
    // The requester gave up (or never waited): the answer still proves delivery.
    if (!active && r.status == "received") {
      // For example, a "received" answer that comes after its waiter expired is posted with its
      // message id, while any other late status ends with the log line above.
      poster.post(event_for(session, WebRtcSessionEvent::UnclaimedReceipt{r.message_id}));
    }
    return;
  }
  if (auto* response = std::get_if<records::WebRtcFileChunkResponseFrame>(&envelope.body)) {
    auto& r = response->response;
    // The lease registered with the waiter goes back beside the response, so the sender learns
    // which route lease the chunk was sent under.
    auto waiter = waiters.take_chunk(session.session_id, r.transfer_id, r.chunk_index);
    if (!waiter) {
      log_debug(kLog, "webrtc file chunk response without pending waiter",
                {{"session_id", sid},
                 {"peer_id", pid},
                 {"chunk_index", static_cast<long long>(r.chunk_index)},
                 {"status", r.status}});
      return;
    }
    (void)waiter->reply.send(FileChunkSent{std::move(r), waiter->lease});
    return;
  }
  // Call signals are requests without an answer on the channel: the node applies them as it
  // does those of the call-signal protocol.
  if (std::holds_alternative<records::WebRtcDirectRequestFrame>(envelope.body) ||
      std::holds_alternative<records::WebRtcFileChunkRequestFrame>(envelope.body) ||
      std::holds_alternative<records::WebRtcCallSignalFrame>(envelope.body)) {
    // fetch_add returns the count before the add: at 63 the frame is admitted as the 64th, at 64
    // it is refused and the add is undone. Adding first makes check and reservation one atomic
    // step, so two threads cannot both take the last slot.
    if (session.requests_in_flight.fetch_add(1) >= kMaxWebRtcRequestsInFlight) {
      session.requests_in_flight.fetch_sub(1);
      log_warn(kLog, "webrtc data frame dropped: too many requests in flight",
               {{"session_id", sid}, {"peer_id", pid}});
      return;
    }
    // The slot stays taken until the node calls end_frame_request for this event; without that
    // call the channel would stop admitting requests after 64 frames.
    poster.post(event_for(session, WebRtcSessionEvent::FrameReceived{std::move(envelope)}));
    return;
  }
  log_debug(kLog, "webrtc data frame of an unhandled kind dropped",
            {{"session_id", sid}, {"peer_id", pid}});
}

}  // namespace

// The whole frame is encoded before the first write, so an encoding error sends nothing. A write
// error in the middle leaves the earlier fragments sent.
core::Result<void> webrtc_send_frame(webrtc::DataChannel& channel,
                                     const records::WebRtcDataEnvelope& envelope) {
  auto messages = records::encode_webrtc_frame_messages(envelope);
  if (!messages) {
    return core::fail(messages.error());
  }
  if (messages->size() >= 2) {
    log_debug(kLog, "webrtc frame fragmented for sctp message budget",
              {{"session_id", envelope.session_id.to_string()},
               {"fragment_count", static_cast<long long>(messages->size())}});
  }
  for (const auto& message : *messages) {
    auto sent = channel.send(message);
    if (!sent) {
      return core::fail(core::AppError::internal("native WebRTC: " + sent.error().message()));
    }
  }
  return {};
}

void handle_data_channel_message(DataSessionShared& session, EventPoster& poster,
                                 WebRtcWaiters& waiters, core::ByteView message,
                                 std::chrono::steady_clock::time_point now) {
  const std::string sid = session.session_id.to_string();
  const std::string pid = session.peer.to_string();
  auto decoded = records::decode_webrtc_data_envelope(message);
  if (!decoded) {
    log_warn(kLog, "invalid webrtc data frame",
             {{"session_id", sid}, {"peer_id", pid}, {"err", decoded.error().message()}});
    return;
  }
  // dispatch_frame looks waiters up under the channel's session id, not the envelope's, so a frame
  // that names another session has to stop here.
  if (decoded->session_id != session.session_id) {
    log_warn(kLog, "webrtc data frame session mismatch",
             {{"expected_session_id", sid},
              {"frame_session_id", decoded->session_id.to_string()},
              {"peer_id", pid}});
    return;
  }
  if (auto* fragment = std::get_if<records::WebRtcFrameFragmentFrame>(&decoded->body)) {
    core::Result<records::FragmentOutcome> outcome;
    {
      // The lock covers the reassembler and is released before dispatch, so the waiters' and the
      // poster's locks are not taken while it is held.
      std::lock_guard lock(session.mutex);
      outcome =
          session.reassembler.reassemble(session.session_id, std::move(fragment->fragment), now);
    }
    if (!outcome) {
      log_warn(kLog, "webrtc frame fragment rejected",
               {{"session_id", sid}, {"peer_id", pid}, {"err", outcome.error().message()}});
      return;
    }
    // The outcome holds an envelope once a frame is complete; until then this message has nothing
    // to dispatch.
    auto* whole = std::get_if<records::WebRtcDataEnvelope>(&*outcome);
    if (!whole) {
      return;
    }
    dispatch_frame(session, poster, waiters, std::move(*whole));
    return;
  }
  dispatch_frame(session, poster, waiters, std::move(*decoded));
}

bool attach_data_channel(const std::shared_ptr<DataSessionShared>& session,
                         std::shared_ptr<webrtc::DataChannel> channel,
                         std::shared_ptr<EventPoster> poster,
                         std::shared_ptr<WebRtcWaiters> waiters) {
  if (channel->label() != kDataChannelLabel) {
    log_warn(kLog, "unexpected webrtc data-channel label",
             {{"session_id", session->session_id.to_string()},
              {"peer_id", session->peer.to_string()},
              {"label", channel->label()}});
    return false;
  }
  {
    std::lock_guard lock(session->mutex);
    // Stored before the handlers are installed, so that current_channel finds the channel by the
    // time an open event reaches the node.
    session->channel = channel;
  }
  // The handlers hold the session's shared record, never the channel itself (the channel holds
  // its handlers) nor the peer connection.
  std::weak_ptr<DataSessionShared> weak = session;
  channel->set_on_close([weak, poster] {
    if (auto s = weak.lock()) {
      // Cleared on the stack's thread, ahead of the posted event, so that open_session_for stops
      // choosing this session at once. The opposite change is made on the strand, in
      // on_channel_opened, together with the ledger entry and the queued sends.
      s->channel_open.store(false);
      poster->post(event_for(*s, WebRtcSessionEvent::ChannelClosed{}));
    }
  });
  channel->set_on_message([weak, poster, waiters](webrtc::DataChannelMessage message) {
    if (auto s = weak.lock()) {
      handle_data_channel_message(*s, *poster, *waiters, message.data,
                                  std::chrono::steady_clock::now());
    }
  });
  channel->set_on_open([weak, poster] {
    if (auto s = weak.lock()) {
      poster->post(event_for(*s, WebRtcSessionEvent::ChannelOpened{}));
    }
  });
  return true;
}

}  // namespace halvo::p2p
