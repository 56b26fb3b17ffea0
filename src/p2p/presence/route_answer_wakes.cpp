/*
 * Condenses a route answer into one comparable text and remembers, per target, the text that last
 * woke the outbox.
 */
#include "p2p/presence/route_answer_wakes.h"

#include <utility>

#include "p2p/base/node_state.h"

namespace halvo::p2p {

std::string route_answer_offer(const records::PresenceAnnouncementRequest* verified,
                               const std::vector<Multiaddr>& hints) {
  std::string out = verified ? verified->sender_signature : std::string();
  for (const auto& hint : hints) {
    // The newline goes before each hint, so an answer with one hint and no signature still differs
    // from an empty one.
    out += '\n';
    out += hint.to_string();
  }
  return out;
}

bool offers_new_route(NodeState& state, const PeerId& target, std::string offer) {
  auto& woken = state.presence.tables.route_answer_woken;
  if (const auto* last = woken.find(target); last != nullptr && *last == offer)
    return false;
  // A true result has already recorded the offer, so ask only when a wake will follow.
  woken.insert_or_assign(target, std::move(offer));
  return true;
}

}  // namespace halvo::p2p
