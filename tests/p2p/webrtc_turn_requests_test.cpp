// Asking TURN helper nodes for credentials: which stored helpers are asked and in what order, the
// signed HTTPS request against a local helper that checks the signature with its own code, and
// the direct request from a throw-away endpoint to a real loopback swarm that answers it.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/base64.h"
#include "crypto/signature.h"
#include "libp2p/request_response.h"
#include "libp2p/swarm.h"
#include "p2p/https_server_fixture.h"
#include "p2p/loopback_turn_helper.h"
#include "p2p/node/swarm_assembly.h"
#include "p2p/node_fixture.h"
#include "p2p/webrtc/turn_credentials_fetch.h"
#include "p2p/webrtc/turn_requests.h"
#include "records/turn_credentials.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

// A row that passes every filter unless the test spoils it. The number serves both as the peer's
// seed and as the last part of its IPv4 address, so it must stay within 255.
storage::BootstrapNodeView helper_row(std::string id, int peer, std::int64_t successes,
                                      std::int64_t failures, std::optional<std::string> name) {
  storage::BootstrapNodeView row;
  row.id = std::move(id);
  row.peer_id = test_peer(peer).to_string();
  row.node_name = std::move(name);
  row.multiaddrs = {"/ip4/192.0.2." + std::to_string(peer) + "/tcp/4001"};
  row.turn_endpoints = {records::TurnEndpoint{{"turn:192.0.2.40:3478"}, std::nullopt}};
  row.success_count = successes;
  row.failure_count = failures;
  return row;
}

// The four spoiled rows have nine successes each, more than the rest, so a filter that let one
// through would put it at the front of the order.
TEST(TurnHelpers, OnlyUsableTurnNodesBestFirst) {
  auto no_turn = helper_row("r1", 1, 9, 0, "z");
  no_turn.turn_endpoints.clear();
  auto blocked = helper_row("r2", 2, 9, 0, "z");
  blocked.blocked_at = "2026-12-01T00:00:00Z";
  auto loopback_only = helper_row("r3", 3, 9, 0, "z");
  // One loopback address and one that does not parse: neither can be used, and a helper left
  // without an address is dropped as a whole.
  loopback_only.multiaddrs = {"/ip4/127.0.0.1/tcp/4001", "not an address"};
  auto bad_peer = helper_row("r4", 4, 9, 0, "z");
  bad_peer.peer_id = "not a peer";
  std::vector<storage::BootstrapNodeView> rows{
      no_turn,
      blocked,
      loopback_only,
      bad_peer,
      helper_row("r5", 5, 1, 0, "b"),  // fewer successes
      helper_row("r6", 6, 3, 2, "a"),  // more failures
      helper_row("r7", 7, 3, 0, "b"),
      helper_row("r8", 8, 3, 0, std::nullopt),  // no name sorts first
      helper_row("r9", 9, 3, 0, "b"),           // same name: by row id
  };
  std::vector<std::string> order;
  for (const auto& candidate : order_turn_helpers(rows)) {
    order.push_back(candidate.peer.to_string());
    EXPECT_EQ(candidate.addrs.size(), 1u);
  }
  // Successes count first, then fewer failures, then the name, then the row id. Rows 8, 7 and 9
  // have three successes and no failure; row 6 follows with two failures, although its name "a"
  // would sort before "b"; row 5 has a single success and comes last.
  const std::vector<std::string> expected{test_peer(8).to_string(), test_peer(7).to_string(),
                                          test_peer(9).to_string(), test_peer(6).to_string(),
                                          test_peer(5).to_string()};
  EXPECT_EQ(order, expected);
}

// Shares one local HTTPS server among the tests of the suite, while each test gets its own
// settings that point at that server's CA file.
class TurnHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<LocalHttpsServer>("turn_https_server.mjs");
  }
  static void TearDownTestSuite() { server_.reset(); }
  // Skipping here keeps the test body from running, so the CA file is read only when the server is
  // ready.
  void SetUp() override {
    if (!server_->ready())
      GTEST_SKIP() << "node or openssl unavailable";
    settings_.ca_file = server_->ca_file();
  }
  static std::unique_ptr<LocalHttpsServer> server_;
  HttpsSettings settings_;
};

// Empty until SetUpTestSuite fills it; the static member needs this definition outside the class.
std::unique_ptr<LocalHttpsServer> TurnHttps::server_;

