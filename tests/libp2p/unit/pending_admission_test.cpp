#include "libp2p/pending_admission.h"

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
// (a QUIC handshake).
struct Held {
  const char* address;
};

PendingInboundTable table_of(const std::vector<Held>& held) {
  PendingInboundTable table;
  PendingInboundId id = 1;
  for (const auto& h : held) {
    const std::string text = h.address;
    const bool quic = text.starts_with("q:");
    table.emplace(id++, PendingInbound{ip(quic ? h.address + 2 : h.address), !quic});
  }
  return table;
}

const std::string kShare =
    "connection limit exceeded: at most 2 pending incoming connections per remote address";
const std::string kTotal = "connection limit exceeded: at most 5 pending incoming connections";

// Which pending connection gives way to a newcomer: none while there is room; the newcomer is
// refused when its own address has its share; with the total full, the oldest of the group
// (IPv4 /24, IPv6 /64) holding the most, the newcomer counted in its own group.
TEST(PendingAdmission, WhichPendingConnectionGivesWay) {
  struct Case {
    const char* what;
    std::vector<Held> held;
    const char* newcomer;
    std::optional<PendingInboundId> evicted;                  // when admitted
    const std::string* refusal = nullptr;                     // when refused
    std::optional<std::size_t> pending_total = std::nullopt;  // the table's size unless given
    PendingAdmissionLimits limits = {5, 2};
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
      {"the address has its share",
       {{"10.0.1.5"}, {"10.0.1.5"}},
       "10.0.1.5",
       std::nullopt,
       &kShare},
      {"an IPv4-mapped address is its IPv4 address",
       {{"10.0.1.5"}, {"10.0.1.5"}},
       "::ffff:10.0.1.5",
       std::nullopt,
       &kShare},
      {"an IPv6 share is its /64",
       {{"2001:db8:1:2::1"}, {"2001:db8:1:2:ff::9"}},
       "2001:db8:1:2::77",
       std::nullopt,
       &kShare},
      {"the share comes before eviction",
       {{"10.0.1.5"}, {"10.0.1.5"}, {"10.0.2.5"}, {"10.0.2.6"}, {"10.0.2.7"}},
       "10.0.1.5",
       std::nullopt,
       &kShare},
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
      {"no slot at all", {}, "192.0.2.1", std::nullopt, &kTotal, std::nullopt, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto table = table_of(c.held);
    const auto admission = admit_pending_inbound(table, c.pending_total.value_or(table.size()),
                                                 ip(c.newcomer), c.limits);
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

}  // namespace
}  // namespace halvo::libp2p
