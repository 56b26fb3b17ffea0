/*
 * Runs two request and response exchanges with a peer, one for profile cards and one for avatars,
 * through shared templates that a kind type fills in with its records, lane and storage steps. An
 * inbound request is decoded, answered on the blocking pool and sent back on its channel. An
 * outbound request leaves through send_lane_request, and its answer returns as a
 * ProfileAnswerArrived command, so checking and storing it is a step apart from sending. The jobs
 * on the pool hold the session while they use its keys; the coroutines around them log and emit
 * the UI event.
 */
#include "p2p/handlers/profile_exchange.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.h"
#include "p2p/base/keyed_session.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/link/ui_events.h"
#include "storage/avatars.h"
#include "storage/db.h"
#include "storage/profile_cards.h"
#include "storage/profile_exchange.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// The log lines and the UI event of one exchange.
struct ExchangeTexts {
  std::string_view changed_event;
  // Also logged for a request that arrived but did not decode, as outbound_failure is for an
  // undecodable answer.
  std::string_view inbound_failure;
  std::string_view outbound_failure;
  // A rejection this node gives an asker; rejected_heard is one a peer gives to this node's own
  // request.
  std::string_view rejected_sent;
  std::string_view rejected_heard;
};

// Stays at namespace scope because ExchangeKind takes it by reference as a template argument,
// which needs an object with static storage duration.
constexpr ExchangeTexts kCardTexts{
    .changed_event = "peer-profile-card-changed",
    .inbound_failure = "inbound profile-card failure",
    .outbound_failure = "outbound profile-card failure",
    .rejected_sent = "inbound profile-card request rejected",
    .rejected_heard = "profile-card response rejected",
};
constexpr ExchangeTexts kAvatarTexts{
    .changed_event = "peer-avatar-changed",
    .inbound_failure = "inbound profile-avatar failure",
    .outbound_failure = "outbound profile-avatar failure",
    .rejected_sent = "inbound profile-avatar request rejected",
    .rejected_heard = "profile-avatar response rejected",
};

// What differs between the two exchanges: the records, the lane, the texts and the codec and
// storage steps, each given as the function itself.
template <class Req, class Resp, Lane L, bool Avatar, const ExchangeTexts& Texts,
          auto DecodeRequest, auto DecodeResponse, auto EncodeRequest, auto EncodeResponse,
          auto Answer, auto Verify>
struct ExchangeKind {
  using Request = Req;
  using Response = Resp;
  static constexpr Lane kLane = L;
  // Travels as a plain bool in ProfileAnswerArrived, which is not a template, and lets
  // apply_profile_answer find the kind again.
  static constexpr bool kAvatar = Avatar;
  static constexpr std::string_view kChangedEvent = Texts.changed_event;
  static constexpr std::string_view kInboundFailure = Texts.inbound_failure;
  static constexpr std::string_view kOutboundFailure = Texts.outbound_failure;
  static constexpr std::string_view kRejectedSent = Texts.rejected_sent;
  static constexpr std::string_view kRejectedHeard = Texts.rejected_heard;
  static constexpr auto decode_request = DecodeRequest;
  static constexpr auto decode_response = DecodeResponse;
  // `answer` and `verify` work on the store, so they are called only inside jobs on the blocking
  // pool; the codec steps run in the coroutines themselves.
  static constexpr auto answer = Answer;
  static constexpr auto verify = Verify;

  static core::Bytes encode(const Request& request) { return EncodeRequest(request); }
  static core::Bytes encode(const Response& response) { return EncodeResponse(response); }
};

using CardKind =
    ExchangeKind<records::ProfileCardRequest, records::ProfileCardResponse, Lane::ProfileCard,
                 false, kCardTexts, records::decode_profile_card_request,
                 records::decode_profile_card_response, records::encode_profile_card_request,
                 records::encode_profile_card_response, storage::handle_profile_card_request,
                 storage::verify_profile_card_response>;
using AvatarKind =
    ExchangeKind<records::ProfileAvatarRequest, records::ProfileAvatarResponse, Lane::ProfileAvatar,
                 true, kAvatarTexts, records::decode_profile_avatar_request,
                 records::decode_profile_avatar_response, records::encode_profile_avatar_request,
                 records::encode_profile_avatar_response, storage::handle_profile_avatar_request,
                 storage::verify_profile_avatar_response>;

