#include "libp2p/dcutr_machine.h"

#include <algorithm>

namespace halvo::libp2p {

std::vector<Multiaddr> hole_punch_addresses(const std::vector<Multiaddr>& addresses) {
  std::vector<Multiaddr> out;
  for (const auto& addr : addresses) {
    if (out.size() >= kMaxHolePunchAddresses)
      break;
    if (addr.empty() || addr.contains(Protocol::P2pCircuit))
      continue;
    if (std::find(out.begin(), out.end(), addr) == out.end())
      out.push_back(addr);
  }
  return out;
}

HolePunchMessage HolePunchInitiator::begin_attempt(time_point now,
                                                   const std::vector<Multiaddr>& own) {
  ++attempts_;
  awaiting_answer_ = true;
  sent_at_ = now;
  return HolePunchMessage{HolePunchType::Connect, hole_punch_addresses(own)};
}

Expected<HolePunchPlan> HolePunchInitiator::on_answer(time_point now,
                                                      const HolePunchMessage& answer) {
  if (!awaiting_answer_)
    return fail(ErrorKind::Protocol, "hole-punch answer without a connect of ours");
  if (answer.type != HolePunchType::Connect)
    return fail(ErrorKind::Protocol, "hole-punch answer is not a connect message");
  awaiting_answer_ = false;
  auto addresses = hole_punch_addresses(answer.observed_addresses);
  if (addresses.empty())
    return fail(ErrorKind::NotAvailable, "peer offered no direct address to punch to");
  // A clock that went backwards counts as no delay rather than a negative one.
  const auto rtt = std::max(now - sent_at_, std::chrono::steady_clock::duration::zero());
  return HolePunchPlan{HolePunchMessage{HolePunchType::Sync, {}}, std::move(addresses),
                       now + rtt / 2, rtt};
}

Expected<HolePunchMessage> HolePunchResponder::on_connect(const HolePunchMessage& connect,
                                                          const std::vector<Multiaddr>& own) {
  if (connect.type != HolePunchType::Connect)
    return fail(ErrorKind::Protocol, "hole-punch message is not a connect");
  if (attempts_ >= kMaxHolePunchAttempts)
    return fail(ErrorKind::LimitExceeded, "peer asked for more hole-punch attempts than allowed");
  ++attempts_;
  awaiting_sync_ = true;
  peer_addresses_ = hole_punch_addresses(connect.observed_addresses);
  return HolePunchMessage{HolePunchType::Connect, hole_punch_addresses(own)};
}

Expected<std::vector<Multiaddr>> HolePunchResponder::on_sync(const HolePunchMessage& sync) {
  if (sync.type != HolePunchType::Sync)
    return fail(ErrorKind::Protocol, "hole-punch message is not a sync");
  if (!awaiting_sync_)
    return fail(ErrorKind::Protocol, "hole-punch sync before a connect");
  awaiting_sync_ = false;
  if (peer_addresses_.empty())
    return fail(ErrorKind::NotAvailable, "peer offered no direct address to punch to");
  return peer_addresses_;
}

}  // namespace halvo::libp2p
