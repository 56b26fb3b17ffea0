// Work that waits in the node state for a connection to a peer: the replies of explicit dials,
// bootstrap probes and the requests that the dial-on-demand arms park while the peer is dialled.
//
// Every queue of NodeState that holds parked work holds ParkedJob entries. The swarm-event
// handling calls release_waiting_work when a connection comes up and fail_waiting_work when a
// dial fails; the dispatcher calls fail_waiting_work itself when dial() refuses at once (the
// swarm raises no event for those refusals). A job that a full table drops is abandoned with
// PeerNotReachable; a job destroyed unanswered (the node stops) answers PeerNotReachable too, so
// no asker waits out its limit.
//
// Runs on the node strand.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/app_error.h"
#include "core/reply_slot.h"
#include "libp2p/identify.h"
#include "libp2p/request_response.h"
#include "libp2p/swarm_event.h"
#include "p2p/base/bounded.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// One reply slot answered exactly once: by answer(), or else with PeerNotReachable when it is
// destroyed. An answer to an asker that has gone away is dropped silently.
template <class R>
class ReplyOnce {
 public:
  explicit ReplyOnce(core::ReplySender<R> sender) : sender_(std::move(sender)) {}
  ReplyOnce(ReplyOnce&& other) noexcept : sender_(std::move(other.sender_)) {
    other.sender_.reset();
  }
  ReplyOnce& operator=(ReplyOnce&&) = delete;
  ~ReplyOnce() { answer(std::unexpected(core::AppError(core::AppErrorKind::PeerNotReachable))); }

  void answer(R value) {
    if (sender_) {
      (void)sender_->send(std::move(value));
      sender_.reset();
    }
  }
  void fail(const core::AppError& error) { answer(std::unexpected(error)); }
  [[nodiscard]] bool answered() const noexcept { return !sender_.has_value(); }
  // Hands the sender on unanswered, to whoever answers the asker instead; this one then answers
  // nothing.
  [[nodiscard]] std::optional<core::ReplySender<R>> release() noexcept {
    std::optional<core::ReplySender<R>> out = std::move(sender_);
    sender_.reset();
    return out;
  }

 private:
  std::optional<core::ReplySender<R>> sender_;
};

// A job parked for a connection to one peer.
class ParkedJob : public NodeEntry {
 public:
  // The connection is up: send the job now (it may move itself into an in-flight table).
  virtual void send_now(NodeContext& ctx, std::unique_ptr<ParkedJob> self) = 0;
  // The dial failed or was refused: answer the asker with `error`, or hand the work to its
  // retry path (a read receipt is retried, never dropped). By default the same as abandon(),
  // which is also what the swarm-event handling calls on each parked entry of a failed dial.
  virtual void dial_failed(NodeContext& /*ctx*/, const core::AppError& error) { abandon(error); }
  // abandon() (NodeEntry): the dial failed or a full table dropped the job; answer the asker
  // with `why` (a job without an asker hands itself to its retry path).
};

// The reply of a DialAddress: Ok on the connection, the error on a failed dial.
class DialReplyJob final : public ParkedJob {
 public:
  explicit DialReplyJob(ReplyOnce<core::Result<void>> reply) : reply_(std::move(reply)) {}
  void send_now(NodeContext& ctx, std::unique_ptr<ParkedJob> self) override;
  void dial_failed(NodeContext& ctx, const core::AppError& error) override;
  void abandon(const core::AppError& why) noexcept override { reply_.fail(why); }

 private:
  ReplyOnce<core::Result<void>> reply_;
};

// A ProbeBootstrapNode between its dial and the node's identify answer.
class BootstrapProbeJob final : public NodeEntry {
 public:
  BootstrapProbeJob(ReplyOnce<core::Result<BootstrapProbeOutcome>> reply, std::string address,
                    Instant started_at)
      : reply_(std::move(reply)), address_(std::move(address)), started_at_(started_at) {}
  void abandon(const core::AppError& why) noexcept override { reply_.fail(why); }

  [[nodiscard]] Instant started_at() const noexcept { return started_at_; }
  [[nodiscard]] const std::string& address() const noexcept { return address_; }
  // The peer whose connection came up; none while the dial runs.
  [[nodiscard]] const std::optional<PeerId>& peer() const noexcept { return peer_; }
  void connected(const PeerId& peer) { peer_ = peer; }
  void answer(core::Result<BootstrapProbeOutcome> outcome) { reply_.answer(std::move(outcome)); }

 private:
  ReplyOnce<core::Result<BootstrapProbeOutcome>> reply_;
  std::string address_;
  Instant started_at_;
  std::optional<PeerId> peer_;
};