TEST_F(TurnHttps, OnlyGrantedCredentialsAreASuccess) {
  const auto account = crypto::Ed25519KeyPair::generate();
  const auto request = records::sign_turn_credentials_request(
      core::base64_encode(account.public_key()), account, std::chrono::system_clock::now());
  // The copy keeps the signature made for the original time, so moving the time by one second is
  // enough to make the two disagree.
  auto forged = request;
  forged.timestamp_unix_seconds += 1;

  auto granted = fetch_turn_credentials_at(server_->url("/turn/credentials"), request, settings_);
  ASSERT_TRUE(granted.has_value()) << granted.error().debug();
  EXPECT_EQ(granted->urls, std::vector<std::string>{"turn:192.0.2.30:3478?transport=udp"});
  EXPECT_EQ(granted->username, "u-1");
  EXPECT_EQ(granted->ttl_seconds, 3600u);

  struct Row {
    const char* name;
    std::string path;
    // Points at `request` or `forged` above, which both outlive the rows.
    const records::TurnCredentialsRequest* request;
    std::string error;  // empty: any Internal error
  };
  // A refusal arrives as a well-formed answer, and its reason follows a fixed prefix, with
  // "rejected" standing in when the helper gives none. The last two rows are failures of the
  // exchange itself, so only their error kind is pinned.
  const std::vector<Row> rows{
      {"the helper's own check refuses a changed time", "/turn/credentials", &forged,
       "turn credentials rejected: bad_signature"},
      {"a refusal without a reason", "/turn/refuse-bare", &request,
       "turn credentials rejected: rejected"},
      {"a status of 403", "/turn/forbidden", &request, ""},
      {"a body that is no answer", "/turn/garbage", &request, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = fetch_turn_credentials_at(server_->url(row.path), *row.request, settings_);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), core::AppErrorKind::Internal);
    if (!row.error.empty()) {
      EXPECT_EQ(answer.error().detail(), row.error);
    }
  }
  // A helper without an HTTPS endpoint is not asked at all.
  auto none = fetch_turn_credentials({ma("/ip4/192.0.2.1/tcp/4001")}, request, settings_);
  ASSERT_FALSE(none.has_value());
  // A different kind from the Internal errors above, so a caller can tell that nobody could be
  // asked from a helper that was asked and failed.
  EXPECT_EQ(none.error().kind(), core::AppErrorKind::PeerNotReachable);
}

TEST(TurnDialAddresses, TlsWebSocketThenPort443ThenTheOtherTcpOnes) {
  const auto wss = ma("/dns4/turn.example/tcp/443/tls/ws");
  const auto p443 = ma("/ip4/192.0.2.1/tcp/443");
  const auto plain = ma("/ip4/192.0.2.1/tcp/4001");
  const auto plain2 = ma("/ip4/192.0.2.2/tcp/4001");
  const auto quic = ma("/ip4/192.0.2.1/udp/4001/quic-v1");
  // The TLS WebSocket address also uses port 443 but ranks before the plain one on that port. The
  // two on port 4001 keep their input order, and the QUIC one is left out because it runs over
  // UDP.
  EXPECT_EQ(turn_dial_addresses({plain, p443, wss, quic, plain2}),
            (std::vector<Multiaddr>{wss, p443, plain, plain2}));
  EXPECT_EQ(turn_dial_addresses({quic, plain}), std::vector<Multiaddr>{plain});
  EXPECT_TRUE(turn_dial_addresses({quic}).empty());
}

TEST(TurnDirectRequest, AnswersFromALoopbackHelper) {
  const auto account = crypto::Ed25519KeyPair::generate();
  const auto request = records::sign_turn_credentials_request(
      core::base64_encode(account.public_key()), account, std::chrono::system_clock::now());
  using Mode = LoopbackTurnHelper::Mode;
  struct Row {
    const char* name;
    Mode mode;
    std::string error;  // empty: granted
  };
  const std::vector<Row> rows{
      {"granted", Mode::Grant, ""},
      {"refused with a reason", Mode::Refuse, "turn credentials rejected: quota"},
      {"refused without one", Mode::RefuseBare, "turn credentials rejected: rejected"},
      {"no answer within the limit", Mode::Silent, "direct TURN credentials request timed out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new helper for each row, so its request count starts afresh and no mode carries over.
    LoopbackTurnHelper helper(row.mode);
    ASSERT_TRUE(helper.address().has_value());
    // Only the silent row should use up the two seconds; the others end as soon as the helper
    // answers.
    auto answer =
        request_turn_credentials_direct_blocking(helper.peer(), {*helper.address()}, request, 2s);
    if (row.error.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error().debug();
      EXPECT_EQ(answer->urls, std::vector<std::string>{"turn:192.0.2.40:3478"});
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().detail(), row.error);
    }
    // Holds for the silent row too: the request did reach the helper, so the time ran out waiting
    // for the answer and not while dialling, and nothing was sent a second time.
    EXPECT_EQ(helper.signed_requests(), 1);
  }
  // With only a QUIC address there is nothing left to dial, as in the last check of the address
  // test, and the result is PeerNotReachable instead of a timeout.
  auto unreachable = request_turn_credentials_direct_blocking(
      test_peer(1), {ma("/ip4/192.0.2.1/udp/4001/quic-v1")}, request, 2s);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind(), core::AppErrorKind::PeerNotReachable);
}

}  // namespace
}  // namespace halvo::p2p::testing
