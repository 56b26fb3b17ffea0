// The Noise-protected HTTP exchange with helper nodes: the endpoint of a helper's addresses, the
// chunk-size rule, the probe header and the cache, then whole exchanges against the helper
// fixture's own C-HTTP service (another Noise implementation, in Node) and hostile nodes beside
// it, and the mailbox worker's fall-back from HTTPS to C-HTTP.
#include "p2p/link/crypto_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time.h"
#include "libp2p/identity.h"
#include "p2p/https_server_fixture.h"
#include "p2p/link/mailbox_https_workers.h"
#include "p2p/mailbox/mailbox_https_jobs.h"
#include "p2p/mailbox_request_builders.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;

TEST(ChttpEndpoint, FirstTlsWebSocketAddressOnPort443GivesPort8080) {
  struct Case {
    std::vector<std::string> addrs;
    std::optional<std::string> endpoint;
  };
  const std::vector<Case> cases = {
      {{"/ip4/203.0.113.7/tcp/443/wss"}, "http://203.0.113.7:8080"},
      {{"/ip6/2001:db8::7/tcp/443/tls/ws"}, "http://[2001:db8::7]:8080"},
      {{"/dns4/helper.example/tcp/443/wss"}, "http://helper.example:8080"},
      {{"/ip4/203.0.113.7/tcp/8443/wss"}, std::nullopt},
      {{"/ip4/203.0.113.7/tcp/443"}, std::nullopt},
      {{"/ip4/203.0.113.7/tcp/443/ws"}, std::nullopt},
      {{"/ip4/198.51.100.1/tcp/4001", "/dns6/b.example/tcp/443/wss",
        "/ip4/203.0.113.7/tcp/443/wss"},
       "http://b.example:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addrs.front());
    const auto addrs = testing::mas(c.addrs);
    EXPECT_EQ(chttp_endpoints_from_multiaddrs(addrs), c.endpoint);
  }
}

TEST(ChttpChunkSize, LargestPassingProbeGivesTheChunkSize) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 512},    {4096, 2048}, {8192, 5120},     {65536, 5120},
      {1500, 512}, {2048, 512},  {SIZE_MAX, 5120},
  };
  for (const auto& [best, size] : cases)
    EXPECT_EQ(chttp_chunk_size_for(best), size) << best;
}

TEST(ChttpChunkSize, ProbeHeaderIsPlainDecimal) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"4096", 4096},
      {"+4096", 4096},
      {"04096", 4096},
      {"4096 ", std::nullopt},
      {"-4096", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(parse_probe_bytes(text), value) << '"' << text << '"';
}

TEST(ChttpChunkSize, CacheEntryIsFreshFor900SecondsExactly) {
  ChttpChunkSizeCache cache;
  const ChttpInstant t0{std::chrono::seconds(1000)};
  cache.store("http://h:8080", 2048, t0);
  EXPECT_EQ(cache.fresh("http://h:8080", t0 + 900s), 2048u);
  EXPECT_EQ(cache.fresh("http://h:8080", t0 + 900s + 1ms), std::nullopt);
  EXPECT_EQ(cache.fresh("http://other:8080", t0), std::nullopt);
  cache.remove("http://h:8080");
  EXPECT_EQ(cache.fresh("http://h:8080", t0), std::nullopt);
}

constexpr std::uint8_t kNodeSeedByte = 0x2a;  // the seed the test server's nodes answer for

class ChttpExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::LocalHttpsServer>("chttp_server.mjs");
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_->ready())
      GTEST_SKIP() << "node unavailable";
  }
  std::string endpoint(const std::string& node) const { return server_->plain_url(node); }
  core::Result<core::Bytes> exchange(const std::string& node, core::ByteView body,
                                     std::chrono::milliseconds limit = 8s) {
    return c_http_exchange_at(endpoint(node), node_.peer_id(), body, limit, context_);
  }

  static std::unique_ptr<testing::LocalHttpsServer> server_;
  std::array<std::uint8_t, 32> seed_ = [] {
    std::array<std::uint8_t, 32> s{};
    s.fill(kNodeSeedByte);
    return s;
  }();
  libp2p::Keypair node_ = libp2p::Keypair::from_seed(seed_);
  ChttpChunkSizeCache cache_;
  ChttpContext context_{&cache_};
};

