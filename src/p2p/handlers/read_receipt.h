// "/halvo/read-receipt/1.0.0": a contact's signed notice that it read messages this node sent.
//
// An inbound receipt is checked in this order: protocol text ("unsupported_protocol_version"),
// its time within 7 days back and 300 s ahead ("stale_receipt"), the database
// ("storage_unavailable"), a contact with the reader key ("unknown_contact"), the key and the
// signature ("invalid_public_key", "invalid_signature"); then the delivering peer must speak for
// the reader's account (its contact peer or an active device; else "unknown_contact"), and the
// store marks read only messages sent to that reader. A request that is not a receipt record
// is answered "rejected" with "invalid_request". Store failures answer their fixed reason.
//
// Answers to this node's own receipts leave the in-flight table; a rejection is logged and not
// sent again. A receipt whose request failed goes to its retry (dispatch/read_receipt_send.h).
//
// Runs on the node strand; the store work runs on the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/clock.h"
#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "records/direct_message.h"
#include "records/read_receipt.h"

namespace halvo::p2p {

inline constexpr std::string_view kInvalidRequestReason = "invalid_request";

// The answer to one inbound receipt delivered by `peer`. Blocks on the database.
[[nodiscard]] records::ReadReceiptResponse verify_read_receipt_request(
    const std::filesystem::path& profile_dir, const records::ReadReceiptRequest& request,
    std::string_view peer, const core::Clock& clock);

class ReadReceiptHandler {
 public:
  explicit ReadReceiptHandler(NodeContext& ctx) : ctx_(ctx) {}
  Task<void> handle(libp2p::RequestResponseEvent event);
  // The answer to one inbound receipt (its CBOR bytes) delivered by `peer`.
  Task<records::ReadReceiptResponse> respond(const PeerId& peer, core::ByteView request);

 private:
  NodeContext& ctx_;
};

}  // namespace halvo::p2p
