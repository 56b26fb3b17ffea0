#include "api/tasks/bootstrap_nodes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "api/commands/body_frame.h"
#include "api/commands/bootstrap_nodes.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "storage/bootstrap_node_store.h"
#include "storage/bootstrap_nodes.h"
#include "storage/connect_policy.h"
#include "storage/contacts.h"
#include "storage/route_ranking.h"

namespace halvo::api {
namespace {

const core::Logger kLog{"halvo::api::commands"};

constexpr std::size_t kMaxContactDialAddrs = 8;

struct NodeIdArgs {
  std::string bootstrap_node_id;
  static const codec::RecordTable<NodeIdArgs>& codec_table() {
    static const codec::RecordTable<NodeIdArgs> table{
        "NodeIdArgs", {codec::field<&NodeIdArgs::bootstrap_node_id>("bootstrapNodeId")}};
    return table;
  }
};

struct AddressArgs {
  std::string address;
  static const codec::RecordTable<AddressArgs>& codec_table() {
    static const codec::RecordTable<AddressArgs> table{
        "AddressArgs", {codec::field<&AddressArgs::address>("address")}};
    return table;
  }
};

struct PeerIdArgs {
  std::string peer_id;
  static const codec::RecordTable<PeerIdArgs>& codec_table() {
    static const codec::RecordTable<PeerIdArgs> table{
        "PeerIdArgs", {codec::field<&PeerIdArgs::peer_id>("peerId")}};
    return table;
  }
};

struct NodeTestResult {
  bool reachable = false;
  std::optional<std::uint64_t> rtt_ms;
};

struct PeerCatalogResult {
  std::string peer_id;
  std::optional<storage::CatalogMergeResult> stats;
  std::optional<std::string> error;
};

// The node's addresses that may be dialled, in byte order.
std::vector<std::string> dial_order(const storage::BootstrapNodeView& node) {
  std::vector<std::string> addrs;
  for (const auto& text : node.multiaddrs) {
    if (is_usable_bootstrap_addr(text)) {
      addrs.push_back(text);
    }
  }
  std::sort(addrs.begin(), addrs.end());
  return addrs;
}

// Dials the addresses in order until one answers; the round trip of the one that did.
std::optional<std::uint64_t> dial_first(CommandContext& context,
                                        const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    const auto start = std::chrono::steady_clock::now();
    if (context.port().dial_address(addr)) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
  }
  return std::nullopt;
}

// Records the outcome of one node's dials.
core::Result<void> record_dial(storage::Storage& db, const std::string& id, bool reached) {
  return reached ? storage::bootstrap_node_dial_succeeded(db, id)
                 : storage::bootstrap_node_dial_failed(db, id);
}

// The trust levels whose nodes are reconnected after an unlock without the user asking.
bool auto_connect_trust(std::string_view trust_level) {
  return storage::bootstrap_trust_rank(trust_level) < 4;
}

core::Result<NodeTestResult> test_body(CommandContext& context, const NodeIdArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto nodes, storage::select_bootstrap_nodes(db));
  auto found = std::find_if(nodes.begin(), nodes.end(),
                            [&](const auto& node) { return node.id == args.bootstrap_node_id; });
  if (found == nodes.end()) {
    return core::fail(core::AppErrorKind::InvalidBootstrapNodeAddress);
  }
  const auto rtt = dial_first(context, dial_order(*found));
  HALVO_TRY(record_dial(db, found->id, rtt.has_value()));
  return NodeTestResult{rtt.has_value(), rtt};
}

core::Result<std::uint64_t> connect_body(CommandContext& context) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto nodes, storage::select_bootstrap_nodes(db));
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
    return storage::bootstrap_trust_rank(a.trust_level) <
           storage::bootstrap_trust_rank(b.trust_level);
  });
  std::uint64_t reached = 0;
  for (const auto& node : nodes) {
    if (node.blocked_at) {
      continue;
    }
    const bool ok = dial_first(context, dial_order(node)).has_value();
    HALVO_TRY(record_dial(db, node.id, ok));
    reached += ok ? 1 : 0;
  }
  return reached;
}

std::vector<address::Multiaddr> contact_dial_addrs(storage::Storage& db, core::ByteView storage_key,
                                                   std::string_view peer_id) {
  std::vector<address::Multiaddr> out;
  auto policy = storage::get_connect_policy(db);
  auto contacts = storage::select_contacts(db, storage_key);
  if (!policy || !contacts) {
    return out;
  }
  const bool contact = std::any_of(contacts->begin(), contacts->end(),
                                   [&](const auto& c) { return c.peer_id == peer_id; });
  if (!contact) {
    return out;
  }
  auto addrs =
      storage::dial_addrs_for_peer(db, peer_id, {}, storage::connect_policy_lan_only(*policy));
  if (!addrs) {
    return out;
  }
  for (std::size_t i = 0; i < addrs->size() && i < kMaxContactDialAddrs; ++i) {
    if (auto parsed = address::Multiaddr::parse((*addrs)[i])) {
      out.push_back(std::move(*parsed));
    }
  }
  return out;
}

