/*
 * Manages the helper nodes kept in the active profile's store and moves signed catalogues in and
 * out. The entry points at the end read the arguments, run a body and pass its result to a writer,
 * so errors reach the page in one form. Both exports take their catalogue from own_catalog, and
 * both imports meet in import_text, which leaves the unlock check to its callers. The summary
 * joins stored counts, kept between calls, with a peer count read afresh each time.
 */
#include "api/commands/bootstrap_nodes.h"

#include "address/multiaddr.h"
#include "api/commands/body_frame.h"
#include "api/commands/chosen_files.h"
#include "api/commands/common_args.h"
#include "api/commands/kept_reads.h"
#include "core/text.h"
#include "storage/bootstrap_node_store.h"
#include "storage/bootstrap_nodes.h"
#include "storage/catalog_build.h"
#include "storage/catalog_merge.h"

namespace halvo::api {
namespace {

struct AddNodeArgs {
  std::string multiaddr;
  std::string trust_level;
  static const codec::RecordTable<AddNodeArgs>& codec_table() {
    // The table is a function-local static: built at the first call, with initialization that C++
    // makes thread-safe, then shared by later reads. The quoted name is the key in the call's JSON
    // and must match what the page sends, here `trustLevel` for trust_level.
    static const codec::RecordTable<AddNodeArgs> table{
        "AddNodeArgs",
        {codec::field<&AddNodeArgs::multiaddr>("multiaddr"),
         codec::field<&AddNodeArgs::trust_level>("trustLevel")}};
    return table;
  }
};

struct ProbedNodeArgs {
  std::string multiaddr;
  static const codec::RecordTable<ProbedNodeArgs>& codec_table() {
    static const codec::RecordTable<ProbedNodeArgs> table{
        "ProbedNodeArgs", {codec::field<&ProbedNodeArgs::multiaddr>("multiaddr")}};
    return table;
  }
};

struct NodeIdArgs {
  std::string bootstrap_node_id;
  static const codec::RecordTable<NodeIdArgs>& codec_table() {
    static const codec::RecordTable<NodeIdArgs> table{
        "NodeIdArgs", {codec::field<&NodeIdArgs::bootstrap_node_id>("bootstrapNodeId")}};
    return table;
  }
};

void write_view(codec::JsonWriter& writer, const storage::BootstrapNodeView& view) {
  // The view serializes itself to finished JSON, so it goes in raw; written as a string it would
  // reach the page quoted and escaped.
  writer.write_raw(view.serialize());
}

core::Result<storage::BootstrapNodeView> add_body(CommandContext& context,
                                                  std::string_view multiaddr) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  // The trust level is fixed here, not passed in, so both add commands store the same one and
  // neither can raise it.
  return storage::upsert_user_bootstrap_node(db, multiaddr, storage::kBootstrapTrustUserAdded);
}

core::Result<void> block_body(CommandContext& context, const NodeIdArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::update_bootstrap_node_blocked(db, args.bootstrap_node_id);
}

core::Result<void> remove_body(CommandContext& context, const NodeIdArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::delete_bootstrap_node(db, args.bootstrap_node_id);
}

core::Result<std::vector<storage::BootstrapNodeView>> list_body(CommandContext& context) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::select_bootstrap_nodes(db);
}

// The match is exact and case-sensitive. A new public trust level has to be added here, or its
// nodes drop out of the public count without an error.
bool counts_as_public_bootstrap(std::string_view level) {
  return level == "official" || level == "user_added" || level == "official_seed" ||
         level == "official_updated" || level == "learned_from_verified_contact";
}

// The summary's members that come from the store (its counts and best route); the connected
// peers are the node's, read at each call.
core::Result<BootstrapNetworkSummary> stored_summary(CommandContext& context) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto nodes, storage::select_bootstrap_nodes(db));
  BootstrapNetworkSummary summary;
  for (const auto& node : nodes) {
    // A node with a blocked time counts in neither total: two official nodes and one private
    // bridge, with one official node blocked, give 1 public and 1 private.
    if (node.blocked_at) {
      continue;
    }
    // The two tests are independent, and a level that passes neither adds to neither total, so the
    // totals together can be less than the number of unblocked nodes.
    summary.public_bootstrap_count += counts_as_public_bootstrap(node.trust_level) ? 1 : 0;
    summary.private_bridge_count += node.trust_level == storage::kTrustPrivateBridge ? 1 : 0;
  }
  HALVO_TRY_ASSIGN(summary.last_successful_route, storage::best_bootstrap_node(db));
  return summary;
}