// An empty `changed` raises no event. For an answer heard from a peer that includes a locked
// profile, an unreadable store and a peer that is no verified contact.
void emit_change(const NodeContext& ctx, std::string_view event,
                 const std::optional<storage::PeerProfileChanged>& changed) {
  if (changed) {
    emit_ui_event(ctx, event, storage::peer_profile_changed_json(*changed));
  }
}

// The event is taken by value so that the coroutine frame owns it: `inbound` points into it and
// its channel is used again after the wait for the pool. `ctx` is only referenced and must outlive
// the task.
template <class Kind>
Task<void> handle_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  using E = libp2p::RequestResponseEvent;
  if (const auto* failed = std::get_if<E::InboundFailed>(&event.message)) {
    core::log_warn(kLog, Kind::kInboundFailure,
                   {{"peer_id", event.peer.to_string()}, {"error", failed->failure.display()}});
    co_return;
  }
  auto* inbound = std::get_if<E::Request>(&event.message);
  // Other messages are ignored here; answers to this node's own requests come back through
  // post_back instead.
  if (inbound == nullptr) {
    co_return;
  }
  auto decoded = Kind::decode_request(inbound->request);
  if (!decoded) {
    // No record goes back: the stream is given up, as for any exchange that failed on it.
    core::log_warn(kLog, Kind::kInboundFailure,
                   {{"peer_id", event.peer.to_string()}, {"error", decoded.error().text()}});
    ctx.swarm->request_response().drop_response(inbound->channel);
    co_return;
  }
  // The job takes copies and the moved request, so it does not touch `ctx` from a pool thread.
  // Only the clock goes by pointer and has to outlive the job.
  auto work = [profile = ctx.profile, dir = ctx.profile_dir, clock = &ctx.clock,
               peer = event.peer.to_string(), request = std::move(*decoded)]() {
    // The hold keeps the storage key from changing until the answer is stored.
    KeyedSession keyed = hold_session(profile.get());
    // Both borrow from the held session, so they are declared after `keyed` and are gone before
    // the hold is released.
    std::optional<core::ByteView> key;
    std::optional<storage::ProfileSigner> signer;
    // A locked profile does not end the exchange: the answer step is then called with no key and a
    // null signer, and still yields a response to send.
    if (keyed.session) {
      key = keyed.session->storage_key.view();
      signer = storage::ProfileSigner{keyed.session->public_key, &keyed.session->signing_key};
    }
    return Kind::answer(dir, key, signer ? &*signer : nullptr, peer, request, *clock);
  };
  auto answering = on_blocking_pool(ctx, std::move(work));
  const auto answer = co_await std::move(answering);
  // A rejection is logged here but goes out below like any other answer.
  if (answer.response.status == "rejected") {
    // The code sent is what peers expect; the cause says what happened when the code does not
    // (an unverified asker is told "storage_error").
    const std::string reason = answer.response.reason.value_or("unknown");
    if (answer.cause.empty()) {
      core::log_warn(kLog, Kind::kRejectedSent,
                     {{"peer_id", event.peer.to_string()}, {"reason", reason}});
    } else {
      core::log_warn(
          kLog, Kind::kRejectedSent,
          {{"peer_id", event.peer.to_string()}, {"reason", reason}, {"cause", answer.cause}});
    }
  }
  // A closed channel drops the answer; the asker has gone.
  (void)ctx.swarm->request_response().send_response(inbound->channel,
                                                    Kind::encode(answer.response));
  // Answering can itself change what is stored about the peer. The event is raised even when the
  // response could not be sent.
  emit_change(ctx, Kind::kChangedEvent, answer.changed);
}

// Hands the contact's answer back to the node as a command, where it is checked; a job dropped
// without an answer posts nothing.
RequestAnswer post_back(NodeContext& ctx, bool avatar, PeerId peer) {
  // The callback owns the command sender and the peer rather than a reference to `ctx`, so it may
  // run after the coroutine that made it has ended. It moves the peer out, so it is good for one
  // call.
  return [commands = ctx.commands, avatar,
          peer = std::move(peer)](core::Result<core::Bytes> response) mutable {
    // A closed channel means the node is stopping: the answer has nobody to check it.
    (void)commands.send(ProfileAnswerArrived{avatar, std::move(response), std::move(peer)});
  };
}

