#include "p2p/federation/catalog_exchange.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "codec/cbor_reader.h"
#include "core/log.h"
#include "core/time.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/peer_tables.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/presence/presence_store.h"
#include "p2p/relays/relay_maintenance.h"
#include "records/bootstrap_catalog_wire.h"
#include "storage/bootstrap_node_store.h"
#include "storage/catalog_build.h"
#include "storage/db.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

std::string now_text(const core::Clock& clock) {
  return core::format_rfc3339(clock.wall_now());
}

}  // namespace

core::Result<records::SignedCatalog> parse_signed_catalog(std::string json) {
  auto parsed = records::SignedCatalog::deserialize(json);
  if (!parsed) {
    return core::fail(core::AppErrorKind::InvalidBootstrapCatalog);
  }
  return std::move(*parsed);
}

core::Result<records::SignedCatalog> read_catalog_response(core::ByteView bytes) {
  codec::CborReader reader(bytes);
  auto response = records::BootstrapCatalogResponse::deserialize_cbor(reader);
  if (!response) {
    return core::fail(core::AppError::internal("cbor decode failed: " + response.error().text()));
  }
  if (response->status != records::kCatalogStatusOk) {
    return core::fail(core::AppError::internal(response->reason.value_or("rejected")));
  }
  if (!response->signed_catalog_json) {
    return core::fail(core::AppErrorKind::InvalidBootstrapCatalog);
  }
  return parse_signed_catalog(std::move(*response->signed_catalog_json));
}

Task<void> request_bootstrap_catalog(NodeContext& ctx, RequestBootstrapCatalog command) {
  core::Bytes request;
  command.request.serialize_cbor(request);
  RequestAnswer answer = [reply = ReplyOnce<core::Result<records::SignedCatalog>>(
                              std::move(command.reply))](core::Result<core::Bytes> result) mutable {
    if (!result) {
      reply.fail(result.error());
    } else {
      reply.answer(read_catalog_response(*result));
    }
  };
  co_await send_lane_request(ctx, Lane::BootstrapCatalog, std::move(answer),
                             std::move(command.extra_addrs), std::move(request),
                             std::move(command.peer));
}

core::Result<records::SignedCatalog> build_signed_bootstrap_catalog(
    const std::filesystem::path& profile_dir, const crypto::Ed25519KeyPair& identity,
    std::uint32_t max_records, const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto db, storage::open_db(profile_dir));
  return storage::build_signed_bootstrap_catalog(db, identity, max_records, clock);
}

std::optional<core::Bytes> answer_catalog_request(const std::filesystem::path& profile_dir,
                                                  const crypto::Ed25519KeyPair& identity,
                                                  core::ByteView request,
                                                  const core::Clock& clock) {
  codec::CborReader reader(request);
  auto decoded = records::BootstrapCatalogRequest::deserialize_cbor(reader);
  if (!decoded) {
    log_warn(kLog, "inbound catalog request failure",
             {{"error", "cbor decode failed: " + decoded.error().text()}});
    return std::nullopt;
  }
  auto built = build_signed_bootstrap_catalog(profile_dir, identity, decoded->max_records, clock);
  auto response = built ? records::BootstrapCatalogResponse::ok(decoded->request_id,
                                                                built->serialize(), now_text(clock))
                        : records::BootstrapCatalogResponse::rejected(
                              decoded->request_id, built.error().message(), now_text(clock));
  core::Bytes out;
  response.serialize_cbor(out);
  return out;
}

core::Result<storage::CatalogMergeResult> ingest_catalog(const std::filesystem::path& profile_dir,
                                                         bool from_bootstrap_peer,
                                                         const PeerId& peer,
                                                         const records::SignedCatalog& catalog,
                                                         const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto db, storage::open_db(profile_dir));
  const auto source = from_bootstrap_peer ? records::CatalogTrustSource::BootstrapNode
                                          : records::CatalogTrustSource::VerifiedContact;
  return storage::merge_bootstrap_catalog(db, catalog, source, peer.to_string(), clock);
}

