// The ICE servers of a voice call's media, and how each TURN node did for calls with a peer.
//
// The page asks for its call's ICE servers (GetCallIceServers): the node orders the TURN helper
// nodes it has stored for that peer (nodes that carried a connected call first, untried nodes
// next, nodes whose last call failed last; the two latter groups rotated by the peer's cursor),
// signs one credentials request and hands both to a job on the call workers, which asks the
// nodes in that order (HTTPS, then the direct protocol) under an overall deadline and answers
// the page with the STUN list plus at most 3 TURN servers. The job reports the TURN nodes it used
// (CallMediaTurnCredentialsDone); when the page reports whether the call's ICE connected
// (ReportCallMediaIceOutcome), those nodes' health is updated and, after a failure, the peer's
// cursor moves past them, so the next call with that peer tries other nodes first.
//
// The arms run on the node strand; the collection runs on a call worker, touches no node state
// and returns its findings only through the command channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/base/https_client.h"
#include "p2p/base/turn_collection.h"
#include "records/turn_credentials.h"
#include "turn/route_health.h"

namespace halvo::p2p {

// The longest the collection runs, and how many TURN servers end it early.
inline constexpr std::chrono::seconds kCallTurnDeadline{10};
inline constexpr std::size_t kCallTurnServerLimit = 3;

// The TURN candidates for a call or a data session with `peer`, ranked by
// turn::rank_turn_candidates_by_health: first those whose record with the peer is from `epoch`
// and whose last outcome succeeded (in the given order), then those without a record of this
// epoch, then those whose last outcome in this epoch failed; each of the last two groups rotated
// left by `cursor` modulo its size.
[[nodiscard]] std::deque<TurnCandidate> order_turn_candidates(std::deque<TurnCandidate> candidates,
                                                              const PeerId& peer,
                                                              std::uint64_t cursor,
                                                              const turn::TurnRouteHealth& health,
                                                              std::uint64_t epoch);

// Counts one outcome with `peer` for each TURN node in `turn_nodes` in the node's route health
// (a record of an older epoch starts again from zero); counters saturate. Logs each record
// (log_turn_health_record of webrtc/turn_requests.h).
void update_webrtc_turn_health(NodeState& state, const PeerId& peer,
                               const std::vector<PeerId>& turn_nodes, bool success);
// Moves the peer's cursor on by max(count, 1), saturating, and logs the new cursor
// (log_turn_cursor_step).
void rotate_turn_candidate_window(NodeState& state, const PeerId& peer, std::size_t count);

// How the collection asks one TURN node; the answer may be a refusal (`accepted` false). An
// error means no answer came within `limit`.
using CallTurnAsk = std::function<core::Result<records::TurnCredentialsResponse>(
    const TurnCandidate& node, const records::TurnCredentialsRequest& request,
    std::chrono::milliseconds limit)>;
struct CallTurnAskers {
  CallTurnAsk https;
  CallTurnAsk direct;
};
// The real ones: the helper's "/turn/credentials" over HTTPS with `settings` (its limits cut to
// the time given), and "/halvo/turn-credentials/1.0.0" from a throw-away endpoint.
[[nodiscard]] CallTurnAskers network_call_turn_askers(HttpsSettings settings);

struct CallTurnCollection {
  std::vector<IceServerEntry> ice_servers;
  std::vector<PeerId> turn_nodes;  // the nodes whose entry was added, in that order
};

// Asks `candidates` in order, starting from `ice_servers`, until 3 TURN servers are held or the
// deadline (10 s after the start on `clock`) has passed. Each node gets min(3 s, time left) for
// HTTPS, and when that brought no answer and time is left, min(3 s, time left) for the direct
// request. Blocking: never on the node strand.
[[nodiscard]] CallTurnCollection collect_call_media_turn_credentials(
    std::vector<IceServerEntry> ice_servers, const std::deque<TurnCandidate>& candidates,
    const records::TurnCredentialsRequest& request, const CallTurnAskers& askers,
    const core::Clock& clock);

// What GetCallIceServers starts with its ordered candidates: by default the collection with the
// network's askers as a job on `workers` (calls/call_workers.h; none: a kit made for the job
// alone), which posts CallMediaTurnCredentialsDone (unless the node has ended) and then answers
// `reply`. A job the kit refuses, or ends unrun at stop, answers Internal.
using CallTurnCollector = std::function<void(
    IceServersReply reply, std::vector<IceServerEntry> stun, std::deque<TurnCandidate> candidates,
    records::TurnCredentialsRequest request, core::Sender<NodeCommand> commands, PeerId peer)>;
[[nodiscard]] CallTurnCollector thread_call_turn_collector(
    HttpsSettings settings, std::shared_ptr<core::BoundedWorkers> workers = {});

// The arm after the store was read: ProfileLocked without an unlocked session; else the helpers
// ordered for the peer and the signed request go to `collector`.
void begin_call_media_turn_collection(NodeContext& ctx, GetCallIceServers command,
                                      std::vector<IceServerEntry> stun,
                                      std::deque<TurnCandidate> helpers,
                                      const CallTurnCollector& collector);

// The arms. GetCallIceServers reads the STUN setting and the stored TURN helper nodes on the
// blocking pool first.
Task<void> get_call_ice_servers(NodeContext& ctx, GetCallIceServers command);
void call_media_turn_credentials_done(NodeContext& ctx, CallMediaTurnCredentialsDone done);
void report_call_media_ice_outcome(NodeContext& ctx, const ReportCallMediaIceOutcome& report);

}  // namespace halvo::p2p
