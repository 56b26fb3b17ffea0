/*
 * Carries call signals to a peer and applies those that arrive. An outgoing signal becomes a
 * CallSignalJob, which deliver_call_signal sends over a live connection, leaves in the peer's
 * mailbox, or parks until a dial ends. Inbound signals come as requests, mailbox items or
 * data-channel frames; they are applied on the blocking pool, and the replies they produce go back
 * through deliver_call_signal. Jobs wait in queued_call_signals or call_signals_in_flight, and
 * cancel_call_signals can take them from both. Dial counts and missed-call claims are kept per
 * call in ctx.state.calls.
 */
#include "p2p/calls/call_signal_delivery.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/post.hpp>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/hex.h"
#include "core/log.h"
#include "crypto/sha256.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/calls/inbound_call_signals.h"
#include "p2p/calls/live_call_reply.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/peer_candidates.h"
#include "p2p/link/peer_tables.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_hosts.h"
#include "p2p/webrtc/data_channel_handlers.h"
#include "p2p/webrtc/open_data_channel.h"
#include "records/mailbox_payload.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

using AckResult = core::Result<records::CallSignalAck>;

// The key form of a call id in signal_states and missed_notice_states.
Id16 id16(const core::Uuid& id) {
  return id.bytes;
}

// The route deliver_call_signal picks for one signal: direct request, mailbox alone, mailbox with
// a missed-call notice if that deposit cannot be made, or mailbox together with a dial.
enum class Disposition { Send, MailboxOnly, MailboxThenNotice, MailboxAndDial };

// High byte first: 0x0102 is appended as 0x01, 0x02. The bytes feed the hash in
// live_call_signal_message_id, so the order is part of the message id.
void append_u16(core::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

}  // namespace

// Whatever is not an offer, answer or candidate counts as Terminal. A body kind added later would
// land there too and make deliver_call_signal erase the call's dial count.
CallSignalIntent call_signal_intent(const records::CallSignalBody& body) noexcept {
  if (std::holds_alternative<records::CallSignalOffer>(body)) {
    return CallSignalIntent::Invite;
  }
  if (std::holds_alternative<records::CallSignalAnswer>(body)) {
    return CallSignalIntent::Answer;
  }
  if (std::holds_alternative<records::CallSignalIceCandidate>(body)) {
    return CallSignalIntent::IceCandidate;
  }
  return CallSignalIntent::Terminal;
}

std::string_view call_signal_intent_name(CallSignalIntent intent) noexcept {
  switch (intent) {
    case CallSignalIntent::Invite:
      return "Invite";
    case CallSignalIntent::Answer:
      return "Answer";
    case CallSignalIntent::IceCandidate:
      return "IceCandidate";
    case CallSignalIntent::Terminal:
      return "Terminal";
  }
  // Reached only for a value outside the enumerators, because each case above returns.
  return "Terminal";
}

// The reply is optional: signals sent in response to an inbound one are built with nullopt, and
// answer and abandon then do nothing.
CallSignalJob::CallSignalJob(std::optional<CallSignalReply> reply, records::CallSignal signal,
                             PeerId peer)
    : signal_(std::move(signal)), peer_(std::move(peer)) {
  if (reply) {
    reply_.emplace(std::move(*reply));
  }
}

core::Uuid CallSignalJob::call_id() const {
  return call_signal_call_id(signal_.body);
}

// `self` owns this very job. On success it moves into call_signals_in_flight under the request id,
// where handle_call_signal_event finds it when the response or failure arrives. On failure the
// asker is told first, and the job is destroyed as `self` goes out of scope.
void CallSignalJob::send_now(NodeContext& ctx, std::unique_ptr<ParkedJob> self) {
  auto behaviour = own_behaviour(*ctx.swarm, kCallSignalMember);
  if (!behaviour) {
    abandon(behaviour.error());
    return;
  }
  const auto id = ctx.swarm->request_response().send_request(*behaviour, peer_, signal_.to_cbor());
  ctx.state.call_signals_in_flight.put(id, std::move(self));
}

void CallSignalJob::abandon(const core::AppError& why) noexcept {
  if (reply_) {
    reply_->fail(why);
  }
}

