#include "p2p/webrtc/turn_requests.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>

#include "core/log.h"
#include "crypto/secret.h"
#include "p2p/base/dial_filters.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/data_sessions.h"
#include "p2p/webrtc/turn_credentials_fetch.h"
#include "p2p/webrtc/webrtc_workers.h"
#include "records/webrtc_signal_response.h"
#include "storage/bootstrap_node_store.h"
#include "storage/db.h"
#include "turn/turn_probe.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};
using Done = WebRtcSessionEvent::TurnCredentialsDone;

void post_done(EventPoster& poster, std::shared_ptr<TurnCollectionContext> context,
               std::variant<TurnCredentialsResponse, std::string> result) {
  const PeerId target = context->target;
  poster.post(WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(
      WebRtcSessionEvent{core::Uuid{}, target, Done{std::move(context), std::move(result)}})});
}

// Asks the collection's current node on the route's workers, with the node's HTTPS client
// settings (its CA bundle); the result comes back as a TurnCredentialsDone event. Workers that
// refuse the job give that node's result at once: the refusal's text, a failed request.
void ask_current(NodeContext& ctx, std::shared_ptr<TurnCollectionContext> context) {
  auto& route = webrtc_route(ctx);
  auto asking = post_webrtc_work(
      *route.workers, [context, poster = route.poster, settings = ctx.helper_https] {
        std::variant<TurnCredentialsResponse, std::string> result = std::string("no TURN node");
        if (context->current && context->request) {
          result = ask_turn_node(context->current->peer, context->current->addrs, *context->request,
                                 settings, TurnAskParty{context->inbound, context->target});
        }
        post_done(*poster, context, std::move(result));
      });
  if (!asking) {
    post_done(*route.poster, std::move(context), asking.error().message());
  }
}

// The end of a collection: the session or the answer starts with what was collected.
void finish(NodeContext& ctx, TurnCollectionContext& context) {
  auto& route = webrtc_route(ctx);
  if (!context.inbound) {
    route.preparing.erase(context.target);
    const bool exists = std::any_of(route.sessions.begin(), route.sessions.end(), [&](auto& e) {
      return e.second.shared->peer == context.target;
    });
    if (exists) {
      log_info(kLog, "outbound webrtc data-channel offer skipped; session already exists",
               {{"peer_id", context.target.to_string()}});
      return;
    }
    auto opened = open_webrtc_data_session(ctx, context.target, std::move(context.target_addrs),
                                           std::move(context.ice_servers), hints_of(context.hint),
                                           std::move(context.annotations));
    if (!opened) {
      release_queued_sends(
          route, context.target,
          WebRtcDirectOutcome{WebRtcDirectOutcome::Failed{opened.error().message()}});
    }
    return;
  }
  if (!context.offer) {
    return;
  }
  const core::Uuid id = context.offer->session_id;
  route.answers_awaiting_turn.erase(id);
  if (route.session(id) != nullptr) {
    return;  // answered meanwhile
  }
  auto refused =
      start_inbound_answer(ctx, context.target, *context.offer, std::move(context.ice_servers),
                           std::nullopt, hints_of(context.hint), std::move(context.annotations));
  if (refused) {
    log_warn(kLog, "inbound webrtc answer build failed; dropping",
             {{"session_id", id.to_string()}});
  }
}

// The probe's copy of a credential, wiped when its last owner (the probe job, run or refused)
// lets it go; shared so that moving the job moves no copy of the text.
struct ProbeCredential {
  explicit ProbeCredential(std::string value) : text(std::move(value)) {}
  ~ProbeCredential() { crypto::secure_wipe(text); }
  ProbeCredential(const ProbeCredential&) = delete;
  ProbeCredential& operator=(const ProbeCredential&) = delete;
  std::string text;
};

std::vector<TurnCandidate> as_vector(std::deque<TurnCandidate> helpers) {
  return std::vector<TurnCandidate>(std::make_move_iterator(helpers.begin()),
                                    std::make_move_iterator(helpers.end()));
}

std::deque<TurnCandidate> reordered(std::vector<TurnCandidate> helpers,
                                    const std::vector<std::size_t>& order) {
  auto ranked = turn::reorder_helpers(std::move(helpers), order);
  return std::deque<TurnCandidate>(std::make_move_iterator(ranked.begin()),
                                   std::make_move_iterator(ranked.end()));
}

std::vector<PeerId> peers_of(const std::vector<TurnCandidate>& helpers) {
  return turn::helper_peer_ids(helpers, [](const TurnCandidate& helper) { return helper.peer; });
}

std::optional<records::TurnCredentialsRequest> signed_request(NodeContext& ctx) {
  if (!ctx.profile) {
    return std::nullopt;
  }
  auto session = ctx.profile->session();
  if (!session || !*session) {
    return std::nullopt;
  }
  const auto& unlocked = **session;
  return records::sign_turn_credentials_request(unlocked.public_key, unlocked.signing_key,
                                                ctx.clock.wall_now());
}

}  // namespace