std::set<std::string> usable_bootstrap_peers(storage::Storage& db) {
  std::set<std::string> peers;
  if (auto usable = storage::list_usable_bootstrap_nodes(db)) {
    for (const auto& node : *usable) {
      peers.insert(node.peer_id);
    }
  }
  return peers;
}

core::Result<storage::CatalogMergeResult> from_peer_body(CommandContext& context,
                                                         const PeerIdArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto usable, storage::list_usable_bootstrap_nodes(db));
  const bool bootstrap = std::any_of(
      usable.begin(), usable.end(), [&](const auto& node) { return node.peer_id == args.peer_id; });
  return request_peer_bootstrap_catalog(context, db, session.storage_key.view(), args.peer_id,
                                        bootstrap);
}

core::Result<std::vector<PeerCatalogResult>> from_connected_body(CommandContext& context) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  const auto bootstrap = usable_bootstrap_peers(db);
  std::vector<PeerCatalogResult> results;
  for (const auto& peer : context.port().node().connected_peer_ids) {
    const bool is_bootstrap = bootstrap.contains(peer);
    if (!is_bootstrap && !is_verified_contact_peer(db, session.storage_key.view(), peer)) {
      continue;
    }
    auto merged =
        request_peer_bootstrap_catalog(context, db, session.storage_key.view(), peer, is_bootstrap);
    if (merged) {
      results.push_back({peer, std::move(*merged), std::nullopt});
    } else {
      results.push_back({peer, std::nullopt, merged.error().message()});
    }
  }
  return results;
}

core::Result<NodeProbe> probe_body(CommandContext& context, const AddressArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto candidates, probe_candidates(args.address));
  core::AppError last = core::AppErrorKind::PeerNotReachable;
  for (auto& candidate : candidates) {
    auto probed = context.port().probe_bootstrap_address(candidate);
    if (probed) {
      return probed;
    }
    last = probed.error();
  }
  return core::fail(last);
}

void write_probe(codec::JsonWriter& writer, const NodeProbe& probe) {
  writer.begin_object();
  writer.key("peer_id");
  writer.write_string(probe.peer_id);
  writer.key("agent_version");
  writer.write_string(probe.agent_version);
  writer.key("reachable");
  writer.write_bool(true);
  writer.key("is_halvo_bootstrap");
  writer.write_bool(probe.is_halvo_bootstrap);
  writer.key("supports_relay");
  writer.write_bool(probe.supports_relay);
  writer.key("observed_multiaddr");
  writer.write_string(probe.address);
  writer.key("multiaddr_with_peer");
  writer.write_string(probe.address + "/p2p/" + probe.peer_id);
  writer.end_object();
}

void write_test_result(codec::JsonWriter& writer, const NodeTestResult& result) {
  writer.begin_object();
  writer.key("reachable");
  writer.write_bool(result.reachable);
  writer.key("rtt_ms");
  if (result.rtt_ms) {
    writer.write_uint(*result.rtt_ms);
  } else {
    writer.write_null();
  }
  writer.end_object();
}

}  // namespace

std::size_t auto_connect_bootstrap_nodes(CommandContext& context, storage::Storage& db) {
  auto usable = storage::list_usable_bootstrap_nodes(db);
  if (!usable) {
    log_warn(kLog, "list bootstrap nodes for auto-connect failed", {{"err", usable.error()}});
    return 0;
  }
  std::size_t eligible = 0;
  for (const auto& node : *usable) {
    if (!node.blocked_at && auto_connect_trust(node.trust_level) &&
        std::any_of(node.multiaddrs.begin(), node.multiaddrs.end(),
                    [](const auto& text) { return is_usable_bootstrap_addr(text); })) {
      ++eligible;
    }
  }
  if (eligible > 0) {
    context.port().reconnect_bootstrap_nodes();
    log_debug(kLog, "bootstrap auto-connect queued through swarm reconnect guard",
              {{"eligible", eligible}});
  }
  return eligible;
}

bool is_verified_contact_peer(storage::Storage& db, core::ByteView storage_key,
                              std::string_view peer_id) {
  auto contacts = storage::select_contacts(db, storage_key);
  return contacts && std::any_of(contacts->begin(), contacts->end(), [&](const auto& c) {
           return c.peer_id == peer_id && c.trust_status == "verified";
         });
}