// Gives up the reply so that a mailbox deposit can answer in the job's place; nullopt when the job
// was built without one.
std::optional<CallSignalReply> CallSignalJob::take_reply() {
  if (!reply_) {
    return std::nullopt;
  }
  return reply_->release();
}

void CallSignalJob::answer(AckResult result) {
  if (reply_) {
    reply_->answer(std::move(result));
  }
}

// An offer, an answer and an end of one call share the plain call id, so they are deposited under
// one message id. Each distinct ICE candidate gets an id of its own, derived from its content, so
// candidates do not share that id, and the same candidate sent again yields the same id.
std::string live_call_signal_message_id(const records::CallSignalBody& body) {
  const core::Uuid id = call_signal_call_id(body);
  const auto* candidate = std::get_if<records::CallSignalIceCandidate>(&body);
  if (candidate == nullptr) {
    return id.to_string();
  }
  core::Bytes input;
  core::append_text(input, "halvo-call-ice-mailbox/1");
  input.insert(input.end(), id.bytes.begin(), id.bytes.end());
  // The zero byte marks where one text ends. Without it, candidate "ab" with mid "c" would hash
  // the same input as candidate "a" with mid "bc".
  input.push_back(0);
  core::append_text(input, candidate->candidate);
  input.push_back(0);
  if (candidate->sdp_mid) {
    core::append_text(input, *candidate->sdp_mid);
  }
  input.push_back(0);
  // The leading byte tells a missing index from index 0: a missing one adds the single byte 0,
  // while index 0 adds 1, 0, 0.
  if (candidate->sdp_m_line_index) {
    input.push_back(1);
    append_u16(input, *candidate->sdp_m_line_index);
  } else {
    input.push_back(0);
  }
  const auto digest = crypto::sha256(input);
  // The first 12 digest bytes become 24 hex digits, so the id reads as the call id, ":ice:" and
  // those digits.
  return id.to_string() + ":ice:" + core::hex_encode(core::ByteView(digest.data(), 12));
}

// Returns true once the deposit has been started, which does not mean that a host has stored it.
// False means the payload could not be serialized. The reply is used up either way: it is failed
// here, or forwarded to the deposit.
bool deposit_live_call_signal(NodeContext& ctx, const PeerId& peer,
                              const records::CallSignal& signal,
                              std::optional<CallSignalReply> reply) {
  const core::Uuid call_id = call_signal_call_id(signal.body);
  std::string payload;
  // Serializing comes before the reply is moved into the deposit, so the catch block still holds
  // it and can answer the asker.
  try {
    records::MailboxMessagePayload wrapped{
        records::make_live_call_signal(signal, ctx.clock.wall_now())};
    payload = wrapped.to_json();
  } catch (const std::exception& error) {
    log_warn(kLog, "live call mailbox payload serialize failed",
             {{"err", error.what()}, {"call_id", call_id.to_string()}});
    if (reply) {
      (void)reply->send(core::fail(core::AppError::internal(error.what())));
    }
    return false;
  }
  std::optional<MailboxDepositReply> deposit_reply;
  if (reply) {
    deposit_reply = forward_live_call_reply(std::move(*reply), call_id, ctx.clock, ctx.calls_kit);
  }
  // Drawn after serializing, so a payload that fails uses up no sequence number.
  const auto sequence = static_cast<std::uint32_t>(draw_deposit_sequence(ctx.state));
  deposit_mailbox_message(ctx, peer, live_call_signal_message_id(signal.body), std::move(payload),
                          MailboxMode::SignalingEphemeral, sequence, std::move(deposit_reply));
  return true;
}

