#include "p2p/dispatch/read_receipt_send.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/clock_timer.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/bridge/read_receipt_bridge.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/peer_candidates.h"
#include "p2p/link/peer_tables.h"
#include "p2p/link/protocol_requests.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// The delayed re-send: waits on the node's clock until `due`, then posts the next attempt. A
// node that has stopped (its command channel gone) drops it.
Task<void> post_at(const core::Clock& clock, Instant due, core::Sender<NodeCommand> commands,
                   SendReadReceipts next) {
  const auto executor = co_await boost::asio::this_coro::executor;
  libp2p::ClockTimer timer(executor, clock);
  timer.expires_at(due);
  const bool elapsed = co_await timer.wait();
  (void)elapsed;
  (void)commands.send(std::move(next));
}

void send_job_now(NodeContext& ctx, std::unique_ptr<ReadReceiptJob> job) {
  auto* raw = job.get();
  raw->send_now(ctx, std::move(job));
}

}  // namespace

ReadReceiptJob::ReadReceiptJob(NodeContext& ctx, SendReadReceipts receipt)
    : receipt_(std::move(receipt)),
      executor_(ctx.swarm->executor()),
      clock_(&ctx.clock),
      commands_(ctx.commands) {}

void ReadReceiptJob::send_now(NodeContext& ctx, std::unique_ptr<ParkedJob> self) {
  auto behaviour = own_behaviour(*ctx.swarm, kReadReceiptMember);
  if (!behaviour) {
    retry(behaviour.error().message());
    return;
  }
  core::Bytes bytes;
  receipt_.request.serialize_cbor(bytes);
  const auto id =
      ctx.swarm->request_response().send_request(*behaviour, receipt_.peer, std::move(bytes));
  ctx.state.read_receipts_in_flight.put(id, std::move(self));
}

void ReadReceiptJob::abandon(const core::AppError& why) noexcept {
  try {
    retry(why.message());
  } catch (...) {
    retry("peer not reachable");
  }
}

void ReadReceiptJob::retry(const std::string& reason) noexcept {
  if (handed_on_) {
    return;
  }
  handed_on_ = true;
  try {
    const unsigned attempts = receipt_.attempts;
    if (receipt_.attempts > kReadReceiptLastRetry) {
      log_debug(
          kLog, "read-receipt retry budget exhausted",
          {{"reason", reason}, {"peer_id", receipt_.peer.to_string()}, {"attempts", attempts}});
      return;
    }
    SendReadReceipts next{
        {}, receipt_.request, receipt_.peer, static_cast<std::uint8_t>(receipt_.attempts + 1)};
    // The delay counts from the hand-off, not from when the task first runs.
    const Instant due = clock_->monotonic_now() + kReadReceiptRetryDelay;
    core::spawn_logged(executor_, post_at(*clock_, due, commands_, std::move(next)), kLog,
                       "read-receipt retry");
  } catch (const std::exception& error) {
    log_debug(kLog, "read-receipt retry could not be scheduled", {{"err", error.what()}});
  }
}

Task<void> send_read_receipts(NodeContext& ctx, SendReadReceipts command) {
  const PeerId peer = command.peer;
  if (!ctx.swarm->is_connected(peer)) {
    // A failure on the bridge goes to the same retry as one of the direct route.
    std::move_only_function<void(std::string)> retry =
        [bridged = std::make_unique<ReadReceiptJob>(ctx, command)](std::string reason) {
          bridged->retry(reason);
        };
    if (send_read_receipt_via_bridge(ctx, command, retry))
      co_return;
  }
  std::vector<Multiaddr> extra = std::move(command.extra_addrs);
  command.extra_addrs.clear();
  auto job = std::make_unique<ReadReceiptJob>(ctx, std::move(command));

  std::vector<Multiaddr> candidates;
  try {
    auto reading = dialable_peer_candidates(ctx, peer, std::move(extra));
    candidates = co_await std::move(reading);
  } catch (const std::exception& error) {
    job->retry(std::string("dial candidates unavailable: ") + error.what());
    co_return;
  }

  if (ctx.swarm->is_connected(peer)) {
    send_job_now(ctx, std::move(job));
    co_return;
  }
  if (candidates.empty()) {
    log_debug(kLog, "profile-avatar/read-receipt skipped: no dialable routes",
              {{"peer_id", peer.to_string()}});
    job->retry("no dialable routes");
    co_return;
  }
  auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_peer(peer, candidates));
  if (!dialled) {
    const auto& error = dialled.error();
    if (error.kind != libp2p::DialErrorKind::DialPeerConditionFalse) {
      log_debug(kLog, "profile-avatar/read-receipt dial failed",
                {{"err", error.display()}, {"peer_id", peer.to_string()}});
      job->retry(error.display());
      handle_dial_refusal(ctx, peer, error);
      co_return;
    }
    // Connected or already being dialled: a connection that came up meanwhile takes it now.
    if (ctx.swarm->is_connected(peer)) {
      send_job_now(ctx, std::move(job));
      co_return;
    }
    log_debug(kLog, "profile-avatar/read-receipt joined in-flight dial",
              {{"peer_id", peer.to_string()}});
  }
  auto& dialing = ctx.state.dialing_addrs.get_or_insert(
      peer, [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {});
  for (const auto& addr : candidates) {
    dialing.insert(addr);
  }
  ctx.state.queued_read_receipts.push(peer, std::move(job));
}

}  // namespace halvo::p2p