Task<void> export_bootstrap_catalog(NodeContext& ctx, ExportBootstrapCatalog command) {
  ReplyOnce<core::Result<records::SignedCatalog>> reply(std::move(command.reply));
  auto work = [dir = ctx.profile_dir, identity = &ctx.identity.ed25519(), clock = &ctx.clock,
               max = command.max_records]() {
    return build_signed_bootstrap_catalog(dir, *identity, max, *clock);
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  auto built = co_await std::move(running);
  reply.answer(std::move(built));
}

Task<void> handle_catalog_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  using Event = libp2p::RequestResponseEvent;
  if (auto* request = std::get_if<Event::Request>(&event.message)) {
    auto work = [dir = ctx.profile_dir, identity = &ctx.identity.ed25519(), clock = &ctx.clock,
                 bytes = std::move(request->request)]() {
      return answer_catalog_request(dir, *identity, bytes, *clock);
    };
    auto running = on_blocking_pool(ctx, std::move(work));
    auto answer = co_await std::move(running);
    if (answer) {
      // A closed channel (the peer gave up) drops the answer.
      (void)ctx.swarm->request_response().send_response(request->channel, std::move(*answer));
    }
    co_return;
  }
  if (auto* response = std::get_if<Event::Response>(&event.message)) {
    auto peer = ctx.state.helpers.catalog_request_peers.take(response->request_id);
    if (!peer) {
      co_return;  // answered or cancelled already
    }
    auto catalog = read_catalog_response(response->response);
    if (!catalog) {
      log_debug(kLog, "automatic bootstrap catalog failed",
                {{"peer_id", peer->to_string()}, {"err", catalog.error().message()}});
      co_return;
    }
    const bool bootstrap = ctx.state.helpers.is_bootstrap(*peer);
    auto work = [dir = ctx.profile_dir, bootstrap, from = *peer, clock = &ctx.clock,
                 got = std::move(*catalog)]() {
      return ingest_catalog(dir, bootstrap, from, got, *clock);
    };
    auto running = on_blocking_pool(ctx, std::move(work));
    auto merged = co_await std::move(running);
    if (!merged) {
      log_debug(kLog, "automatic bootstrap catalog failed",
                {{"peer_id", peer->to_string()}, {"err", merged.error().message()}});
      co_return;
    }
    log_debug(kLog, "automatic bootstrap catalog ingested",
              {{"peer_id", peer->to_string()},
               {"accepted", static_cast<std::uint64_t>(merged->accepted)},
               {"merged", static_cast<std::uint64_t>(merged->merged)},
               {"rejected", static_cast<std::uint64_t>(merged->rejected)}});
    if (merged->accepted == 0 && merged->merged == 0) {
      co_return;
    }
    // The reconnect reloads the helper sets (bootstrap peers, mailbox hosts, untrusted helpers)
    // from the store before it dials.
    auto reconnecting = reconnect_bootstrap_nodes(ctx);
    co_await std::move(reconnecting);
    co_return;
  }
  if (auto* failed = std::get_if<Event::OutboundFailed>(&event.message)) {
    if (auto peer = ctx.state.helpers.catalog_request_peers.take(failed->request_id)) {
      log_debug(kLog, "automatic bootstrap catalog request failed",
                {{"peer_id", peer->to_string()}, {"error", failed->failure.display()}});
    }
    co_return;
  }
  if (auto* inbound = std::get_if<Event::InboundFailed>(&event.message)) {
    log_warn(kLog, "inbound catalog request failure", {{"error", inbound->failure.display()}});
  }
}

Task<void> request_catalog_on_connection(NodeContext& ctx, const PeerId& peer) {
  NodeState& state = ctx.state;
  bool eligible = state.helpers.is_bootstrap(peer);
  if (!eligible) {
    auto check = [stores = ctx.stores, dir = ctx.profile_dir, peer] {
      return is_verified_contact_peer(stores, dir, peer);
    };
    auto checking = on_blocking_pool(ctx, std::move(check));
    eligible = co_await std::move(checking);
  }
  if (!eligible)
    co_return;
  for (const auto& [id, asked] : state.helpers.catalog_request_peers) {
    if (asked == peer)
      co_return;  // the last one is still unanswered
  }
  const Instant now = ctx.clock.monotonic_now();
  if (!peer_cooldown_elapsed(state.helpers.catalog_request_cooldowns, peer, now))
    co_return;
  auto behaviour = own_behaviour(*ctx.swarm, kCatalogMember);
  if (!behaviour)
    co_return;
  core::Bytes request;
  records::BootstrapCatalogRequest::make(now_text(ctx.clock)).serialize_cbor(request);
  const auto id = ctx.swarm->request_response().send_request(*behaviour, peer, std::move(request));
  state.helpers.catalog_request_peers.insert_or_assign(id, peer);
  state.helpers.catalog_request_cooldowns.insert_or_assign(peer, now + kAutomaticCatalogInterval);
  log_debug(kLog, "automatic bootstrap catalog request sent", {{"peer_id", peer.to_string()}});
}

}  // namespace halvo::p2p