// Only an offer can become a missed call; other signals return at once. The signal is deposited
// bare, not wrapped by make_live_call_signal, and that is how take_mailbox_call_item tells a
// notice from a live signal.
void send_missed_call_notice(NodeContext& ctx, const PeerId& peer,
                             const records::CallSignal& signal) {
  if (!std::holds_alternative<records::CallSignalOffer>(signal.body)) {
    return;
  }
  const core::Uuid id = call_signal_call_id(signal.body);
  if (ctx.state.calls.missed_notice_states.contains(id16(id))) {
    return;
  }
  // Claimed before the deposit, so no later path sends a second notice for this call.
  ctx.state.calls.missed_notice_states.insert_or_assign(id16(id), 1);
  std::string payload;
  try {
    payload = records::MailboxMessagePayload{signal}.to_json();
  } catch (const std::exception& error) {
    log_warn(kLog, "missed-call notice serialize failed",
             {{"err", error.what()}, {"call_id", id.to_string()}});
    return;
  }
  const auto sequence = static_cast<std::uint32_t>(draw_deposit_sequence(ctx.state));
  deposit_mailbox_message(ctx, peer, id.to_string(), std::move(payload),
                          MailboxMode::SignalingEphemeral, sequence, std::nullopt);
}

// Looks up addresses, mirrors the signal on an open data channel, then picks one route. A live
// connection wins, even when the dial attempts are used up. Without one, an ICE candidate goes to
// the mailbox and starts no dial; other signals dial if there are addresses and attempts left. The
// job is consumed: it ends up parked, or is destroyed here after its reply was answered or handed
// to a deposit.
Task<void> deliver_call_signal(NodeContext& ctx, std::unique_ptr<CallSignalJob> job,
                               std::vector<Multiaddr> extra_addrs) {
  const CallSignalIntent intent = call_signal_intent(job->signal().body);
  const core::Uuid call_id = job->call_id();
  // A copy, because the job is moved into the queue below while the peer is still needed as its
  // key.
  const PeerId peer = job->peer();
  std::vector<Multiaddr> candidates;
  try {
    auto reading = dialable_peer_candidates(ctx, peer, std::move(extra_addrs));
    candidates = co_await std::move(reading);
  } catch (const std::exception& error) {
    job->abandon(
        core::AppError::internal(std::string("dial candidates unavailable: ") + error.what()));
    co_return;
  }
  // Done for every route, so a peer with an open data channel may receive the same signal twice.
  mirror_call_signal_on_data_channel(ctx, peer, job->signal());
  const auto* attempts = ctx.state.calls.signal_states.find(id16(call_id));
  const bool exhausted = attempts != nullptr && *attempts >= kMaxCallDialAttempts;
  Disposition disposition = Disposition::MailboxAndDial;
  // Checked after the await above, since the connection may have come up or gone while the
  // addresses were read.
  if (ctx.swarm->is_connected(peer)) {
    disposition = Disposition::Send;
  } else if (intent == CallSignalIntent::IceCandidate) {
    disposition = Disposition::MailboxOnly;
  } else if (candidates.empty() || exhausted) {
    disposition = Disposition::MailboxThenNotice;
  }
  // The erase must follow the computation of `exhausted`, because `attempts` points into the
  // table. An end signal therefore still respects the attempts already spent, and the entry is
  // gone afterwards.
  if (intent == CallSignalIntent::Terminal) {
    ctx.state.calls.signal_states.erase(id16(call_id));
  }
  switch (disposition) {
    case Disposition::Send: {
      // The pointer is taken first because the call hands over ownership of the object it runs on.
      auto* raw = job.get();
      raw->send_now(ctx, std::move(job));
      co_return;
    }
    case Disposition::MailboxOnly:
      // The mailbox is the only route: the asker hears the host's answer. A job whose reply
      // the deposit took answers nothing more.
      if (!deposit_live_call_signal(ctx, peer, job->signal(), job->take_reply())) {
        job->abandon(core::AppErrorKind::PeerNotReachable);
      }
      co_return;
    case Disposition::MailboxThenNotice:
      // The notice is needed only when the live copy could not be deposited. A live offer that
      // lies in the mailbox until it is stale is turned into a missed call by the receiver itself.
      if (!deposit_live_call_signal(ctx, peer, job->signal(), job->take_reply())) {
        send_missed_call_notice(ctx, peer, job->signal());
      }
      job->abandon(core::AppErrorKind::PeerNotReachable);
      co_return;
    case Disposition::MailboxAndDial:
      break;
  }
  // A terminal signal is not counted, as that would recreate the entry erased above.
  if (intent != CallSignalIntent::Terminal) {
    auto& count = ctx.state.calls.signal_states.get_or_insert(
        id16(call_id), [] { return std::uint8_t{0}; }, [](auto&&) {});
    // Stops at 255, since one more step would wrap the 8-bit count to 0 and allow dialling again.
    if (count < 255) {
      ++count;
    }
  }
  auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_peer(peer, candidates));
  // DialPeerConditionFalse says the swarm's condition for a new dial did not hold, for example
  // because one to this peer is already running. The signal is then queued like one whose own dial
  // started.
  const bool joined =
      !dialled && dialled.error().kind == libp2p::DialErrorKind::DialPeerConditionFalse;
  if (dialled || joined) {
    // The request answers the asker once the connection is up; the mailbox copy waits for the
    // callee's next drain.
    job->mailbox_fallback = deposit_live_call_signal(ctx, peer, job->signal());
    auto& set = ctx.state.dialing_addrs.get_or_insert(
        peer, [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {});
    for (const auto& addr : candidates) {
      set.insert(addr);
    }
    // mailbox_fallback has to be set before this push, because cancel_call_signals and the failure
    // handler read it from the parked job.
    ctx.state.queued_call_signals.push(peer, std::move(job));
    co_return;
  }
  const std::string error = dialled.error().display();
  handle_dial_refusal(ctx, peer, dialled.error());
  // The dial is refused: the mailbox is the signal's only route and the asker hears its answer.
  job->mailbox_fallback = deposit_live_call_signal(ctx, peer, job->signal(), job->take_reply());
  if (job->mailbox_fallback) {
    log_debug(kLog, "call-signal dial failed; realtime mailbox fallback remains pending",
              {{"err", error}, {"peer_id", peer.to_string()}, {"call_id", call_id.to_string()}});
    co_return;
  }
  // Reached when neither the dial nor the live deposit could be started, so a notice is the last
  // thing left to try.
  send_missed_call_notice(ctx, peer, job->signal());
  if (!job->has_reply()) {
    log_debug(kLog, "call-signal dial failed", {{"err", error}, {"peer_id", peer.to_string()}});
  }
  job->abandon(core::AppError::internal(error));
}

