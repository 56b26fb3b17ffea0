#include "p2p/link/helper_https.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/time.h"
#include "p2p/https_server_fixture.h"
#include "p2p/node_fixture.h"
#include "p2p/presence/presence_announcement.h"
#include "p2p/presence/route_query_pacing.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;

class HelperHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::LocalHttpsServer>("helper_https_server.mjs");
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_->ready())
      GTEST_SKIP() << "node or openssl unavailable";
    context_.settings.ca_file = server_->ca_file();
  }

  static std::unique_ptr<testing::LocalHttpsServer> server_;
  HelperHttpsContext context_;
  libp2p::Keypair identity_ = libp2p::Keypair::generate();
};

std::unique_ptr<testing::LocalHttpsServer> HelperHttpsTest::server_;

TEST_F(HelperHttpsTest, TheHelperVerifiesBothSignedRequestsWithItsOwnCode) {
  const auto account = crypto::Ed25519KeyPair::generate();
  auto announcement = build_presence_announcement(core::base64_encode(account.public_key()),
                                                  account, identity_.peer_id(), {}, 90s,
                                                  std::nullopt, std::chrono::system_clock::now());
  ASSERT_TRUE(announcement.has_value());
  auto ack = send_presence_https_to(server_->url("/presence"), identity_, *announcement, context_);
  ASSERT_TRUE(ack.has_value()) << ack.error().debug();
  EXPECT_EQ(ack->status, "ack");

  const auto query = make_route_query(identity_.peer_id(), testing::test_peer(4),
                                      std::chrono::system_clock::now());
  auto answer = send_route_query_https_to(server_->url("/route-query"), identity_, query, context_);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(answer->status, "not_found");
  EXPECT_EQ(answer->request_id, query.request_id);
  EXPECT_EQ(answer->target_peer_id, query.target_peer_id);

  // Signed for the other path's domain: the helper refuses it.
  auto crossed =
      send_presence_https_to(server_->url("/route-query"), identity_, *announcement, context_);
  ASSERT_FALSE(crossed.has_value());
  EXPECT_EQ(crossed.error().debug(),
            core::AppError::internal("HTTPS answer has status 401").debug());
}

TEST_F(HelperHttpsTest, AHelperWithoutAnHttpsEndpointIsNotReachableBeforeAnyTraffic) {
  const auto addrs = testing::mas({"/ip4/203.0.113.1/tcp/443/wss", "/dns4/h.example/tcp/4001"});
  const auto query = make_route_query(identity_.peer_id(), testing::test_peer(4),
                                      std::chrono::system_clock::now());
  auto answer = send_route_query_https(addrs, identity_, query, context_);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), core::AppErrorKind::PeerNotReachable);
}

}  // namespace
}  // namespace halvo::p2p
