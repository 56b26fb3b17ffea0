/*
 * Finds a stored bootstrap node by its id and has the passport behind its stored reference
 * fetched. The command puts together the live environment (HTTPS transport, system resolver, the
 * process's cache, system clock) and passes it to the body, which can therefore run with others.
 * The page names only the id: reference and peer id both come from the store.
 */
#include "api/tasks/node_passport.h"

#include <algorithm>

#include "api/commands/body_frame.h"
#include "core/active_proxy.h"
#include "storage/bootstrap_nodes.h"

namespace halvo::api {
namespace {

struct PassportArgs {
  std::string bootstrap_node_id;
  static const codec::RecordTable<PassportArgs>& codec_table() {
    static const codec::RecordTable<PassportArgs> table{
        "PassportArgs", {codec::field<&PassportArgs::bootstrap_node_id>("bootstrapNodeId")}};
    return table;
  }
};

}  // namespace

core::Result<NodePassportView> fetch_node_passport_with(CommandContext& context,
                                                        const std::string& bootstrap_node_id,
                                                        const PassportFetchEnv& env) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto nodes, storage::select_bootstrap_nodes(db));
  const auto found = std::find_if(nodes.begin(), nodes.end(),
                                  [&](const auto& node) { return node.id == bootstrap_node_id; });
  if (found == nodes.end()) {
    return core::fail(core::AppErrorKind::InvalidBootstrapNodeAddress);
  }
  if (!found->passport_reference) {
    return core::fail(core::AppErrorKind::NodePassportUnavailable);
  }
  return passport_fetch(*found->passport_reference, found->peer_id, env);
}

void fetch_node_passport(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder) {
  if (auto args = args_or_reject<PassportArgs>(request, responder)) {
    // Built anew for each call, so the last field tells whether a proxy is set at this moment; a
    // proxy turned on or off later counts from the next call.
    const PassportFetchEnv env{https_passport_transport(), system_resolve, process_passport_cache(),
                               core::SystemClock::instance(),
                               core::ActiveProxy::instance().current() != nullptr};
    answer_value(responder, fetch_node_passport_with(context, args->bootstrap_node_id, env),
                 [](codec::JsonWriter& writer, const NodePassportView& view) {
                   // The codec has already turned the view into JSON, so it goes out raw; written
                   // as a string it would reach the page quoted and escaped.
                   writer.write_raw(codec::to_json(view));
                 });
  }
}

}  // namespace halvo::api