// Kind is named by the caller and `request` is not deduced from, so a push or a query converts to
// the kind's request type at the call.
template <class Kind>
Task<void> send_request(NodeContext& ctx, std::vector<Multiaddr> extra,
                        typename Kind::Request request, PeerId peer) {
  // Made before the last line of the send moves `peer` away; the callback needs its own copy to
  // say whose answer arrived.
  auto answer = post_back(ctx, Kind::kAvatar, peer);
  auto sending = send_lane_request(ctx, Kind::kLane, std::move(answer), std::move(extra),
                                   Kind::encode(request), std::move(peer));
  co_await std::move(sending);
}

// Lets an answer through only if it arrived, decodes and has the status "ok"; anything else ends
// here without touching the store.
template <class Kind>
Task<void> apply_answer(NodeContext& ctx, ProfileAnswerArrived arrived) {
  // The peer the request was sent to, as post_back kept it, not a name read from the response. It
  // picks the contact whose key the answer is verified against.
  const std::string peer = arrived.peer.to_string();
  if (!arrived.response) {
    core::log_debug(kLog, Kind::kOutboundFailure,
                    {{"peer_id", peer}, {"error", arrived.response.error().message()}});
    co_return;
  }
  auto decoded = Kind::decode_response(*arrived.response);
  if (!decoded) {
    core::log_warn(kLog, Kind::kOutboundFailure,
                   {{"peer_id", peer}, {"error", decoded.error().text()}});
    co_return;
  }
  if (decoded->status == "rejected") {
    core::log_warn(kLog, Kind::kRejectedHeard,
                   {{"peer_id", peer}, {"reason", decoded->reason.value_or("unknown")}});
    co_return;
  }
  if (decoded->status != "ok") {
    co_return;  // "ack" and "not_modified" bring nothing to store
  }
  // The return type is spelled out because the early exits return std::nullopt, from which no
  // common type could be deduced.
  auto work = [profile = ctx.profile, dir = ctx.profile_dir, clock = &ctx.clock, peer,
               response = std::move(*decoded)]() -> std::optional<storage::PeerProfileChanged> {
    KeyedSession keyed = hold_session(profile.get());
    // The profile may have been locked since the request was sent; the answer is then dropped.
    if (!keyed.session) {
      return std::nullopt;
    }
    auto db = storage::open_db(dir);
    if (!db) {
      return std::nullopt;
    }
    // Only the verified contact that this peer id belongs to may change what is stored.
    auto contact = storage::verified_contact_avatar_by_peer(*db, peer);
    // The outer test is a failed read, the inner one a peer with no verified contact, which can
    // also be one removed while the request was under way.
    if (!contact || !*contact) {
      return std::nullopt;
    }
    return Kind::verify(*db, keyed.session->storage_key.view(), (*contact)->public_key, response,
                        *clock);
  };
  auto verifying = on_blocking_pool(ctx, std::move(work));
  const auto changed = co_await std::move(verifying);
  emit_change(ctx, Kind::kChangedEvent, changed);
}

// The two pushes and two queries of one exchange with a verified contact; none when the
// profile is locked, the peer is no verified contact or the store cannot be read.
struct ExchangeRequests {
  std::optional<records::ProfileCardPush> card_push;
  // Set only together with card_push: if the own card cannot be read or signed, the peer's card is
  // not asked for either.
  std::optional<records::ProfileCardQuery> card_query;
  std::optional<records::ProfileAvatarPush> avatar_push;
  std::optional<records::ProfileAvatarQuery> avatar_query;
};

// Blocks on the store, so it runs on the pool. Each part is filled in separately, and a caller
// must expect any mix of empty fields that the steps below allow.
ExchangeRequests build_exchange(const ProfileRuntimeView* profile, const std::filesystem::path& dir,
                                const std::string& peer, const core::Clock& clock) {
  ExchangeRequests out;
  KeyedSession keyed = hold_session(profile);
  if (!keyed.session) {
    return out;
  }
  auto db = storage::open_db(dir);
  if (!db) {
    return out;
  }
  auto contact = storage::verified_contact_avatar_by_peer(*db, peer);
  if (!contact || !*contact) {
    return out;
  }
  const auto& session = *keyed.session;
  const core::ByteView key = session.storage_key.view();
  const storage::ProfileSigner signer{session.public_key, &session.signing_key};
  // A failure at any step of this chain leaves the remaining card fields empty and goes on to the
  // avatar, which does not depend on the card.
  if (auto view = storage::my_profile_card_for_contact(*db, key, (*contact)->public_key)) {
    if (auto push = storage::build_signed_profile_card_push(signer, *view, clock)) {
      out.card_push = std::move(*push);
      // The query carries what is already recorded of the peer's card. If that cannot be read, the
      // push still goes out alone.
      if (auto known = storage::peer_profile_version_by_contact_id(*db, (*contact)->contact_id)) {
        out.card_query =
            storage::build_profile_card_query(signer, known->first, known->second, clock);
      }
    }
  }
  if (auto state = storage::my_avatar_state(*db, key)) {
    out.avatar_push = storage::build_profile_avatar_push(signer, *state, clock);
  }
  // Built whether or not the own avatar state could be read, from the version and hash in the
  // contact row.
  out.avatar_query = storage::build_profile_avatar_query(signer, (*contact)->content_version,
                                                         (*contact)->sha256, clock);
  return out;
}

}  // namespace