// Connection established: answers Ok to the explicit dials of the
// peer and, for a dialer endpoint, to the dial waiters of this connection id; moves a bootstrap
// probe of this connection to its identify stage; then sends every job parked for the peer,
// lane by lane in lane order (base/protocol_lanes.h), each lane in arrival order. The swarm-event
// handling calls it after its bookkeeping.
void release_waiting_work(NodeContext& ctx, const libp2p::ConnectionEstablished& event);

// A failed dial: every job parked for `peer` is answered with `error`
// (DialAddress replies and requests) or handed to its retry path (read receipts); the dial
// waiter and bootstrap probe of `connection`, if any, are answered with `error` too.
void fail_waiting_work(NodeContext& ctx, const std::optional<PeerId>& peer,
                       std::optional<libp2p::ConnectionId> connection, const core::AppError& error);

// Identify received: answers the bootstrap probe whose connection this is
// with the outcome (its dialled address filled in here). False when no connected probe waits
// on that connection.
bool answer_bootstrap_probe(NodeState& state, libp2p::ConnectionId connection,
                            BootstrapProbeOutcome outcome);
// The same for the oldest connected probe of the peer, when the connection is not at hand.
bool answer_bootstrap_probe_of_peer(NodeState& state, const PeerId& peer,
                                    BootstrapProbeOutcome outcome);
// What a probe reports from the peer's identify record: its agent version, whether it is a
// bootstrap node (protocol version, or else a listed protocol, "/halvo/bootstrap/1.1") and
// whether it offers "/libp2p/circuit/relay/0.2.0/hop". The address is the probe's.
[[nodiscard]] BootstrapProbeOutcome probe_outcome_from_identify(const PeerId& peer,
                                                                const libp2p::IdentifyInfo& info);

// The answer for a request whose send failed: PeerNotReachable when the dial failed, else
// Internal with the failure's text.
[[nodiscard]] core::AppError outbound_failure_error(const libp2p::OutboundFailure& failure);

// Hands a request-response event to the in-flight entry it names: a response goes to
// `on_response(job, response bytes)` when the entry is a `Job` (an entry of another kind is
// abandoned), a failed send abandons the entry with its error. False when the event names no
// entry of the table.
template <class Job, class OnResponse>
bool complete_in_flight(EntryTable<std::uint64_t>& in_flight,
                        const libp2p::RequestResponseEvent& event, OnResponse on_response) {
  if (const auto* response = std::get_if<libp2p::RequestResponseEvent::Response>(&event.message)) {
    auto entry = in_flight.take(response->request_id);
    auto* job = dynamic_cast<Job*>(entry.get());
    if (job == nullptr) {
      abandon_entry(entry);
      return entry != nullptr;
    }
    on_response(*job, response->response);
    return true;
  }
  if (const auto* failed =
          std::get_if<libp2p::RequestResponseEvent::OutboundFailed>(&event.message)) {
    auto entry = in_flight.take(failed->request_id);
    if (!entry) {
      return false;
    }
    entry->abandon(outbound_failure_error(failed->failure));
    return true;
  }
  return false;
}

// A dial to `peer` that dial() refused synchronously. Refusals that say the peer cannot be
// dialled now (its own id, no addresses, a connection limit, a closed swarm) get what a failed
// dial gets: the work parked for the peer is answered PeerNotReachable. A
// refusal because the peer is connected or already being dialled changes nothing.
void handle_dial_refusal(NodeContext& ctx, const PeerId& peer, const libp2p::DialError& error);

// ---- the hooks of the swarm-event handling ----
// flush_parked_requests and complete_bootstrap_probe hand over to the waiting work above;
// hand_read_receipts_to_retry tells each entry that the peer is unreachable (abandon), which
// the read-receipt entry turns into its retry.

// A connection to `peer` is up: answer its explicit-dial waiters (also those of the dial with
// this connection id when this node dialled), move a bootstrap probe to its identify stage and
// send every parked request, queue by queue in arrival order.
Task<void> flush_parked_requests(NodeContext& ctx, const PeerId& peer,
                                 const libp2p::ConnectionEstablished& event);

// The identify record of `peer` arrived on `connection`: answer the bootstrap probe waiting on
// that connection (or on the peer), if any.
Task<void> complete_bootstrap_probe(NodeContext& ctx, const PeerId& peer,
                                    libp2p::ConnectionId connection,
                                    const libp2p::IdentifyInfo& info);

// The dial to `peer` failed: its parked read receipts go to the read-receipt retry path.
Task<void> hand_read_receipts_to_retry(NodeContext& ctx, const PeerId& peer,
                                       std::deque<NodeEntryPtr> receipts);

}  // namespace halvo::p2p