// Finishes when the signal has been routed, not when the peer has answered. The reply may come
// later, from a parked job or from the mailbox deposit.
Task<void> send_call_signal(NodeContext& ctx, SendCallSignal command) {
  auto job = std::make_unique<CallSignalJob>(std::move(command.reply), std::move(command.signal),
                                             std::move(command.peer));
  auto delivering = deliver_call_signal(ctx, std::move(job), std::move(command.extra_addrs));
  co_await std::move(delivering);
}

// Takes the jobs of one call out of both tables, so a later response or failure for their request
// ids finds no entry.
void cancel_call_signals(NodeContext& ctx, const core::Uuid& call_id) {
  auto same_call = [&](NodeEntry& entry) {
    // The entries are held by a base type, so the cast filters out other kinds of job. The
    // static_cast further down relies on this filter.
    auto* job = dynamic_cast<CallSignalJob*>(&entry);
    return job != nullptr && job->call_id() == call_id;
  };
  std::vector<NodeEntryPtr> taken = ctx.state.queued_call_signals.take_if(same_call);
  // A parked job's asker has given up already; the job goes without an answer.
  for (auto& entry : ctx.state.call_signals_in_flight.take_if(same_call)) {
    entry->abandon(core::AppErrorKind::PeerNotReachable);
    taken.push_back(std::move(entry));
  }
  for (auto& entry : taken) {
    auto& job = static_cast<CallSignalJob&>(*entry);
    log_info(kLog, "call signal canceled by manager delivery deadline",
             {{"call_id", call_id.to_string()}, {"peer_id", job.peer().to_string()}});
    // A signal with a live mailbox copy needs no notice. For the others send_missed_call_notice
    // still limits it to offers, and to one per call even if several jobs were taken.
    if (!job.mailbox_fallback) {
      send_missed_call_notice(ctx, job.peer(), job.signal());
    }
  }
}