core::Result<BootstrapNetworkSummary> summary_body(CommandContext& context) {
  // Every node row's stored JSON is parsed on a read: kept until the database changes.
  HALVO_TRY_ASSIGN(auto summary,
                   read_kept<BootstrapNetworkSummary>(context, "get_bootstrap_network_summary",
                                                      [&] { return stored_summary(context); }));
  // Peers can come and go while the database stays the same, so this count is filled in after the
  // kept read; set inside stored_summary it would go stale. `connected` follows from it: 0 peers
  // give false, 3 give true.
  summary.connected_peers =
      static_cast<std::int64_t>(context.port().node().connected_peer_ids.size());
  summary.connected = summary.connected_peers != 0;
  return summary;
}

// The one source for the saved file and for the downloaded text, so both get the same unlock check
// and the same record limit.
core::Result<records::SignedCatalog> own_catalog(CommandContext& context) {
  HALVO_TRY(require_unlocked(context));
  return context.port().export_bootstrap_catalog(storage::kMaxCatalogRecords);
}

core::Result<std::uint64_t> export_body(CommandContext& context, const PathArgs& args) {
  HALVO_TRY_ASSIGN(auto catalog, own_catalog(context));
  // The write comes before the count, so a failed write answers its error and the page is never
  // told a number of records that did not reach the file.
  HALVO_TRY(write_chosen_file(context.port(), args.path, catalog.serialize_pretty()));
  return catalog.catalog.records.size();
}

core::Result<std::string> serialize_body(CommandContext& context) {
  HALVO_TRY_ASSIGN(auto catalog, own_catalog(context));
  return catalog.serialize_pretty();
}

// A catalogue file's text, whether read from a chosen path or handed over by the page, merged
// as an imported file.
core::Result<storage::CatalogMergeResult> import_text(CommandContext& context,
                                                      std::string_view text) {
  // Text handed over by the page meets its size limit only here, before the parser spends work on
  // it; a chosen file was already read under the same limit. The size is in bytes, not characters:
  // 1048576 passes, 1048577 is refused.
  if (text.size() > kMaxCatalogFileBytes) {
    return core::fail(core::AppErrorKind::BootstrapCatalogTooLarge);
  }
  auto catalog = records::SignedCatalog::deserialize(text);
  // Whatever stopped the parser, the page gets this one error kind; the parser's own detail is
  // dropped. The store is not opened yet, so a bad file changes nothing.
  if (!catalog) {
    return core::fail(core::AppErrorKind::InvalidBootstrapCatalog);
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::merge_bootstrap_catalog(db, *catalog, records::CatalogTrustSource::FileImport,
                                          std::nullopt);
}

core::Result<storage::CatalogMergeResult> import_body(CommandContext& context,
                                                      const PathArgs& args) {
  // The check comes before the file is read, so a locked profile answers ProfileLocked even when
  // the path is wrong too.
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto text, read_chosen_file(context.port(), args.path, kMaxCatalogFileBytes));
  return import_text(context, text);
}

core::Result<storage::CatalogMergeResult> import_text_body(CommandContext& context,
                                                           const TextArgs& args) {
  HALVO_TRY(require_unlocked(context));
  return import_text(context, args.text);
}

void write_merge_result(codec::JsonWriter& writer, const storage::CatalogMergeResult& result) {
  writer.write_raw(result.serialize());
}

}  // namespace

void write_bootstrap_network_summary(codec::JsonWriter& writer,
                                     const BootstrapNetworkSummary& summary) {
  writer.begin_object();
  writer.key("connected");
  writer.write_bool(summary.connected);
  writer.key("public_bootstrap_count");
  writer.write_int(summary.public_bootstrap_count);
  writer.key("private_bridge_count");
  writer.write_int(summary.private_bridge_count);
  writer.key("connected_peers");
  writer.write_int(summary.connected_peers);
  // The key is written even when there is no route, then with null, so the page finds the same
  // five members in each answer.
  writer.key("last_successful_route");
  if (summary.last_successful_route) {
    writer.write_string(*summary.last_successful_route);
  } else {
    writer.write_null();
  }
  writer.end_object();
}

