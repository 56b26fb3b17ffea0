/*
 * Gathers ICE servers for a call and feeds the call's result back into the choice of TURN nodes
 * for the next one. A request goes from the strand to the blocking pool for its sources, back to
 * the strand to be ordered and signed, then to a worker that may block on the network. The worker
 * returns the used nodes as a command, and they wait under the peer until the ICE outcome is
 * reported. Ranking reads the same route health and cursor that the report changes.
 */
#include "p2p/calls/call_ice_servers.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "p2p/calls/call_workers.h"
#include "p2p/webrtc/turn_credentials_fetch.h"
#include "p2p/webrtc/turn_requests.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// Matched as exact text against the error detail. If the fetch code words it differently, a
// refusal counts as no answer, and the collection goes on to ask the same node directly.
constexpr std::string_view kRejectedPrefix = "turn credentials rejected: ";

// The fetch code reports a refusal as an error with the refusal's reason; the collection wants
// it as the answer it was ("rejected" stands for a refusal without a reason).
core::Result<records::TurnCredentialsResponse> refusal_as_answer(
    core::Result<records::TurnCredentialsResponse> result) {
  // Successes and errors of other kinds pass through unchanged, as does an Internal error without
  // the prefix.
  if (result || result.error().kind() != core::AppErrorKind::Internal) {
    return result;
  }
  const std::string& detail = result.error().detail();
  if (!detail.starts_with(kRejectedPrefix)) {
    return result;
  }
  records::TurnCredentialsResponse refusal;
  refusal.accepted = false;
  // A detail of "turn credentials rejected: busy" gives the reason "busy". One ending in
  // "rejected" leaves the reason unset, and the collection then logs its own default text.
  const std::string reason = detail.substr(kRejectedPrefix.size());
  if (reason != "rejected") {
    refusal.reason = reason;
  }
  return refusal;
}

std::chrono::milliseconds budget(std::chrono::steady_clock::time_point deadline,
                                 std::chrono::steady_clock::time_point now) {
  // The cast drops fractions of a millisecond: 1200.7 ms left gives 1200 ms, and less than 1 ms
  // left gives 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  return std::min<std::chrono::milliseconds>(kTurnCredentialsLimit, left);
}

}  // namespace

std::deque<TurnCandidate> order_turn_candidates(std::deque<TurnCandidate> candidates,
                                                const PeerId& peer, std::uint64_t cursor,
                                                const turn::TurnRouteHealth& health,
                                                std::uint64_t epoch) {
  std::vector<TurnCandidate> list(std::make_move_iterator(candidates.begin()),
                                  std::make_move_iterator(candidates.end()));
  // The ids are read while the list still holds its candidates; the list is moved away only in the
  // reorder step, after the ranking is known.
  const auto ids =
      turn::helper_peer_ids(list, [](const TurnCandidate& candidate) { return candidate.peer; });
  const auto order = turn::rank_turn_candidates_by_health(health, peer, ids, cursor, epoch);
  auto ranked = turn::reorder_helpers(std::move(list), order);
  return std::deque<TurnCandidate>(std::make_move_iterator(ranked.begin()),
                                   std::make_move_iterator(ranked.end()));
}

void update_webrtc_turn_health(NodeState& state, const PeerId& peer,
                               const std::vector<PeerId>& turn_nodes, bool success) {
  const auto outcome = success ? turn::WebRtcTurnOutcome::Open : turn::WebRtcTurnOutcome::Failed;
  // Each node is recorded under the current network epoch, which is what lets ranking ignore the
  // outcome after a network change. An empty list records nothing.
  for (const auto& node : turn_nodes) {
    const turn::TurnHealth record =
        state.webrtc.record_turn_outcome(peer, node, outcome, state.network_epoch);
    log_turn_health_record(peer, node, record, outcome);
  }
}

void rotate_turn_candidate_window(NodeState& state, const PeerId& peer, std::size_t count) {
  const turn::CursorStep step = state.webrtc.rotate_turn_cursor(peer, count);
  log_turn_cursor_step(peer, count, step);
}

