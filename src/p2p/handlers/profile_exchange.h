// The profile-card ("/halvo/profile-card/1.0.0") and profile-avatar ("/halvo/profile-avatar/
// 1.0.0") exchanges between verified contacts, on the node's side:
// - a contact's request is answered with the store's answer (storage/profile_exchange.h), read
//   with the unlocked storage key and identity (a locked profile answers what the store answers
//   without them); a stored change raises "peer-profile-card-changed" or "peer-avatar-changed";
//   each "rejected" answer sent is logged as a warning; a request that does not decode is given
//   up unanswered (the asker sees its stream end) and logged;
// - SendProfileCardRequest and SendProfileAvatarRequest send this user's push or query on the
//   protocol's lane (parked while the peer is dialled; dropped when the dial fails, as nobody
//   waits for them); the contact's answer comes back as ProfileAnswerArrived and, when it is
//   "ok", is checked against the public key of the verified contact with that peer id before it
//   is stored;
// - a fresh connection of a verified contact pushes both and queries both, at most once a minute
//   per peer.
// Runs on the node strand; store work runs on the blocking pool.
#pragma once

#include "libp2p/request_response.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// The least time between two exchanges started by connections of one peer.
inline constexpr std::chrono::seconds kProfileExchangePause{60};

Task<void> handle_profile_card_event(NodeContext& ctx, libp2p::RequestResponseEvent event);
Task<void> handle_profile_avatar_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

Task<void> send_profile_card_request(NodeContext& ctx, SendProfileCardRequest command);
Task<void> send_profile_avatar_request(NodeContext& ctx, SendProfileAvatarRequest command);
Task<void> apply_profile_answer(NodeContext& ctx, ProfileAnswerArrived answer);

// The exchange with `peer` on a fresh connection: nothing unless the peer is a verified
// contact, the profile is unlocked and no exchange with it started within the pause above.
Task<void> exchange_profile_with_peer(NodeContext& ctx, const PeerId& peer);
// What a new connection of `contact` starts (events/connection_events.h): the exchange above.
Task<void> exchange_profile_on_connection(NodeContext& ctx, const PeerId& contact);

}  // namespace halvo::p2p