std::unique_ptr<testing::LocalHttpsServer> ChttpExchangeTest::server_;

core::Bytes pattern(std::size_t size) {
  core::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  return bytes;
}

// Bodies of one byte, of exactly one chunk, one byte over and many chunks come back whole,
// with the probed chunk size and with the smallest one.
TEST_F(ChttpExchangeTest, DocumentsOfEverySizeComeBackWhole) {
  for (const std::size_t preset : {std::size_t{0}, std::size_t{512}}) {
    for (const std::size_t size : {1u, 5120u, 5121u, 100000u}) {
      SCOPED_TRACE(::testing::Message() << "chunk preset " << preset << ", size " << size);
      if (preset != 0)
        cache_.store(endpoint("/echo"), preset, std::chrono::steady_clock::now());
      const auto body = pattern(size);
      auto answer = exchange("/echo", body);
      ASSERT_TRUE(answer.has_value()) << answer.error().debug();
      EXPECT_EQ(*answer, body);
      // A loopback path carries every probe size both ways.
      EXPECT_EQ(cache_.fresh(endpoint("/echo"), std::chrono::steady_clock::now()),
                preset != 0 ? preset : kChttpMaxChunk);
    }
  }
}

TEST_F(ChttpExchangeTest, ANodeWithoutProbeGetsTheSmallestChunkAndStillAnswers) {
  auto answer = exchange("/noprobe", pattern(3000));
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(*answer, pattern(3000));
  EXPECT_EQ(cache_.fresh(endpoint("/noprobe"), std::chrono::steady_clock::now()), kChttpMinChunk);
}

// Every refusal names its cause, ends within the limit and clears the endpoint's chunk size,
// so the next exchange probes again.
TEST_F(ChttpExchangeTest, HostileOrWrongNodesAreRefusedWithAClearError) {
  struct Case {
    std::string node;
    std::string text;
  };
  const std::vector<Case> cases = {
      // A node without the key of the peer id cannot read message 1 and refuses it; one that
      // answers without it fails the check of message 2.
      {"/wrongkey", "status=Some(400)]"},
      {"/forged", "C-HTTP node identity verification failed"},
      {"/reject", "C-HTTP node rejected request: busy"},
      {"/garbage", "invalid C-HTTP encrypted response"},
      {"/big", "oversized C-HTTP encrypted response"},
      {"/slow", "timeout=true"},
      {"/unavailable",
       "C-HTTP request failed: HTTP status 503 [timeout=false, connect=false, status=Some(503)]"},
      {"/redirect", "invalid C-HTTP handshake response"},
      {"/short", "invalid C-HTTP handshake response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    cache_.store(endpoint(c.node), 2048, std::chrono::steady_clock::now());
    const auto started = std::chrono::steady_clock::now();
    auto answer = exchange(c.node, pattern(100), 1500ms);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), core::AppErrorKind::Internal);
    EXPECT_NE(answer.error().detail().find(c.text), std::string::npos) << answer.error().detail();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(cache_.fresh(endpoint(c.node), std::chrono::steady_clock::now()), std::nullopt);
  }
}

TEST_F(ChttpExchangeTest, RefusedBeforeSendingWhatCannotBeCarried) {
  // A peer id that holds only a hash of the key names no Noise key.
  core::Bytes multihash{0x12, 0x20};
  multihash.resize(34, 0x07);
  auto hashed = PeerId::from_bytes(multihash);
  ASSERT_TRUE(hashed.has_value());
  auto answer = c_http_exchange_at(endpoint("/echo"), *hashed, pattern(10), 3s, context_);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().detail(), "C-HTTP requires an inline Ed25519 node PeerId");

  for (const std::size_t size : {std::size_t{0}, kChttpMaxBody + 1}) {
    auto refused = exchange("/echo", pattern(size));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail(), "C-HTTP request exceeds transfer limit");
  }

  auto nobody =
      c_http_exchange_at("http://127.0.0.1:1", node_.peer_id(), pattern(10), 2s, context_);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_NE(nobody.error().detail().find("C-HTTP request failed: "), std::string::npos);
  EXPECT_NE(nobody.error().detail().find("connect=true"), std::string::npos)
      << nobody.error().detail();

  EXPECT_EQ(c_http_exchange(testing::mas({"/ip4/192.0.2.1/tcp/4001"}), node_.peer_id(), pattern(10),
                            1s, context_)
                .error()
                .kind(),
            core::AppErrorKind::PeerNotReachable);
}