std::deque<TurnCandidate> rank_turn_helpers(const NodeState& state, const PeerId& peer,
                                            std::deque<TurnCandidate> helpers) {
  auto list = as_vector(std::move(helpers));
  const auto order = turn::rank_turn_candidates_by_health(
      state.webrtc.turn_route_health, peer, peers_of(list),
      state.webrtc.turn_route_health.cursor(peer), state.network_epoch);
  return reordered(std::move(list), order);
}

std::deque<TurnCandidate> order_answer_turn_helpers(
    const NodeState& state, const PeerId& sender, std::string_view offer_sdp,
    const std::optional<std::string>& hint_turn_peer, std::deque<TurnCandidate> helpers) {
  auto list = as_vector(std::move(helpers));
  const auto preferred = turn::offer_turn_peers(offer_sdp, hint_turn_peer);
  const auto order = turn::order_answer_turn_candidates(
      state.webrtc.turn_route_health, sender, peers_of(list), preferred,
      state.webrtc.turn_route_health.cursor(sender), state.network_epoch);
  return reordered(std::move(list), order);
}

void log_turn_health_record(const PeerId& peer, const PeerId& turn_node,
                            const turn::TurnHealth& record, turn::WebRtcTurnOutcome outcome) {
  log_debug(kLog, "connection manager updated WebRTC TURN health",
            {{"peer_id", peer.to_string()},
             {"turn_peer_id", turn_node.to_string()},
             {"network_epoch", std::to_string(record.network_epoch)},
             {"open_count", std::to_string(record.open_count)},
             {"failure_count", std::to_string(record.failure_count)},
             {"outcome", turn::webrtc_turn_outcome_text(outcome)}});
}

void log_turn_cursor_step(const PeerId& peer, std::size_t count, const turn::CursorStep& step) {
  log_info(kLog, "connection manager rotated WebRTC TURN candidate window",
           {{"peer_id", peer.to_string()},
            {"attempted_relay_count", std::to_string(count)},
            {"next_turn_candidate_cursor", std::to_string(step.cursor)}});
}

bool start_turn_probe_once(NodeContext& ctx, const PeerId& turn_node, const IceServerEntry& entry) {
  if (!entry.username || !entry.credential) {
    return false;
  }
  const auto target = turn::turn_probe_target(entry.urls);
  if (!target) {
    log_debug(kLog, "webrtc TURN relay probe skipped: no UDP TURN URL with an IP address",
              {{"turn_peer_id", turn_node.to_string()}});
    return false;
  }
  if (!ctx.state.webrtc.turn_probes_started.insert(turn_node)) {
    return false;  // this node's probe has started already
  }
  auto& route = webrtc_route(ctx);
  const std::string server = target->to_string();
  auto probing = post_webrtc_work(
      *route.workers,
      [turn_peer = turn_node.to_string(), server, target = *target, username = *entry.username,
       credential = std::make_shared<ProbeCredential>(*entry.credential),
       stop = route.probe_stop.get_token()]() mutable {
        const turn::TurnProbeReport report =
            turn::turn_probe_run(target, username, credential->text, "",
                                 std::chrono::milliseconds(kTurnProbeLimit), stop);
        credential.reset();
        log_info(kLog, "webrtc TURN relay probe finished",
                 {{"turn_peer_id", turn_peer},
                  {"server", server},
                  {"outcome", turn::turn_probe_outcome_name(report.outcome)},
                  {"relayed_addr", report.relayed ? report.relayed->to_string() : ""},
                  {"released", report.released},
                  {"detail", report.detail}});
      });
  if (!probing) {
    // The node may ask again with the next credentials of that node.
    ctx.state.webrtc.turn_probes_started.erase(turn_node);
    log_debug(kLog, "webrtc TURN relay probe not started",
              {{"turn_peer_id", turn_node.to_string()}, {"err", probing.error().message()}});
    return false;
  }
  log_info(kLog, "webrtc TURN relay probe started",
           {{"turn_peer_id", turn_node.to_string()}, {"server", server}});
  return true;
}

std::deque<TurnCandidate> order_turn_helpers(std::vector<storage::BootstrapNodeView> rows) {
  std::erase_if(rows, [](const storage::BootstrapNodeView& row) {
    return row.blocked_at.has_value() || row.turn_endpoints.empty();
  });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // A row without a name sorts before every named row.
    return std::make_tuple(-a.success_count, a.failure_count, a.node_name.has_value(),
                           a.node_name.value_or(""), a.id, a.peer_id) <
           std::make_tuple(-b.success_count, b.failure_count, b.node_name.has_value(),
                           b.node_name.value_or(""), b.id, b.peer_id);
  });
  std::deque<TurnCandidate> out;
  for (const auto& row : rows) {
    auto peer = PeerId::parse(row.peer_id);
    if (!peer) {
      continue;
    }
    std::vector<Multiaddr> addrs;
    for (const auto& text : row.multiaddrs) {
      auto addr = Multiaddr::parse(text);
      if (addr && is_dialable_addr(*addr)) {
        addrs.push_back(std::move(*addr));
      }
    }
    if (!addrs.empty()) {
      out.push_back(TurnCandidate{std::move(*peer), std::move(addrs)});
    }
  }
  return out;
}

