#include "p2p/handlers/bridge_delivery_receipt.h"

#include <optional>
#include <string>

#include "core/log.h"
#include "core/time.h"
#include "p2p/base/keyed_session.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "records/mailbox_payload.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

}  // namespace

void deposit_bridge_delivery_receipt(NodeContext& ctx, const PeerId& sender,
                                     const records::DirectResponse& response) {
  std::optional<storage::UnlockedSession> session = copy_session(ctx.profile.get());
  if (!session) {
    core::log_debug(kLog, "bridge delivery receipt not created: profile locked",
                    {{"message_id", response.message_id}});
    return;
  }
  auto receipt = records::build_mailbox_delivery_receipt(
      response, ctx.local_peer_id.to_string(), session->public_key, session->signing_key,
      core::format_rfc3339(ctx.clock.wall_now()));
  if (!receipt) {
    core::log_warn(kLog, "bridge delivery receipt serialize failed", {{"err", receipt.error()}});
    return;
  }
  std::string json;
  json.reserve(128);
  records::MailboxMessagePayload{std::move(*receipt)}.serialize_json(json);
  deposit_mailbox_message(ctx, sender, response.message_id, std::move(json),
                          MailboxMode::SignalingEphemeral, 0, std::nullopt);
}

}  // namespace halvo::p2p