// The worker's roads: HTTPS refused, the same signed request goes over C-HTTP to the fixture's
// mailbox, which checks the signature itself; the outcome names C-HTTP as its path.
TEST_F(ChttpExchangeTest, MailboxRequestsFallBackFromRefusedHttpsToChttp) {
  const auto sender = libp2p::Keypair::generate();
  const auto recipient = libp2p::Keypair::generate();
  const HttpsSettings settings;
  const std::string refused_https = "https://127.0.0.1:1/mailbox";

  auto put = send_mailbox_request(
      {refused_https, endpoint("/ok")}, node_.peer_id(), sender,
      testing::signal_put(recipient.peer_id(), sender.peer_id(), "sealed", "m-chttp"), settings,
      context_);
  ASSERT_TRUE(put.result.has_value()) << put.result.error().debug();
  EXPECT_EQ(put.path, MailboxJobPath::CryptoHttp);
  ASSERT_TRUE(std::holds_alternative<records::MailboxPutAck>(put.result->value));
  EXPECT_TRUE(std::get<records::MailboxPutAck>(put.result->value).accepted);

  auto drained = send_mailbox_request({std::nullopt, endpoint("/ok")}, node_.peer_id(), recipient,
                                      testing::signal_get(recipient.peer_id()), settings, context_);
  ASSERT_TRUE(drained.result.has_value()) << drained.result.error().debug();
  EXPECT_EQ(drained.path, MailboxJobPath::CryptoHttp);
  const auto& items = std::get<records::MailboxSignals>(drained.result->value).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].message_id, "m-chttp");
  EXPECT_EQ(items[0].sender_peer_id, sender.peer_id().to_string());

  // Without a C-HTTP endpoint the HTTPS error stands, on the HTTPS path.
  auto https_only = send_mailbox_request({refused_https, std::nullopt}, node_.peer_id(), sender,
                                         testing::signal_get(sender.peer_id()), settings, context_);
  ASSERT_FALSE(https_only.result.has_value());
  EXPECT_EQ(https_only.path, MailboxJobPath::Https);
  EXPECT_EQ(https_only.result.error().detail().rfind("HTTPS request failed: ", 0), 0u);

  // Both failing: one error naming both causes, in order, classed as a C-HTTP failure.
  auto both = send_mailbox_request({refused_https, endpoint("/reject")}, node_.peer_id(), sender,
                                   testing::signal_get(sender.peer_id()), settings, context_);
  ASSERT_FALSE(both.result.has_value());
  EXPECT_EQ(both.path, MailboxJobPath::CryptoHttp);
  const std::string text = both.result.error().detail();
  EXPECT_EQ(text.rfind("mailbox HTTPS failed: HTTPS request failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("; C-HTTP failed: C-HTTP node rejected request: busy"), std::string::npos)
      << text;
  EXPECT_EQ(mailbox_failure_class(both.result.error(), static_cast<std::uint8_t>(both.path)),
            "crypto_http_failed");

  // A put the fixture's mailbox cannot verify (signed by another key than its sender's) is
  // refused by the node, not delivered.
  auto forged = send_mailbox_request(
      {std::nullopt, endpoint("/ok")}, node_.peer_id(), recipient,
      testing::signal_put(recipient.peer_id(), sender.peer_id(), "sealed", "m-chttp"), settings,
      context_);
  ASSERT_TRUE(forged.result.has_value()) << forged.result.error().debug();
  EXPECT_FALSE(std::get<records::MailboxPutAck>(forged.result->value).accepted);
}

}  // namespace
}  // namespace halvo::p2p