Task<void> handle_profile_card_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  auto handling = handle_event<CardKind>(ctx, std::move(event));
  co_await std::move(handling);
}

Task<void> handle_profile_avatar_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  auto handling = handle_event<AvatarKind>(ctx, std::move(event));
  co_await std::move(handling);
}

// The command's extra addresses are passed along with the request; the exchanges started by
// exchange_profile_with_peer send none.
Task<void> send_profile_card_request(NodeContext& ctx, SendProfileCardRequest command) {
  auto sending = send_request<CardKind>(ctx, std::move(command.extra_addrs),
                                        std::move(command.request), std::move(command.peer));
  co_await std::move(sending);
}

Task<void> send_profile_avatar_request(NodeContext& ctx, SendProfileAvatarRequest command) {
  auto sending = send_request<AvatarKind>(ctx, std::move(command.extra_addrs),
                                          std::move(command.request), std::move(command.peer));
  co_await std::move(sending);
}

// The flag must match the kind that sent the request, since it chooses the codec and the verify
// step for the answer's bytes.
Task<void> apply_profile_answer(NodeContext& ctx, ProfileAnswerArrived answer) {
  if (answer.avatar) {
    auto applying = apply_answer<AvatarKind>(ctx, std::move(answer));
    co_await std::move(applying);
  } else {
    auto applying = apply_answer<CardKind>(ctx, std::move(answer));
    co_await std::move(applying);
  }
}

// `peer` is a reference used after several suspensions, so the caller has to keep it alive until
// the task is done.
Task<void> exchange_profile_with_peer(NodeContext& ctx, const PeerId& peer) {
  const Instant now = ctx.clock.monotonic_now();
  // The comparison is strict: after an exchange at time t, a call just short of t +
  // kProfileExchangePause returns at once, and one exactly at that time goes ahead.
  if (const auto* last = ctx.state.profile_exchanged_at.find(peer);
      last != nullptr && now - *last < kProfileExchangePause) {
    co_return;
  }
  // Noted before the first suspension, so a second call for the same peer cannot slip in while the
  // requests are being built. An attempt that finds the profile locked or sends nothing therefore
  // uses up the pause too.
  ctx.state.profile_exchanged_at.insert_or_assign(peer, now);
  auto work = [profile = ctx.profile, dir = ctx.profile_dir, clock = &ctx.clock,
               text = peer.to_string()]() {
    return build_exchange(profile.get(), dir, text, *clock);
  };
  auto building = on_blocking_pool(ctx, std::move(work));
  ExchangeRequests requests = co_await std::move(building);
  // Each send is awaited before the next begins, card before avatar and push before query. `peer`
  // is copied for each, and the answers are not handled here but arrive as commands of their own.
  if (requests.card_push) {
    auto sending = send_request<CardKind>(ctx, {}, std::move(*requests.card_push), peer);
    co_await std::move(sending);
  }
  if (requests.card_query) {
    auto sending = send_request<CardKind>(ctx, {}, std::move(*requests.card_query), peer);
    co_await std::move(sending);
  }
  if (requests.avatar_push) {
    auto sending = send_request<AvatarKind>(ctx, {}, std::move(*requests.avatar_push), peer);
    co_await std::move(sending);
  }
  if (requests.avatar_query) {
    auto sending = send_request<AvatarKind>(ctx, {}, std::move(*requests.avatar_query), peer);
    co_await std::move(sending);
  }
}

// Shares the pause above, so several connections to one contact in quick succession lead to a
// single exchange.
Task<void> exchange_profile_on_connection(NodeContext& ctx, const PeerId& contact) {
  auto exchanging = exchange_profile_with_peer(ctx, contact);
  co_await std::move(exchanging);
}

}  // namespace halvo::p2p
