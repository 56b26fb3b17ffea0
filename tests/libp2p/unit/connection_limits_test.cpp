#include "libp2p/connection_limits.h"

#include <gtest/gtest.h>

namespace halvo::libp2p {
namespace {

// The per-address share of the pending incoming slots: IPv4 addresses count alone, IPv6 ones by
// their /64, IPv4-mapped IPv6 as their IPv4 address; the total limit still applies on top.
TEST(ConnectionCounter, PendingIncomingShareByRemoteAddress) {
  ConnectionLimits limits;
  limits.max_pending_incoming = 5;
  limits.max_pending_incoming_per_ip = 2;
  ConnectionCounter counter(limits);
  const auto ip = [](const char* text) { return asio::ip::make_address(text); };
  struct Row {
    const char* add;         // the remote to add, when it is allowed
    bool allowed;            // whether the check passes before adding
    const char* share_text;  // the denial's text when refused
  };
  const std::string per_ip =
      "connection limit exceeded: at most 2 pending incoming connections "
      "per remote address";
  const std::string total = "connection limit exceeded: at most 5 pending incoming connections";
  const std::vector<Row> rows = {
      {"127.0.0.2", true, nullptr},
      {"127.0.0.2", true, nullptr},
      {"127.0.0.2", false, per_ip.c_str()},
      {"::ffff:127.0.0.2", false, per_ip.c_str()},  // the same IPv4 host
      {"2001:db8:1:2::1", true, nullptr},
      {"2001:db8:1:2:ffff::9", true, nullptr},
      {"2001:db8:1:2::77", false, per_ip.c_str()},  // same /64
      {"2001:db8:1:3::1", true, nullptr},           // another /64
      {"127.0.0.3", false, total.c_str()},          // five pending in all
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.add);
    const auto denied = counter.admit_pending_incoming(ip(row.add)).refused;
    if (row.allowed) {
      ASSERT_FALSE(denied.has_value()) << denied->message();
      counter.add_pending_incoming(ip(row.add));
    } else {
      ASSERT_TRUE(denied.has_value());
      EXPECT_EQ(denied->kind(), ErrorKind::LimitExceeded);
      EXPECT_EQ(denied->message(), row.share_text);
    }
  }
  EXPECT_EQ(counter.pending(ConnectionDirection::Inbound), 5u);
  EXPECT_EQ(counter.pending_incoming_from(ip("2001:db8:1:2::abcd")), 2u);
  // Removing gives the address its share back, and only that address's.
  counter.remove_pending_incoming(ip("::ffff:127.0.0.2"));
  EXPECT_EQ(counter.pending_incoming_from(ip("127.0.0.2")), 1u);
  EXPECT_FALSE(counter.admit_pending_incoming(ip("127.0.0.2")).refused.has_value());
  EXPECT_TRUE(counter.admit_pending_incoming(ip("2001:db8:1:2::1")).refused.has_value());
  EXPECT_EQ(counter.pending(ConnectionDirection::Inbound), 4u);
}

}  // namespace
}  // namespace halvo::libp2p
