// SendReadReceipts: a signed read receipt to the reader's contact on
// "/halvo/read-receipt/1.0.0". Nobody waits for it.
//
// A peer without an open connection is first offered to the realtime bridge; when the bridge
// does not take it, the receipt goes out at once over an open connection, or the peer's
// candidates (the extra addresses with what the node and the store know) are dialled and the
// receipt waits in queued_read_receipts until the connection is up. A dial already in flight
// takes it along ("profile-avatar/read-receipt joined in-flight dial").
//
// A sent receipt waits in read_receipts_in_flight under its request id until the answer comes.
// Every way it can fail - the request failed, the dial failed or was refused, no candidate
// exists, a full table dropped it - hands it to the retry: 10 s later it is posted again as a
// SendReadReceipts with no extra addresses and `attempts` one higher, so a receipt is sent at
// most three times; after the third it is dropped ("read-receipt retry budget exhausted").
//
// Runs on the node strand; the dial candidates are read from the store on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/link/parked_work.h"

namespace halvo::p2p {

// The own-protocol member the receipts are sent on.
inline constexpr std::string_view kReadReceiptMember = "read_receipt";
inline constexpr std::chrono::seconds kReadReceiptRetryDelay{10};
// The highest `attempts` that is retried once more.
inline constexpr std::uint8_t kReadReceiptLastRetry = 1;

// One receipt on its way: sent, parked for a dial or in flight. Whatever drops it unsent or
// unanswered (abandon) hands it to the retry.
class ReadReceiptJob final : public ParkedJob {
 public:
  ReadReceiptJob(NodeContext& ctx, SendReadReceipts receipt);

  void send_now(NodeContext& ctx, std::unique_ptr<ParkedJob> self) override;
  void abandon(const core::AppError& why) noexcept override;

  // Schedules the next attempt for `reason`, or drops the receipt when its budget is spent.
  // Only the first call of a job acts.
  void retry(const std::string& reason) noexcept;

  [[nodiscard]] const SendReadReceipts& receipt() const noexcept { return receipt_; }

 private:
  SendReadReceipts receipt_;
  boost::asio::any_io_executor executor_;
  const core::Clock* clock_;
  core::Sender<NodeCommand> commands_;
  bool handed_on_ = false;
};

Task<void> send_read_receipts(NodeContext& ctx, SendReadReceipts command);

}  // namespace halvo::p2p
