// What the WebRTC stack's threads tell the node about one data session. Each is posted as a
// WebRtcSessionEventBox command and handled on the node strand (node/webrtc_session_events.h).
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "address/peer_id.h"
#include "core/app_error.h"
#include "core/uuid.h"
#include "p2p/base/turn_collection.h"
#include "records/webrtc_data_frame.h"
#include "webrtc/ice_transport.h"

namespace halvo::p2p {

struct WebRtcSessionEvent {
  // The local description is complete (gathering ended), or could not be made.
  struct OfferGathered {
    core::Result<std::string> sdp;
  };
  struct AnswerGathered {
    core::Result<std::string> sdp;
  };
  struct IceChanged {
    webrtc::IceState state = webrtc::IceState::New;
  };
  struct ChannelOpened {};
  struct ChannelClosed {};
  // A request that arrived on the session's channel and is answered by the node's handlers.
  struct FrameReceived {
    records::WebRtcDataEnvelope envelope;
  };
  // A "received" answer on the channel that no requester took: a delivery receipt.
  struct UnclaimedReceipt {
    std::string message_id;
  };
  // The session's own signal waited for a dial to the peer that failed.
  struct SignalUndelivered {
    std::string error;
  };
  // A TURN node's answer (or the text of its failure) for a credentials collection that has no
  // session yet; `peer` is the collection's target.
  struct TurnCredentialsDone {
    std::shared_ptr<TurnCollectionContext> context;
    std::variant<TurnCredentialsResponse, std::string> result;
  };

  core::Uuid session_id;
  address::PeerId peer;
  std::variant<OfferGathered, AnswerGathered, IceChanged, ChannelOpened, ChannelClosed,
               FrameReceived, UnclaimedReceipt, SignalUndelivered, TurnCredentialsDone>
      what;
};

}  // namespace halvo::p2p
