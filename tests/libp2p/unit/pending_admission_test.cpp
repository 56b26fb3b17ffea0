#include "libp2p/pending_admission.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libp2p/connection_limits.h"

namespace halvo::libp2p {
namespace {

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

// One pending connection of a case's table, oldest first; "q:" marks one that cannot be evicted
// (a QUIC handshake), "s:" one that has sent a byte (its handshake runs).
struct Held {
  const char* address;
};

PendingInboundTable table_of(const std::vector<Held>& held,
                             std::set<PendingInboundId>* spoken = nullptr) {
  PendingInboundTable table;
  PendingInboundId id = 1;
  for (const auto& h : held) {
    const std::string text = h.address;
    const bool quic = text.starts_with("q:");
    const bool spoke = text.starts_with("s:");
    if (spoke && spoken != nullptr)
      spoken->insert(id);
    table.emplace(id++, PendingInbound{ip(quic || spoke ? h.address + 2 : h.address), !quic});
  }
  return table;
}

const std::string kShare =
    "connection limit exceeded: at most 2 pending incoming connections per remote address";
const std::string kTotal = "connection limit exceeded: at most 5 pending incoming connections";

// Which pending connection gives way to a newcomer: none while there is room; when its own
// address has its share, that address's oldest silent one (the newcomer is refused when all of
// them have spoken); with the total full, the oldest silent one of the group (IPv4 /24, IPv6 /64)
// holding the most, the newcomer counted in its own group, or that group's oldest when all of
// its have spoken.
TEST(PendingAdmission, WhichPendingConnectionGivesWay) {
  struct Case {
    const char* what;
    std::vector<Held> held;
    const char* newcomer;
    std::optional<PendingInboundId> evicted;                  // when admitted
    const std::string* refusal = nullptr;                     // when refused
    std::optional<std::size_t> pending_total = std::nullopt;  // the table's size unless given
    PendingAdmissionLimits limits = {5, 2};
    bool within_share = false;  // the eviction makes room in the address's share
  };
  const std::vector<Case> cases = {
      {"room left", {{"10.0.1.5"}, {"10.0.1.6"}}, "10.0.1.7", std::nullopt},
      {"no limits",
       {{"10.0.1.5"}, {"10.0.1.5"}, {"10.0.1.5"}},
       "10.0.1.5",
       std::nullopt,
       nullptr,
       std::nullopt,
       {std::nullopt, std::nullopt}},
      {"the address has its share, all of it spoken",
       {{"s:10.0.1.5"}, {"s:10.0.1.5"}},
       "10.0.1.5",
       std::nullopt,
       &kShare},
      {"an IPv4-mapped address is its IPv4 address",
       {{"s:10.0.1.5"}, {"s:10.0.1.5"}},
       "::ffff:10.0.1.5",
       std::nullopt,
       &kShare},
      {"an IPv6 share is its /64",
       {{"s:2001:db8:1:2::1"}, {"s:2001:db8:1:2:ff::9"}},
       "2001:db8:1:2::77",
       std::nullopt,
       &kShare},
      {"the share comes before eviction",
       {{"s:10.0.1.5"}, {"s:10.0.1.5"}, {"10.0.2.5"}, {"10.0.2.6"}, {"10.0.2.7"}},
       "10.0.1.5",
       std::nullopt,
       &kShare},
      {"the address has its share: its oldest silent socket gives way",
       {{"10.0.1.5"}, {"10.0.1.5"}},
       "10.0.1.5",
       1,
       nullptr,
       std::nullopt,
       {5, 2},
       true},
      {"a spoken handshake of the address stays, its silent socket goes",
       {{"s:10.0.1.5"}, {"10.0.2.5"}, {"10.0.1.5"}},
       "10.0.1.5",
       3,
       nullptr,
       std::nullopt,
       {5, 2},
       true},
      {"an IPv6 address's silent socket in its /64 gives way",
       {{"s:2001:db8:1:2::1"}, {"2001:db8:1:2:ff::9"}},
       "2001:db8:1:2::77",
       2,
       nullptr,
       std::nullopt,
       {5, 2},
       true},
      {"a QUIC handshake of the address is not evicted for its share",
       {{"q:10.0.1.5"}, {"s:10.0.1.5"}},
       "10.0.1.5",
       std::nullopt,
       &kShare},
      {"the share's eviction leaves the total as it is",
       {{"10.0.1.5"}, {"10.0.1.5"}, {"10.0.2.5"}, {"10.0.2.6"}, {"10.0.2.7"}},
       "10.0.1.5",
       1,
       nullptr,
       std::nullopt,
       {5, 2},
       true},
      {"a fresh group evicts the oldest of the largest",
       {{"10.0.1.5"}, {"10.0.2.5"}, {"10.0.1.6"}, {"10.0.1.7"}, {"10.0.2.6"}},
       "192.0.2.1",
       1},
      {"oldest within the largest group, not the oldest of all",
       {{"10.0.2.5"}, {"10.0.1.5"}, {"10.0.1.6"}, {"10.0.1.7"}, {"10.0.2.6"}},
       "192.0.2.1",
       2},
      {"addresses of one /24 weigh together",
       {{"10.0.2.9"}, {"10.0.2.9"}, {"10.0.1.1"}, {"10.0.1.2"}, {"10.0.1.3"}},
       "192.0.2.1",
       3},
      {"a newcomer from the largest group displaces its own",
       {{"10.0.2.5"}, {"10.0.1.5"}, {"10.0.2.6"}, {"10.0.1.6"}, {"10.0.3.5"}},
       "10.0.1.7",
       2},
      {"a tie goes to the group with the older oldest",
       {{"10.0.1.5"}, {"10.0.2.5"}, {"10.0.2.6"}, {"10.0.1.6"}, {"10.0.3.5"}},
       "192.0.2.1",
       1},
      {"IPv6 groups by /64",
       {{"2001:db8:9::1"},
        {"2001:db8:1:2::1"},
        {"2001:db8:1:2::2"},
        {"2001:db8:1:3::1"},
        {"10.0.1.5"}},
       "2001:db8:7::1",
       2},
      {"a handshake that cannot be evicted counts, the next of its group goes",
       {{"q:10.0.1.5"}, {"10.0.2.5"}, {"10.0.1.6"}, {"10.0.1.7"}, {"10.0.2.6"}},
       "192.0.2.1",
       3},
      {"a largest group with nothing to evict leaves it to the next",
       {{"q:10.0.1.5"}, {"q:10.0.1.6"}, {"q:10.0.1.7"}, {"10.0.2.5"}, {"10.0.2.6"}},
       "192.0.2.1",
       4},
      {"nothing to evict",
       {{"q:10.0.1.5"}, {"q:10.0.2.5"}, {"q:10.0.3.5"}},
       "192.0.2.1",
       std::nullopt,
       &kTotal,
       5},
      {"circuits count in the total", {{"10.0.1.5"}, {"10.0.2.5"}}, "192.0.2.1", 1, nullptr, 5},
      {"the largest group's oldest silent one goes before its spoken ones",
       {{"s:10.0.1.5"}, {"10.0.2.5"}, {"s:10.0.1.6"}, {"10.0.1.7"}, {"10.0.2.6"}},
       "192.0.2.1",
       4},
      {"the largest group all spoken: its oldest goes",
       {{"s:10.0.1.5"}, {"10.0.2.5"}, {"s:10.0.1.6"}, {"s:10.0.1.7"}, {"10.0.2.6"}},
       "192.0.2.1",
       1},
      {"no slot at all", {}, "192.0.2.1", std::nullopt, &kTotal, std::nullopt, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<PendingInboundId> spoken;
    const auto table = table_of(c.held, &spoken);
    const auto admission = admit_pending_inbound(
        table, c.pending_total.value_or(table.size()), ip(c.newcomer), c.limits,
        [&spoken](PendingInboundId id) { return spoken.contains(id); });
    if (c.refusal != nullptr) {
      ASSERT_TRUE(admission.refused.has_value());
      EXPECT_EQ(admission.refused->kind(), ErrorKind::LimitExceeded);
      if (c.limits.total == 0)
        EXPECT_EQ(admission.refused->message(),
                  "connection limit exceeded: at most 0 pending incoming connections");
      else
        EXPECT_EQ(admission.refused->message(), *c.refusal);
      EXPECT_FALSE(admission.evict.has_value());
    } else {
      ASSERT_FALSE(admission.refused.has_value()) << admission.refused->message();
      EXPECT_EQ(admission.evict, c.evicted);
      EXPECT_EQ(admission.within_share, c.within_share);
    }
  }
}

TEST(PendingAdmission, GroupsAreIpv4Slash24AndIpv6Slash64) {
  EXPECT_EQ(pending_group(ip("203.0.113.77")), ip("203.0.113.0"));
  EXPECT_EQ(pending_group(ip("::ffff:203.0.113.77")), ip("203.0.113.0"));
  EXPECT_EQ(pending_group(ip("2001:db8:1:2:3:4:5:6")), ip("2001:db8:1:2::"));
  EXPECT_EQ(pending_share_key(ip("::ffff:203.0.113.77")), ip("203.0.113.77"));
  EXPECT_EQ(pending_share_key(ip("2001:db8:1:2:3:4:5:6")), ip("2001:db8:1:2::"));
}

// The attack the rule is for, through the swarm's counter: attackers in 8 groups keep every
// slot taken and open a new connection for each one evicted, as fast as they like. An honest
// dialler from a group of its own is admitted, and stays until it is done, however many
// connections the attackers churn through; only when it is the attackers' turn in its own
// group does anything of the honest group give way.
TEST(PendingAdmission, AnHonestNewcomerOutlastsAttackersChurningEverySlot) {
  ConnectionLimits limits;  // 128 in all, 32 per address
  ConnectionCounter counter(limits);
  std::vector<PendingInboundId> evicted;
  auto add = [&](const asio::ip::address& remote) -> std::optional<PendingInboundId> {
    const auto admission = counter.admit_pending_incoming(remote);
    if (admission.refused)
      return std::nullopt;
    if (admission.evict) {
      counter.remove_pending_incoming(*admission.evict);
      evicted.push_back(*admission.evict);
    }
    return counter.add_pending_incoming(remote, true);
  };
  const auto attacker = [](std::size_t n) {
    return asio::ip::make_address_v4("127.0." + std::to_string(1 + n % 8) + ".2");
  };
  std::size_t refused = 0;
  for (std::size_t n = 0; n < 300; ++n)
    refused += add(attacker(n)) ? 0 : 1;
  EXPECT_EQ(counter.pending(ConnectionDirection::Inbound), 128u);
  // Past the total each newcomer's group is the largest, so it displaces its own oldest: the
  // groups stay level and no address reaches its share.
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(evicted.size(), 300u - 128);
  const auto honest = add(ip("127.0.0.1"));
  ASSERT_TRUE(honest.has_value());
  EXPECT_EQ(counter.pending(ConnectionDirection::Inbound), 128u);
  EXPECT_EQ(counter.pending_incoming_from(ip("127.0.0.1")), 1u);
  // Ten rounds of every slot re-taken: each eviction is answered with a new connection.
  for (std::size_t n = 0; n < 10 * 128; ++n) {
    add(attacker(n));
    ASSERT_EQ(counter.pending_incoming_from(ip("127.0.0.1")), 1u) << "after " << n;
  }
  EXPECT_EQ(std::count(evicted.begin(), evicted.end(), *honest), 0);
  EXPECT_EQ(counter.pending(ConnectionDirection::Inbound), 128u);
  // Its handshake done, the honest connection gives its slot back and no more.
  counter.remove_pending_incoming(*honest);
  counter.remove_pending_incoming(*honest);
  EXPECT_EQ(counter.pending(ConnectionDirection::Inbound), 127u);
  EXPECT_EQ(counter.pending_incoming_from(ip("127.0.0.1")), 0u);
}

// The same churn from the honest dialler's own address (a shared NAT, the same host): 300 silent
// sockets re-opened as fast as they are evicted. Each newcomer past the address's share displaces
// that address's oldest silent socket, so the honest handshake, which has spoken, is never the
// one to go, and the address never holds more than its share.
TEST(PendingAdmission, AHandshakeThatSpokeOutlastsSilentSocketsFromItsOwnAddress) {
  ConnectionLimits limits;  // 128 in all, 32 per address
  ConnectionCounter counter(limits);
  std::set<PendingInboundId> spoken;
  const PendingSpoke spoke = [&spoken](PendingInboundId id) { return spoken.contains(id); };
  const auto shared = ip("127.0.0.1");
  std::size_t refused = 0;
  auto add = [&]() -> std::optional<PendingInboundId> {
    const auto admission = counter.admit_pending_incoming(shared, spoke);
    if (admission.refused) {
      ++refused;
      return std::nullopt;
    }
    if (admission.evict)
      counter.remove_pending_incoming(*admission.evict);
    return counter.add_pending_incoming(shared, true);
  };
  for (int n = 0; n < 300; ++n)
    add();
  EXPECT_EQ(counter.pending_incoming_from(shared), 32u);
  // The honest dialler gets a slot at once, and speaks.
  const auto honest = add();
  ASSERT_TRUE(honest.has_value());
  spoken.insert(*honest);
  for (int n = 0; n < 10 * 300; ++n) {
    add();
    ASSERT_EQ(counter.pending_incoming_from(shared), 32u);
  }
  EXPECT_EQ(refused, 0u);
  // Still there: removing it frees one slot of the address.
  counter.remove_pending_incoming(*honest);
  EXPECT_EQ(counter.pending_incoming_from(shared), 31u);
  // Once every slot of the address has spoken, a newcomer from it is refused: the share holds.
  for (int n = 0; n < 40; ++n) {
    if (auto id = add())
      spoken.insert(*id);
  }
  EXPECT_EQ(counter.pending_incoming_from(shared), 32u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace halvo::libp2p