CallTurnAskers network_call_turn_askers(HttpsSettings settings) {
  CallTurnAskers askers;
  // The settings are captured by value, so the asker stays valid on a worker after the caller has
  // returned.
  askers.https = [settings](const TurnCandidate& node,
                            const records::TurnCredentialsRequest& request,
                            std::chrono::milliseconds limit) {
    // The cut applies to a copy, so one node's short limit does not carry over to the next. Limits
    // are only lowered: a total of 5 s with 1200 ms given becomes 1200 ms, while a total of 1 s
    // stays.
    HttpsSettings cut = settings;
    cut.total_timeout = std::min(cut.total_timeout, limit);
    cut.connect_timeout = std::min(cut.connect_timeout, limit);
    return refusal_as_answer(fetch_turn_credentials(node.addrs, request, cut));
  };
  askers.direct = [](const TurnCandidate& node, const records::TurnCredentialsRequest& request,
                     std::chrono::milliseconds limit) {
    return refusal_as_answer(
        request_turn_credentials_direct_blocking(node.peer, node.addrs, request, limit));
  };
  return askers;
}

CallTurnCollection collect_call_media_turn_credentials(
    std::vector<IceServerEntry> ice_servers, const std::deque<TurnCandidate>& candidates,
    const records::TurnCredentialsRequest& request, const CallTurnAskers& askers,
    const core::Clock& clock) {
  CallTurnCollection out{std::move(ice_servers), {}};
  const auto deadline = clock.monotonic_now() + kCallTurnDeadline;
  for (const auto& node : candidates) {
    // Checked before each node, so a list that already holds enough TURN servers asks nobody, and
    // a node is not started once the deadline has passed.
    if (turn_server_count(out.ice_servers) >= kCallTurnServerLimit ||
        clock.monotonic_now() >= deadline) {
      break;
    }
    const std::string turn_peer = node.peer.to_string();
    auto answer = askers.https(node, request, budget(deadline, clock.monotonic_now()));
    // A refusal is an answer here, not an error, so a node that refused over HTTPS is not asked
    // again over the direct protocol.
    if (!answer) {
      const std::string https_err = answer.error().message();
      // The clock is read again because the HTTPS attempt may have used up the time. The continue
      // leads back to the loop's deadline check, which ends the collection.
      if (clock.monotonic_now() >= deadline) {
        log_debug(kLog, "call media TURN credentials HTTPS request missed deadline",
                  {{"https_err", https_err}, {"turn_peer_id", turn_peer}});
        continue;
      }
      // If every attempt uses its whole limit, the first node takes 3 s for HTTPS and 3 s direct;
      // the second then gets 3 s for HTTPS and only the last 1 s direct.
      answer = askers.direct(node, request, budget(deadline, clock.monotonic_now()));
      if (!answer) {
        log_debug(kLog, "call media TURN credentials request failed",
                  {{"https_err", https_err},
                   {"direct_err", answer.error().message()},
                   {"turn_peer_id", turn_peer}});
        continue;
      }
    }
    if (!answer->accepted) {
      log_debug(kLog, "call media TURN credentials rejected",
                {{"turn_peer_id", turn_peer},
                 {"reason", answer->reason.value_or("turn_credentials_rejected")}});
      continue;
    }
    auto entry = turn_credentials_to_ice_server(*answer);
    // A node is listed only when its entry was added, so the call's outcome is not counted for
    // nodes that contributed no server.
    if (entry && collect_turn_servers(out.ice_servers, *entry)) {
      out.turn_nodes.push_back(node.peer);
    }
  }
  return out;
}

