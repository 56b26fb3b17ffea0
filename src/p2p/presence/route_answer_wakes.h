// Whether a route answer (over libp2p or the HTTPS fallback, delivery discovery or presence
// status) brings the outbox anything it has not been woken for already.
//
// A wake puts every row waiting at a mailbox for the target back through the route ladder,
// which deposits it again. A helper that keeps handing on a stopped peer's last announcement
// brings no route the outbox has not just tried, so only an answer that offers something else
// than the one that last woke the target's outbox wakes it: a newer announcement (each is signed
// anew) or another set of fallback routes.
//
// Node task only.
#pragma once

#include <string>
#include <vector>

#include "p2p/base/context.h"
#include "records/presence_announcement.h"

namespace halvo::p2p {

// What an answer offers the outbox: the signature of its verified signed presence (none when
// it carried none that verified) and its usable fallback routes, in order.
[[nodiscard]] std::string route_answer_offer(const records::PresenceAnnouncementRequest* verified,
                                             const std::vector<Multiaddr>& hints);

// True when `offer` differs from the one that last woke the target's outbox; it is then kept
// (PresenceTables::route_answer_woken) as the one that woke it.
[[nodiscard]] bool offers_new_route(NodeState& state, const PeerId& target, std::string offer);

}  // namespace halvo::p2p
