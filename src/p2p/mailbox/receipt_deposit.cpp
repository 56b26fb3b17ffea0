#include "p2p/mailbox/receipt_deposit.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/time.h"
#include "p2p/base/keyed_session.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_hosts.h"
#include "records/mailbox_payload.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

}  // namespace

bool deposit_delivery_receipt(NodeContext& ctx, const PeerId& sender,
                              const records::DirectResponse& response,
                              const ReceiptDepositTexts& texts) {
  std::optional<storage::UnlockedSession> session = copy_session(ctx.profile.get());
  if (!session) {
    core::log_debug(kLog, texts.locked, {{"message_id", response.message_id}});
    return false;
  }
  auto receipt = records::build_mailbox_delivery_receipt(
      response, ctx.local_peer_id.to_string(), session->public_key, session->signing_key,
      core::format_rfc3339(ctx.clock.wall_now()));
  if (!receipt) {
    core::log_warn(kLog, texts.build_failed, {{"err", receipt.error()}});
    return true;
  }
  std::string json;
  json.reserve(128);
  records::MailboxMessagePayload{std::move(*receipt)}.serialize_json(json);
  const auto sequence = static_cast<std::uint32_t>(draw_deposit_sequence(ctx.state));
  deposit_mailbox_message(ctx, sender, response.message_id, std::move(json),
                          MailboxMode::SignalingEphemeral, sequence, std::nullopt);
  return true;
}

}  // namespace halvo::p2p