core::Result<storage::CatalogMergeResult> request_peer_bootstrap_catalog(CommandContext& context,
                                                                         storage::Storage& db,
                                                                         core::ByteView storage_key,
                                                                         std::string_view peer_id,
                                                                         bool is_bootstrap_node) {
  auto peer = address::PeerId::parse(peer_id);
  if (!peer) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  auto addrs = contact_dial_addrs(db, storage_key, peer_id);
  auto request = records::BootstrapCatalogRequest::make(
      core::format_rfc3339(std::chrono::system_clock::now()));
  HALVO_TRY_ASSIGN(auto catalog, context.port().request_bootstrap_catalog(
                                     std::move(*peer), std::move(addrs), std::move(request)));
  using records::CatalogTrustSource;
  const auto source = is_bootstrap_node ? CatalogTrustSource::BootstrapNode
                      : is_verified_contact_peer(db, storage_key, peer_id)
                          ? CatalogTrustSource::VerifiedContact
                          : CatalogTrustSource::UnverifiedPeer;
  return storage::merge_bootstrap_catalog(db, catalog, source, std::string(peer_id));
}

core::Result<std::vector<std::string>> probe_candidates(std::string_view address) {
  const auto invalid = [] { return core::fail(core::AppErrorKind::InvalidBootstrapNodeAddress); };
  const std::string_view text = core::trim_unicode(address);
  if (text.empty()) {
    return invalid();
  }
  if (text.front() == '/') {
    if (!address::Multiaddr::parse(text)) {
      return invalid();
    }
    return std::vector<std::string>{std::string(text)};
  }
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) {
      return invalid();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return invalid();
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::string_view digits = port;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  std::uint16_t number = 0;
  const auto* end = digits.data() + digits.size();
  const auto parsed = std::from_chars(digits.data(), end, number);
  if (host.empty() || digits.empty() || parsed.ec != std::errc() || parsed.ptr != end ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  const std::string host_text(host);
  in_addr v4{};
  in6_addr v6{};
  std::string base;
  if (!bracketed && inet_pton(AF_INET, host_text.c_str(), &v4) == 1) {
    base = "/ip4/" + host_text;
  } else if (inet_pton(AF_INET6, host_text.c_str(), &v6) == 1) {
    base = "/ip6/" + host_text;
  } else {
    base = "/dns4/" + host_text;
  }
  const std::string port_text = std::to_string(number);
  return std::vector<std::string>{base + "/tcp/" + port_text,
                                  base + "/udp/" + port_text + "/quic-v1"};
}

void probe_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  if (auto args = args_or_reject<AddressArgs>(request, responder)) {
    answer_value(responder, probe_body(context, *args), write_probe);
  }
}

void test_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder) {
  if (auto args = args_or_reject<NodeIdArgs>(request, responder)) {
    answer_value(responder, test_body(context, *args), write_test_result);
  }
}

void connect_bootstrap_nodes(CommandContext& context, const shell::InvokeRequest&,
                             shell::Responder& responder) {
  answer_value(responder, connect_body(context),
               [](codec::JsonWriter& writer, std::uint64_t count) { writer.write_uint(count); });
}

void request_bootstrap_catalog_from_peer(CommandContext& context,
                                         const shell::InvokeRequest& request,
                                         shell::Responder& responder) {
  if (auto args = args_or_reject<PeerIdArgs>(request, responder)) {
    answer_value(responder, from_peer_body(context, *args),
                 [](codec::JsonWriter& writer, const storage::CatalogMergeResult& result) {
                   writer.write_raw(result.serialize());
                 });
  }
}

void request_bootstrap_catalog_from_connected_peers(CommandContext& context,
                                                    const shell::InvokeRequest&,
                                                    shell::Responder& responder) {
  answer_value(responder, from_connected_body(context),
               [](codec::JsonWriter& writer, const std::vector<PeerCatalogResult>& results) {
                 writer.begin_array();
                 for (const auto& result : results) {
                   writer.begin_object();
                   writer.key("peer_id");
                   writer.write_string(result.peer_id);
                   writer.key("stats");
                   if (result.stats) {
                     writer.write_raw(result.stats->serialize());
                   } else {
                     writer.write_null();
                   }
                   writer.key("error");
                   if (result.error) {
                     writer.write_string(*result.error);
                   } else {
                     writer.write_null();
                   }
                   writer.end_object();
                 }
                 writer.end_array();
               });
}

}  // namespace halvo::api