std::deque<TurnCandidate> list_turn_helper_nodes(const std::filesystem::path& profile_dir,
                                                 const core::Clock& clock) {
  auto db = storage::open_db(profile_dir);
  if (!db) {
    return {};
  }
  auto rows = storage::list_usable_bootstrap_nodes(*db, clock);
  if (!rows) {
    return {};
  }
  return order_turn_helpers(std::move(*rows));
}

Task<IceServerSources> read_ice_server_sources(NodeContext& ctx) {
  auto read = [dir = ctx.profile_dir, clock = &ctx.clock] {
    IceServerSources sources;
    auto db = storage::open_db(dir);
    sources.stun = db ? configured_stun_ice_servers(*db) : default_stun_ice_servers();
    sources.helpers = list_turn_helper_nodes(dir, *clock);
    return sources;
  };
  IceServerSources sources;
  try {
    auto reading = on_blocking_pool(ctx, std::move(read));
    sources = co_await std::move(reading);
  } catch (const std::exception&) {
    sources.stun = default_stun_ice_servers();
  }
  co_return sources;
}

std::optional<records::MailboxTransportHints> hints_of(const std::optional<TurnHintRecord>& hint) {
  if (!hint) {
    return std::nullopt;
  }
  return records::MailboxTransportHints{hint->mailbox_peer_id, hint->turn_peer_id, hint->turn_urls,
                                        hint->created_at, hint->expires_at};
}

core::Result<void> open_outbound_data_session(NodeContext& ctx, const PeerId& peer,
                                              std::vector<Multiaddr> addrs,
                                              std::vector<IceServerEntry> stun,
                                              std::deque<TurnCandidate> helpers) {
  if (helpers.empty()) {
    TurnCollectionContext none{false, peer, {},           std::nullopt, {},
                               {},    {},   std::nullopt, std::nullopt, std::nullopt};
    (void)start_turn_collection(none, {});
    return open_webrtc_data_session(ctx, peer, std::move(addrs), std::move(stun), std::nullopt);
  }
  auto request = signed_request(ctx);
  if (!request) {
    return core::fail(core::AppError(core::AppErrorKind::ProfileLocked));
  }
  helpers = rank_turn_helpers(ctx.state, peer, std::move(helpers));
  auto context = std::make_shared<TurnCollectionContext>(TurnCollectionContext{false,
                                                                               peer,
                                                                               std::move(addrs),
                                                                               std::nullopt,
                                                                               {},
                                                                               std::move(stun),
                                                                               {},
                                                                               std::nullopt,
                                                                               std::move(request),
                                                                               std::nullopt});
  auto step = start_turn_collection(*context, std::move(helpers));
  if (!step.ask_next) {
    finish(ctx, *context);
    return {};
  }
  auto& route = webrtc_route(ctx);
  route.preparing.insert(peer);
  ask_current(ctx, std::move(context));
  return {};
}

std::optional<std::string> collect_turn_for_answer(
    NodeContext& ctx, const PeerId& sender, const records::WebRtcSignalOffer& offer,
    std::vector<IceServerEntry> stun, std::deque<TurnCandidate> helpers,
    const std::optional<std::string>& hint_turn_peer) {
  auto request = signed_request(ctx);
  if (!request) {
    return std::string("profile_locked");
  }
  helpers =
      order_answer_turn_helpers(ctx.state, sender, offer.sdp, hint_turn_peer, std::move(helpers));
  auto context = std::make_shared<TurnCollectionContext>(TurnCollectionContext{true,
                                                                               sender,
                                                                               {},
                                                                               std::nullopt,
                                                                               {},
                                                                               std::move(stun),
                                                                               {},
                                                                               std::nullopt,
                                                                               std::move(request),
                                                                               offer});
  auto& route = webrtc_route(ctx);
  route.answers_awaiting_turn.insert_or_assign(offer.session_id, sender);
  auto step = start_turn_collection(*context, std::move(helpers));
  if (!step.ask_next) {
    finish(ctx, *context);
    return std::nullopt;
  }
  ask_current(ctx, std::move(context));
  return std::nullopt;
}

void on_turn_credentials_done(NodeContext& ctx, Done done) {
  if (!done.context) {
    return;
  }
  auto& context = *done.context;
  // The node that answered; the step below moves the collection on to the next one.
  const auto* response = std::get_if<TurnCredentialsResponse>(&done.result);
  if (response != nullptr && response->accepted && context.current) {
    auto entry = turn_credentials_to_ice_server(*response);
    if (entry) {
      entry = drop_tcp_turn_urls(std::move(*entry));
    }
    if (entry) {
      (void)start_turn_probe_once(ctx, context.current->peer, *entry);
    }
  }
  auto step = apply_turn_credentials_result(context, done.result, ctx.clock.wall_now());
  if (step.ask_next) {
    ask_current(ctx, std::move(done.context));
    return;
  }
  finish(ctx, context);
}

}  // namespace halvo::p2p
