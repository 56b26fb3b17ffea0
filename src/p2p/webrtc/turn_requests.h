// The TURN credential collection of a data session, on the node strand: which TURN helper nodes
// are asked (the stored helper nodes that list a TURN endpoint), the signed request they are
// asked with, one node at a time on the node's WebRTC workers (HTTPS first, then directly; a
// refusal is that node's answer, not a failed request), and what
// the end of the collection starts: the outbound session, or the answer to an inbound offer,
// with the STUN list and the TURN servers collected.
//
// While an outbound collection runs its target counts as a peer with an opening session (sends
// queue behind it); while an inbound one runs, a repeated offer of the same sender for the same
// session gets a bare acceptance and starts nothing.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "p2p/base/context.h"
#include "p2p/base/ice_servers.h"
#include "p2p/base/session_events.h"
#include "p2p/base/turn_collection.h"
#include "records/mailbox_item.h"
#include "records/webrtc_signal.h"
#include "storage/bootstrap_nodes.h"
#include "turn/route_health.h"

namespace halvo::p2p {

// The rows that are not blocked and list a TURN endpoint, best first: more successes, then fewer
// failures, then by node name (rows without one first), row id and peer id; each with its
// dialable addresses (a row whose peer id does not parse, or with no dialable address, is left
// out).
[[nodiscard]] std::deque<TurnCandidate> order_turn_helpers(
    std::vector<storage::BootstrapNodeView> rows);
// The same from the store; empty when it cannot be read. Blocks on the database.
[[nodiscard]] std::deque<TurnCandidate> list_turn_helper_nodes(
    const std::filesystem::path& profile_dir, const core::Clock& clock);

// What a session's or a call's ICE servers start from: the STUN setting and the TURN helper
// nodes, both read from the store on the blocking pool (the default STUN list and no helper when
// it cannot be read).
struct IceServerSources {
  std::vector<IceServerEntry> stun;
  std::deque<TurnCandidate> helpers;
};
[[nodiscard]] Task<IceServerSources> read_ice_server_sources(NodeContext& ctx);

// The hints a collection hands on with its signals.
[[nodiscard]] std::optional<records::MailboxTransportHints> hints_of(
    const std::optional<TurnHintRecord>& hint);

// The helpers ranked for a data session with `peer` by the node's TURN route health, with the
// peer's cursor and the current network epoch (turn::rank_turn_candidates_by_health).
[[nodiscard]] std::deque<TurnCandidate> rank_turn_helpers(const NodeState& state,
                                                          const PeerId& peer,
                                                          std::deque<TurnCandidate> helpers);
// The helpers in the order the answer to an offer of `sender` asks them: the helpers the offer's
// TURN-peer lines name, then the one `hint_turn_peer` names, in that order; the rest ranked by
// health as above (turn::order_answer_turn_candidates).
[[nodiscard]] std::deque<TurnCandidate> order_answer_turn_helpers(
    const NodeState& state, const PeerId& sender, std::string_view offer_sdp,
    const std::optional<std::string>& hint_turn_peer, std::deque<TurnCandidate> helpers);

// The node's lines for a change of its TURN route health: one record, and a cursor step.
void log_turn_health_record(const PeerId& peer, const PeerId& turn_node,
                            const turn::TurnHealth& record, turn::WebRtcTurnOutcome outcome);
void log_turn_cursor_step(const PeerId& peer, std::size_t count, const turn::CursorStep& step);

// The longest one relay probe runs.
inline constexpr std::chrono::seconds kTurnProbeLimit{8};
// Starts the relay probe of `turn_node` with the credentials of `entry`, unless that node's probe
// has started already (NodeState::webrtc.turn_probes_started), the entry has no user name or
// credential, or none of its URLs is a "turn:" UDP URL with a literal IP address. The probe is a
// job on the WebRTC workers (it blocks up to kTurnProbeLimit, and ends soon after the route goes);
// it logs its outcome and wipes its copy of the credential. True when the job was queued.
bool start_turn_probe_once(NodeContext& ctx, const PeerId& turn_node, const IceServerEntry& entry);

// Opens an outbound session to `peer`, first collecting TURN credentials from `helpers` when
// there are any, asked in the order rank_turn_helpers gives. Fails (nothing started) like
// open_webrtc_data_session, or with ProfileLocked when the request cannot be signed.
[[nodiscard]] core::Result<void> open_outbound_data_session(NodeContext& ctx, const PeerId& peer,
                                                            std::vector<Multiaddr> addrs,
                                                            std::vector<IceServerEntry> stun,
                                                            std::deque<TurnCandidate> helpers);

// Starts the collection for the answer to a checked offer of `sender` (there is at least one
// helper), asking in the order order_answer_turn_helpers gives (`hint_turn_peer`: the TURN node
// the hints that came with the offer name); the answer goes out as a signal of its own once it
// ends. The refusal code when it cannot start.
[[nodiscard]] std::optional<std::string> collect_turn_for_answer(
    NodeContext& ctx, const PeerId& sender, const records::WebRtcSignalOffer& offer,
    std::vector<IceServerEntry> stun, std::deque<TurnCandidate> helpers,
    const std::optional<std::string>& hint_turn_peer = std::nullopt);

// A TURN node's result for a collection. Accepted credentials with a usable entry start that
// node's relay probe the first time (start_turn_probe_once).
void on_turn_credentials_done(NodeContext& ctx, WebRtcSessionEvent::TurnCredentialsDone done);

}  // namespace halvo::p2p
