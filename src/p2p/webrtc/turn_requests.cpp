#include "p2p/webrtc/turn_requests.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "core/log.h"
#include "p2p/base/dial_filters.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/data_sessions.h"
#include "p2p/webrtc/turn_credentials_fetch.h"
#include "p2p/webrtc/webrtc_workers.h"
#include "records/webrtc_signal_response.h"
#include "storage/bootstrap_node_store.h"
#include "storage/db.h"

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

std::optional<std::string> collect_turn_for_answer(NodeContext& ctx, const PeerId& sender,
                                                   const records::WebRtcSignalOffer& offer,
                                                   std::vector<IceServerEntry> stun,
                                                   std::deque<TurnCandidate> helpers) {
  auto request = signed_request(ctx);
  if (!request) {
    return std::string("profile_locked");
  }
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
  auto step = apply_turn_credentials_result(context, done.result, ctx.clock.wall_now());
  if (step.ask_next) {
    ask_current(ctx, std::move(done.context));
    return;
  }
  finish(ctx, context);
}

}  // namespace halvo::p2p
