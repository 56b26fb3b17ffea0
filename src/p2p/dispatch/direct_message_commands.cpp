#include "p2p/dispatch/direct_message_commands.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "codec/cbor_reader.h"
#include "core/log.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/dispatch/webrtc_commands.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/peer_candidates.h"
#include "p2p/link/peer_tables.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/presence/inbound_announcement.h"
#include "p2p/presence/presence_round.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};
constexpr std::string_view kMember = "direct_message";

using Answer = ReplyOnce<core::Result<DirectSendOutcome>>;

DirectSendOutcome no_route(std::string_view reason) {
  return DirectSendOutcome{std::string(kNoRouteStatus), std::string(reason), true, std::nullopt};
}

// One direct message between its command and the peer's answer: parked in the peer's queue
// while the peer is dialled, then in the in-flight table under its request id.
class DirectMessageJob final : public ParkedJob {
 public:
  DirectMessageJob(Answer reply, records::DirectRequest request, PeerId peer)
      : reply_(std::move(reply)), request_(std::move(request)), peer_(std::move(peer)) {}

  // The send step: hands the request to the protocol and waits for the answer in flight.
  void send_now(NodeContext& ctx, std::unique_ptr<ParkedJob> self) override {
    auto behaviour = own_behaviour(*ctx.swarm, kMember);
    if (!behaviour) {
      reply_.fail(behaviour.error());
      return;
    }
    core::Bytes bytes;
    request_.serialize_cbor(bytes);
    const auto id = ctx.swarm->request_response().send_request(*behaviour, peer_, std::move(bytes));
    // The fields are made only for a line that is written: the peer id is a base58 text.
    if (kLog.enabled(core::LogLevel::Info)) {
      log_info(kLog, "direct-message dispatched",
               {{"peer_id", peer_.to_string()},
                {"request_id", std::to_string(id)},
                {"message_id", request_.message_id}});
    }
    ctx.state.direct_requests_in_flight.put(id, std::move(self));
  }
  void dial_failed(NodeContext&, const core::AppError& error) override { reply_.fail(error); }
  void abandon(const core::AppError& why) noexcept override { reply_.fail(why); }

  void answer(core::Result<DirectSendOutcome> outcome) { reply_.answer(std::move(outcome)); }
  [[nodiscard]] const PeerId& peer() const noexcept { return peer_; }

 private:
  Answer reply_;
  records::DirectRequest request_;
  PeerId peer_;
};

void send_or_keep(NodeContext& ctx, std::unique_ptr<DirectMessageJob> job) {
  auto* raw = job.get();
  raw->send_now(ctx, std::move(job));
}

// A refused dial: every candidate's route backs off in the store and leaves the known
// addresses of the peer.
Task<void> record_refused_candidates(NodeContext& ctx, const PeerId& peer,
                                     const std::vector<Multiaddr>& candidates,
                                     const std::string& error_text) {
  auto work = [dir = ctx.profile_dir, peer, candidates, error_text, clock = &ctx.clock]() {
    for (const auto& addr : candidates) {
      record_dial_failure(dir, peer, addr, error_text, *clock);
    }
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  co_await std::move(running);
  if (auto* known = ctx.state.peer_dial_addrs.find(peer)) {
    for (const auto& addr : candidates) {
      known->erase(addr);
    }
    if (known->empty()) {
      ctx.state.peer_dial_addrs.erase(peer);
    }
  }
}

}  // namespace

core::Result<DirectSendOutcome> direct_outcome_from_response(core::ByteView bytes) {
  codec::CborReader reader(bytes);
  auto response = records::DirectResponse::deserialize_cbor(reader);
  if (!response) {
    return core::fail(core::AppError::internal("invalid direct-message response"));
  }
  return DirectSendOutcome{std::move(response->status), std::move(response->reason), false,
                           response->supports_transfer_control};
}