CallTurnCollector thread_call_turn_collector(HttpsSettings settings,
                                             std::shared_ptr<core::BoundedWorkers> workers) {
  return [settings, workers](IceServersReply reply, std::vector<IceServerEntry> stun,
                             std::deque<TurnCandidate> candidates,
                             records::TurnCredentialsRequest request,
                             core::Sender<NodeCommand> commands, PeerId peer) {
    // The job owns everything it needs, since the strand's objects may change or go while it runs.
    // It is mutable because it moves the reply and the lists out.
    post_call_job(workers, [reply = std::move(reply), settings, stun = std::move(stun),
                            candidates = std::move(candidates), request = std::move(request),
                            commands = std::move(commands),
                            peer = std::move(peer)](core::JobTurn turn) mutable {
      // A job that does not run must still answer, or the page would wait for its reply. No node
      // list is posted on this path.
      if (turn != core::JobTurn::Run) {
        log_warn(kLog, "call media TURN collection unavailable",
                 {{"reason", turn == core::JobTurn::Full ? "full" : "stopped"}});
        (void)reply.send(
            core::fail(core::AppError::internal("call media TURN collection unavailable")));
        return;
      }
      // The used nodes are posted before the reply, so the strand has them queued before the page
      // has servers to report an outcome for.
      auto collected = collect_call_media_turn_credentials(std::move(stun), candidates, request,
                                                           network_call_turn_askers(settings),
                                                           core::SystemClock::instance());
      // A closed channel means the node has ended; the asker still gets its list.
      (void)commands.send(
          CallMediaTurnCredentialsDone{std::move(collected.turn_nodes), std::move(peer)});
      (void)reply.send(std::move(collected.ice_servers));
    });
  };
}

void begin_call_media_turn_collection(NodeContext& ctx, GetCallIceServers command,
                                      std::vector<IceServerEntry> stun,
                                      std::deque<TurnCandidate> helpers,
                                      const CallTurnCollector& collector) {
  // A missing profile and a failed session read both leave this empty and end in the same
  // ProfileLocked answer.
  std::optional<storage::UnlockedSession> session;
  if (ctx.profile) {
    auto copied = ctx.profile->session();
    if (copied) {
      session = std::move(*copied);
    }
  }
  if (!session) {
    (void)command.reply.send(core::fail(core::AppErrorKind::ProfileLocked));
    return;
  }
  // The cursor and the order are read while command.peer is intact; it is moved away only in the
  // collector call below.
  const std::uint64_t cursor = ctx.state.webrtc.turn_routes().cursor(command.peer);
  auto ordered = order_turn_candidates(std::move(helpers), command.peer, cursor,
                                       ctx.state.webrtc.turn_routes(), ctx.state.network_epoch);
  auto request = records::sign_turn_credentials_request(session->public_key, session->signing_key,
                                                        ctx.clock.wall_now());
  collector(std::move(command.reply), std::move(stun), std::move(ordered), std::move(request),
            ctx.commands, std::move(command.peer));
}

Task<void> get_call_ice_servers(NodeContext& ctx, GetCallIceServers command) {
  auto reading = read_ice_server_sources(ctx);
  // Other work can run on the strand during this wait. Cursor, health, epoch and session are read
  // afterwards, so the order reflects the state at that point.
  IceServerSources sources = co_await std::move(reading);
  const CallTurnCollector threads = thread_call_turn_collector(ctx.helper_https, ctx.calls_kit);
  begin_call_media_turn_collection(ctx, std::move(command), std::move(sources.stun),
                                   std::move(sources.helpers), threads);
}

// A later collection for the same peer replaces the earlier list, so a report is counted against
// the most recent one.
void call_media_turn_credentials_done(NodeContext& ctx, CallMediaTurnCredentialsDone done) {
  ctx.state.calls.media_turn_nodes.insert_or_assign(done.peer, std::move(done.turn_nodes));
}

void report_call_media_ice_outcome(NodeContext& ctx, const ReportCallMediaIceOutcome& report) {
  // With no list stored for the peer no health changes, yet a failed call still moves the cursor
  // by 1. With two nodes stored, a failure marks both and moves it by 2.
  std::vector<PeerId> nodes =
      ctx.state.calls.media_turn_nodes.take(report.peer).value_or(std::vector<PeerId>{});
  update_webrtc_turn_health(ctx.state, report.peer, nodes, report.connected);
  if (!report.connected) {
    rotate_turn_candidate_window(ctx.state, report.peer, nodes.size());
  }
}

}  // namespace halvo::p2p
