// The answer to the asker of a call signal that went to the callee's live-call mailbox: the
// mailbox host's answer to the deposit, passed on by a job on the call workers
// (calls/call_workers.h) that gives up after kLiveCallReplyWait.
//
// Thread rules: forward_live_call_reply may be called from any thread (the node strand calls
// it); the forwarding job touches nothing but the two replies and the clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/bounded_workers.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "p2p/base/commands.h"

namespace halvo::p2p {

// How long the forwarding job waits for the mailbox host's answer.
inline constexpr std::chrono::seconds kLiveCallReplyWait{15};

// Posts a job on `workers` (none: a kit made for the job alone) that waits, at most
// kLiveCallReplyWait on `clock`'s monotonic time,
// for the answer to the returned deposit reply and passes it on to `reply`:
// - the host kept the signal: an accepted acknowledgement of `call_id` (the callee takes the
//   signal when it drains its mailbox within the signal's lifetime);
// - a failure: that error, unchanged;
// - no answer in time, or a deposit that dropped its reply unanswered: PeerNotReachable.
// The job ends early, answering nothing, once `reply`'s asker has gone away.
//
// With core::SystemClock the job waits in one real wait; with any other clock (a
// core::ManualClock in tests) it reads the clock every few real milliseconds, so advancing the
// clock ends the wait. The clock must outlive the job, which reads it until it has answered
// or its asker has gone.
//
// When the kit refuses the job (its queue is full, it has stopped) or no thread can be started,
// `reply` is answered Internal and nullopt is returned; a job still queued when the kit stops is
// answered Internal then.
[[nodiscard]] std::optional<MailboxDepositReply> forward_live_call_reply(
    CallSignalReply reply, core::Uuid call_id, const core::Clock& clock,
    std::shared_ptr<core::BoundedWorkers> workers = {});

}  // namespace halvo::p2p