Task<void> send_direct_message(NodeContext& ctx, SendDirectMessage command) {
  Answer reply(std::move(command.reply));
  const PeerId peer = command.peer;
  const std::string message_id = command.request.message_id;
  std::vector<Multiaddr> candidates;
  try {
    auto reading = dialable_peer_candidates(ctx, peer, std::move(command.extra_addrs));
    candidates = co_await std::move(reading);
  } catch (const std::exception& error) {
    // The blocking task could not run; the asker still gets its answer.
    reply.fail(
        core::AppError::internal(std::string("dial candidates unavailable: ") + error.what()));
    co_return;
  }
  auto job = std::make_unique<DirectMessageJob>(std::move(reply), std::move(command.request), peer);
  if (ctx.swarm->is_connected(peer)) {
    send_or_keep(ctx, std::move(job));
    co_return;
  }
  if (candidates.empty()) {
    log_debug(kLog, "direct message has no dialable candidate",
              {{"peer_id", peer.to_string()}, {"message_id", message_id}});
    // Nothing to dial: the DHT may know where the peer is, and its answer reaches the peer's
    // known addresses as routing updates.
    (void)ctx.swarm->kademlia().get_closest_peers(peer);
    job->answer(no_route(kNoDialableRoute));
    job.reset();
    auto hints = request_route_hints(ctx, peer);
    co_await std::move(hints);
    co_return;
  }
  auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_peer(peer, candidates));
  if (dialled) {
    record_dialing_addrs(ctx.state, peer, candidates);
    ctx.state.queued_direct_requests.push(peer, std::move(job));
    co_return;
  }
  if (dialled.error().kind == libp2p::DialErrorKind::DialPeerConditionFalse) {
    if (ctx.swarm->is_connected(peer)) {
      send_or_keep(ctx, std::move(job));
      co_return;
    }
    log_info(kLog,
             "SendDirectMessage dial collided with in-flight dial; queued into "
             "pending_message_dials",
             {{"peer_id", peer.to_string()}, {"message_id", message_id}});
    record_dialing_addrs(ctx.state, peer, candidates);
    ctx.state.queued_direct_requests.push(peer, std::move(job));
    co_return;
  }
  const std::string error_text = dialled.error().display();
  log_debug(kLog, "direct message dial refused",
            {{"peer_id", peer.to_string()}, {"message_id", message_id}, {"err", error_text}});
  job->answer(std::unexpected(core::AppError::internal(error_text)));
  job.reset();
  handle_dial_refusal(ctx, peer, dialled.error());
  auto recording = record_refused_candidates(ctx, peer, candidates, error_text);
  co_await std::move(recording);
  auto hints = request_route_hints(ctx, peer);
  co_await std::move(hints);
}

void send_direct_message_if_connected(NodeContext& ctx, SendDirectMessageIfConnected command) {
  auto job = std::make_unique<DirectMessageJob>(Answer(std::move(command.reply)),
                                                std::move(command.request), command.peer);
  if (!ctx.swarm->is_connected(command.peer)) {
    job->answer(no_route(kNoExistingLiveRoute));
    return;
  }
  send_or_keep(ctx, std::move(job));
}

void send_over_open_route(NodeContext& ctx, SendOverOpenRoute command) {
  if (send_over_open_webrtc_session(ctx, command.peer, command.webrtc_reply, command.request) ==
      OpenSessionSend::Sent) {
    return;  // the connection's reply goes unanswered: the session has the message
  }
  // What the open-session rung answers here is "not attempted"; its reply is dropped instead,
  // and the connection rung runs at once.
  { auto unanswered = std::move(command.webrtc_reply); }
  send_direct_message_if_connected(
      ctx, SendDirectMessageIfConnected{std::move(command.connected_reply),
                                        std::move(command.request), command.peer});
}

std::size_t resend_direct_messages_in_flight(NodeContext& ctx, const PeerId& peer) {
  auto taken = ctx.state.direct_requests_in_flight.take_if([&peer](const NodeEntry& entry) {
    const auto* job = dynamic_cast<const DirectMessageJob*>(&entry);
    return job != nullptr && job->peer() == peer;
  });
  for (auto& entry : taken) {
    std::unique_ptr<DirectMessageJob> job(static_cast<DirectMessageJob*>(entry.release()));
    send_or_keep(ctx, std::move(job));
  }
  if (!taken.empty()) {
    log_info(kLog, "direct messages in flight sent again over a new connection",
             {{"peer_id", peer.to_string()}, {"count", taken.size()}});
  }
  return taken.size();
}

bool complete_direct_message(NodeContext& ctx, const libp2p::RequestResponseEvent& event) {
  if (event.member != kMember) {
    return false;
  }
  return complete_in_flight<DirectMessageJob>(
      ctx.state.direct_requests_in_flight, event,
      [&ctx, &event](DirectMessageJob& job, const auto& bytes) {
        record_delivery_note(ctx, event.peer);  // the peer's own acknowledgement
        job.answer(direct_outcome_from_response(bytes));
      });
}

}  // namespace halvo::p2p
