// The answer to the asker of a call signal that went to the callee's live-call mailbox: the
// mailbox host's answer to the deposit, passed on by a thread of its own that gives up after
// kLiveCallReplyWait.
//
// Thread rules: forward_live_call_reply may be called from any thread (the node strand calls
// it); the forwarding thread touches nothing but the two replies and the clock.
#pragma once

#include <chrono>
#include <optional>

#include "core/clock.h"
#include "core/uuid.h"
#include "p2p/node/commands.h"

namespace halvo::p2p {

// How long the forwarding thread waits for the mailbox host's answer.
inline constexpr std::chrono::seconds kLiveCallReplyWait{15};

// Starts a detached thread that waits, at most kLiveCallReplyWait on `clock`'s monotonic time,
// for the answer to the returned deposit reply and passes it on to `reply`:
// - the host kept the signal: an accepted acknowledgement of `call_id` (the callee takes the
//   signal when it drains its mailbox within the signal's lifetime);
// - a failure: that error, unchanged;
// - no answer in time, or a deposit that dropped its reply unanswered: PeerNotReachable.
// The thread ends early, answering nothing, once `reply`'s asker has gone away.
//
// With core::SystemClock the thread waits in one real wait; with any other clock (a
// core::ManualClock in tests) it reads the clock every few real milliseconds, so advancing the
// clock ends the wait. The clock must outlive the thread, which reads it until it has answered
// or its asker has gone.
//
// When no thread can be started, `reply` is answered Internal at once and nullopt is returned.
[[nodiscard]] std::optional<MailboxDepositReply> forward_live_call_reply(CallSignalReply reply,
                                                                         core::Uuid call_id,
                                                                         const core::Clock& clock);

}  // namespace halvo::p2p