bool is_usable_bootstrap_addr(std::string_view text) {
  auto addr = address::Multiaddr::parse(text);
  if (!addr) {
    return false;
  }
  // Each component is looked at, not just the first, because one bad address anywhere in the chain
  // rules out the whole text. The size tests come before the indexing, so the bytes read below
  // exist.
  for (const auto& c : addr->components()) {
    const auto& v = c.value;
    if (c.protocol == address::Protocol::Ip4 && v.size() == 4) {
      if (v[0] == 127 || (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0)) {
        return false;
      }
    }
    if (c.protocol == address::Protocol::Ip6 && v.size() == 16) {
      // With the first 15 bytes zero, the last one decides: 0 is the unspecified address ::, 1 is
      // the loopback ::1, and ::2 passes.
      const bool zero_head = std::all_of(v.begin(), v.begin() + 15, [](auto b) { return b == 0; });
      if (zero_head && (v[15] == 0 || v[15] == 1)) {
        return false;
      }
      // Link-local is fe80::/10, so only the top two bits of the second byte count. 0xBF & 0xC0 is
      // 0x80, so febf:: is refused; 0xC0 & 0xC0 is 0xC0, so fec0:: passes.
      if (v[0] == 0xFE && (v[1] & 0xC0) == 0x80) {
        return false;
      }
    }
  }
  return true;
}

void add_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder) {
  // When the arguments are bad, args_or_reject has already answered the call. The missing else is
  // needed: a second answer here would go to a finished call. The other commands with arguments
  // rely on the same rule.
  if (auto args = args_or_reject<AddNodeArgs>(request, responder)) {
    // The argument's trust level is read but not used: see the header.
    answer_value(responder, add_body(context, args->multiaddr), write_view);
  }
}

void add_probed_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder) {
  if (auto args = args_or_reject<ProbedNodeArgs>(request, responder)) {
    // Whitespace around the probed address is trimmed before it is stored; add_bootstrap_node
    // hands its text on as it came.
    answer_value(responder, add_body(context, core::trim_unicode(args->multiaddr)), write_view);
  }
}

void block_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  if (auto args = args_or_reject<NodeIdArgs>(request, responder)) {
    answer_void(responder, block_body(context, *args));
  }
}

void remove_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder) {
  if (auto args = args_or_reject<NodeIdArgs>(request, responder)) {
    answer_void(responder, remove_body(context, *args));
  }
}

void list_bootstrap_nodes(CommandContext& context, const shell::InvokeRequest&,
                          shell::Responder& responder) {
  answer_value(responder, list_body(context), [](codec::JsonWriter& writer, const auto& nodes) {
    // With no nodes the loop writes nothing and the page gets an empty array, not null.
    writer.begin_array();
    for (const auto& node : nodes) {
      write_view(writer, node);
    }
    writer.end_array();
  });
}

void get_bootstrap_network_summary(CommandContext& context, const shell::InvokeRequest&,
                                   shell::Responder& responder) {
  answer_value(responder, summary_body(context), write_bootstrap_network_summary);
}

void export_bootstrap_catalog(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder) {
  if (auto args = args_or_reject<PathArgs>(request, responder)) {
    // The page gets the number of records written, not the size of the file.
    answer_value(responder, export_body(context, *args),
                 [](codec::JsonWriter& writer, std::uint64_t count) { writer.write_uint(count); });
  }
}

void serialize_bootstrap_catalog(CommandContext& context, const shell::InvokeRequest&,
                                 shell::Responder& responder) {
  // The catalogue goes out as one JSON string, not as a nested object, so the page can save the
  // very text that the file export would write.
  answer_value(
      responder, serialize_body(context),
      [](codec::JsonWriter& writer, const std::string& text) { writer.write_string(text); });
}

void import_bootstrap_catalog(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder) {
  if (auto args = args_or_reject<PathArgs>(request, responder)) {
    answer_value(responder, import_body(context, *args), write_merge_result);
  }
}

void import_bootstrap_catalog_text(CommandContext& context, const shell::InvokeRequest& request,
                                   shell::Responder& responder) {
  if (auto args = args_or_reject<TextArgs>(request, responder)) {
    answer_value(responder, import_text_body(context, *args), write_merge_result);
  }
}

}  // namespace halvo::api