namespace {

// What applying an inbound call signal needs of the profile: its call cell (none: no call can
// ring here) and a copy of the unlocked session (none while locked).
struct CallProfileParts {
  std::shared_ptr<CallSlotCell> cell;
  std::optional<storage::UnlockedSession> session;
};
// Without a profile both parts are empty; with a locked one the cell may be present while the
// session is missing.
CallProfileParts call_profile_parts(const NodeContext& ctx) {
  CallProfileParts parts;
  if (ctx.profile) {
    parts.cell = ctx.profile->call_slot();
    if (auto copy = ctx.profile->session()) {
      parts.session = std::move(*copy);
    }
  }
  return parts;
}

// An inbound call signal, applied off the strand; the profile's call cell and a session copy
// are taken here.
Task<CallSignalOutcome> apply_off_strand(NodeContext& ctx, const PeerId& peer,
                                         records::CallSignal signal) {
  CallProfileParts parts = call_profile_parts(ctx);
  std::shared_ptr<CallSlotCell> cell = std::move(parts.cell);
  std::optional<storage::UnlockedSession> session = std::move(parts.session);
  // With no cell the signal is refused without starting any work. The outcome still carries the
  // call id, so the peer's request can be acknowledged.
  if (!cell) {
    co_return CallSignalOutcome{false, call_signal_call_id(signal.body), {}};
  }
  // The closure runs on another thread, so it owns its path, session, text and signal, and shares
  // the cell. The clock is captured as a pointer, so the context must outlive the work.
  auto work = [dir = ctx.profile_dir, clock = &ctx.clock, cell, session = std::move(session),
               sink = ctx.ui_events, peer_text = peer.to_string(), signal = std::move(signal)] {
    // The session pointer refers to the closure's own copy and is null while the profile is
    // locked.
    CallSignalScope scope{dir, *clock, *cell, session ? &*session : nullptr, sink};
    return apply_inbound_call_signal(scope, peer_text, signal);
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  co_return co_await std::move(running);
}

// Builds a separate list, which deliver_call_signal can keep across its awaits while the table
// changes. A peer that is not in the table gives an empty list.
std::vector<Multiaddr> known_addrs(const NodeState& state, const PeerId& peer) {
  std::vector<Multiaddr> list;
  if (const auto* known = state.peer_dial_addrs.find(peer)) {
    known->for_each([&](const Multiaddr& addr) { list.push_back(addr); });
  }
  return list;
}

}  // namespace

// An extra copy that does not influence the route: without an open channel it returns silently,
// and a failed send is only logged. Every mirrored envelope gets a fresh random id.
void mirror_call_signal_on_data_channel(NodeContext& ctx, const PeerId& peer,
                                        const records::CallSignal& signal) {
  auto open = open_data_channel_to(ctx.state, peer);
  if (!open) {
    return;
  }
  const core::Uuid call_id = call_signal_call_id(signal.body);
  records::WebRtcDataEnvelope envelope{records::kWebRtcFrameVersion, open->session_id,
                                       core::Uuid::random_v4(),
                                       records::WebRtcCallSignalFrame{signal}};
  // The channel's write may wait for the association; the strand does not.
  boost::asio::post(ctx.blocking_pool,
                    [channel = std::move(open->channel), envelope = std::move(envelope),
                     peer_text = peer.to_string()] {
                      // Exceptions are caught inside the task, because the function that posted it
                      // has moved on and cannot receive them.
                      try {
                        auto sent = webrtc_send_frame(*channel, envelope);
                        if (!sent) {
                          log_debug(kLog, "call-signal data-channel mirror send failed",
                                    {{"err", sent.error().message()}});
                        }
                      } catch (const std::exception& error) {
                        log_warn(kLog, "call signal mirror over webrtc data channel threw",
                                 {{"peer_id", peer_text}, {"err", std::string(error.what())}});
                      }
                    });
  // Written when the send has been posted, so this line alone does not show that the frame went
  // out.
  log_debug(
      kLog, "call signal mirrored over open webrtc data channel",
      {{"peer_id", peer.to_string()},
       {"call_id", call_id.to_string()},
       {"signal_intent", std::string(call_signal_intent_name(call_signal_intent(signal.body)))}});
}

// A bare signal is logged as a missed call. A live one is applied if it is fresh; a stale offer
// becomes a missed call, and a stale or refused signal of another kind goes to
// apply_unseen_call_end. An offer already ended by its caller goes to apply_offer_of_ended_call,
// whatever its age.
Task<void> take_mailbox_call_item(NodeContext& ctx, PeerId sender,
                                  records::MailboxMessagePayloadKind item, bool caller_ended) {
  // These pointers, and `signal` below, refer into `item`. It is a by-value parameter, so it lives
  // in the coroutine frame and stays valid across the awaits.
  const records::CallSignal* notice = std::get_if<records::CallSignal>(&item);
  auto* live = std::get_if<records::MailboxLiveCallSignal>(&item);
  if (notice == nullptr && live == nullptr) {
    co_return;
  }
  const records::CallSignal& signal = notice != nullptr ? *notice : live->signal;
  const std::string call_id = call_signal_call_id(signal.body).to_string();
  const std::string sender_text = sender.to_string();
  const bool offer = std::holds_alternative<records::CallSignalOffer>(signal.body);
  // The caller's end of a call this device never saw (its end replaced the offer in the
  // mailbox) is logged as a missed call instead of being dropped.
  bool end_of_unseen_call = false;
  // An offer whose call its caller ended already, by a signal in the same drain: ringing now
  // would only end at once.
  const bool offer_of_ended_call = live != nullptr && offer && caller_ended;
  if (offer_of_ended_call) {
    log_info(kLog, "live call mailbox invite ended by its caller in the same drain",
             {{"call_id", call_id}, {"sender_peer", sender_text}});
  } else if (live != nullptr && live_call_signal_is_fresh(*live, ctx.clock.wall_now())) {
    // Passes a copy of the signal, because the original is needed again below if this one is
    // refused.
    auto applying = apply_off_strand(ctx, sender, live->signal);
    CallSignalOutcome outcome = co_await std::move(applying);
    if (!outcome.accepted) {
      log_debug(kLog, "live call mailbox signal not accepted",
                {{"call_id", call_id}, {"sender_peer", sender_text}});
      end_of_unseen_call = true;
    }
    // Replies are delivered one after another, in the order given, and also when the signal was
    // refused.
    for (auto& reply : outcome.replies) {
      auto job = std::make_unique<CallSignalJob>(std::nullopt, std::move(reply), sender);
      auto delivering = deliver_call_signal(ctx, std::move(job), known_addrs(ctx.state, sender));
      co_await std::move(delivering);
    }
    // An accepted signal is finished here, and so is a refused offer. A refused signal of another
    // kind, such as an end, goes on to the log step.
    if (!end_of_unseen_call || offer) {
      co_return;
    }
  } else if (live != nullptr) {
    // A stale offer leaves both flags false and so reaches apply_missed_call_notice below.
    if (!offer) {
      log_debug(kLog, "stale live call mailbox signal ignored",
                {{"call_id", call_id}, {"sender_peer", sender_text}});
      end_of_unseen_call = true;
    } else {
      log_info(kLog, "stale live call mailbox invite treated as missed call",
               {{"call_id", call_id}, {"sender_peer", sender_text}});
    }
  }
  CallProfileParts parts = call_profile_parts(ctx);
  std::optional<storage::UnlockedSession> session = std::move(parts.session);
  // A missed call is logged whether or not a call can ring here; without a lent cell no call
  // is current.
  std::shared_ptr<CallSlotCell> cell = std::move(parts.cell);
  if (!cell) {
    cell = std::make_shared<CallSlotCell>("runtime lock poisoned");
  }
  auto work = [dir = ctx.profile_dir, clock = &ctx.clock, cell, session = std::move(session),
               sink = ctx.ui_events, sender_text, signal = signal, end_of_unseen_call,
               offer_of_ended_call] {
    CallSignalScope scope{dir, *clock, *cell, session ? &*session : nullptr, sink};
    if (offer_of_ended_call) {
      apply_offer_of_ended_call(scope, sender_text, signal);
    } else if (end_of_unseen_call) {
      apply_unseen_call_end(scope, sender_text, signal);
    } else {
      apply_missed_call_notice(scope, sender_text, signal);
    }
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  co_await std::move(running);
}

// Works like the request path but sends no acknowledgement, so a refusal is not reported to the
// peer from here.
Task<void> apply_data_channel_call_signal(NodeContext& ctx, PeerId peer,
                                          records::CallSignal signal) {
  auto applying = apply_off_strand(ctx, peer, std::move(signal));
  CallSignalOutcome outcome = co_await std::move(applying);
  for (auto& reply : outcome.replies) {
    auto job = std::make_unique<CallSignalJob>(std::nullopt, std::move(reply), peer);
    auto delivering = deliver_call_signal(ctx, std::move(job), known_addrs(ctx.state, peer));
    co_await std::move(delivering);
  }
}

// False means the event belongs to another protocol member and was not touched. True means it was
// consumed, even if nothing could be done with it.
Task<bool> handle_call_signal_event(NodeContext& ctx, libp2p::RequestResponseEvent& event) {
  if (event.member != kCallSignalMember) {
    co_return false;
  }
  const PeerId peer = event.peer;
  if (auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&event.message)) {
    auto signal = records::CallSignal::from_cbor(request->request);
    if (!signal) {
      // Nothing to acknowledge without a call id; the requester sees the stream end.
      log_debug(kLog, "undecodable call signal dropped",
                {{"peer_id", peer.to_string()}, {"err", signal.error().text()}});
      ctx.swarm->request_response().drop_response(request->channel);
      co_return true;
    }
    // Copied before the awaits below, since the response is sent only after the signal was applied
    // and its replies were routed.
    const libp2p::ResponseChannel channel = request->channel;
    auto applying = apply_off_strand(ctx, peer, std::move(*signal));
    CallSignalOutcome outcome = co_await std::move(applying);
    for (auto& reply : outcome.replies) {
      auto job = std::make_unique<CallSignalJob>(std::nullopt, std::move(reply), peer);
      auto delivering = deliver_call_signal(ctx, std::move(job), known_addrs(ctx.state, peer));
      co_await std::move(delivering);
    }
    // Tells the peer whether the signal was accepted; a refused one is acknowledged too, with
    // false.
    const records::CallSignalAck ack{outcome.call_id, outcome.accepted};
    (void)ctx.swarm->request_response().send_response(channel, ack.to_cbor());
    co_return true;
  }
  if (auto* response = std::get_if<libp2p::RequestResponseEvent::Response>(&event.message)) {
    // The take removes the entry. For a job that was canceled meanwhile the pointer is null, the
    // cast gives null as well, and the late response is ignored.
    auto entry = ctx.state.call_signals_in_flight.take(response->request_id);
    if (auto* job = dynamic_cast<CallSignalJob*>(entry.get())) {
      auto ack = records::CallSignalAck::from_cbor(response->response);
      if (ack) {
        // A refusal by the peer is still an answer: an acknowledgement with accepted set to false
        // reaches the asker this way, not as an error.
        job->answer(*ack);
      } else {
        job->abandon(core::AppError::internal(ack.error().text()));
      }
    }
    co_return true;
  }
  if (auto* failed = std::get_if<libp2p::RequestResponseEvent::OutboundFailed>(&event.message)) {
    auto entry = ctx.state.call_signals_in_flight.take(failed->request_id);
    if (auto* job = dynamic_cast<CallSignalJob*>(entry.get())) {
      // With a mailbox copy pending the asker hears PeerNotReachable and the transport error is
      // only logged; without one, the asker gets the transport error itself.
      if (job->mailbox_fallback) {
        log_debug(kLog,
                  "call-signal direct request failed; realtime mailbox fallback remains pending",
                  {{"peer_id", peer.to_string()},
                   {"call_id", job->call_id().to_string()},
                   {"error", failed->failure.display()}});
        job->abandon(core::AppErrorKind::PeerNotReachable);
      } else {
        job->abandon(core::AppError::internal(failed->failure.display()));
      }
    }
    co_return true;
  }
  // No job is waiting for an inbound request, so there is nothing to answer and the failure is
  // only logged.
  if (auto* inbound = std::get_if<libp2p::RequestResponseEvent::InboundFailed>(&event.message)) {
    log_warn(kLog, "inbound call-signal failure",
             {{"peer_id", peer.to_string()}, {"error", inbound->failure.display()}});
  }
  co_return true;
}

}  // namespace halvo::p2p
