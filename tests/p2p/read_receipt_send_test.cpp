// Sending read receipts through the whole node: a run loop with the real steps and a real remote
// node on loopback whose own read-receipt handler, over its own profile store, marks the
// messages read. Virtual time drives the retries.
#include <atomic>
#include <filesystem>
#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/signature.h"
#include "p2p/dispatch/read_receipt_send.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/node/protocol_events.h"
#include "p2p/node/run_loop.h"
#include "p2p/node/steps.h"
#include "storage/db.h"
#include "storage/route_ranking.h"
#include "storage/statement.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;

std::filesystem::path remote_dir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("halvo-p2p-remote-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

class ReadReceiptSend : public testing::DispatchHarness {
 protected:
  ~ReadReceiptSend() override {
    // The remote's handlers still running (its answer to the node's catalogue request, say)
    // finish before the context they borrow goes.
    (void)run_until([this] { return remote_handlers_ == 0; });
    if (remote_ctx_) {
      remote_ctx_.reset();
      remote_state_.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(remote_dir_, ec);
  }

  // The remote node with a profile of its own: this node's account is its contact, speaking
  // from this node's peer, and it sent that contact the messages "m1" and "m2".
  void add_reading_remote() {
    add_remote();
    remote_state_ = std::make_unique<NodeState>(clock_, std::vector<PeerId>{}, [] { return 0s; });
    remote_ctx_ = std::make_unique<NodeContext>(NodeContext{
        remote_, *remote_state_, remote_dir_, clock_, remote_identity_, remote_->local_peer_id(),
        profile_, [](std::string_view, std::string) {}, *commands_, *wakes_, *pool_, skew_});
    remote_exec(
        "DELETE FROM bootstrap_nodes; "
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('c-me', 'enc', '" +
        keypair_.peer_id().to_string() + "', '" + reader_key() +
        "', 'fp', '[]', 'verified', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00');");
    for (const char* id : {"m1", "m2"}) {
      remote_exec(
          "INSERT INTO messages (id, message_id, chat_id, sender_public_key, "
          "recipient_public_key, direction, encrypted_body, status, protocol_version, "
          "envelope_version, crypto_suite_version, created_at) VALUES ('row-" +
          std::string(id) + "', '" + id + "', 'chat', 'remote-key', '" + reader_key() +
          "', 'outbound', 'enc', 'sent', 'halvo-p2pmsg/1.3', 2, 's', "
          "'2026-03-01T09:00:00+00:00')");
    }
    add_contact("c-remote", remote_->local_peer_id());
  }
  void remote_exec(const std::string& sql) {
    auto db = storage::open_db(remote_dir_);
    ASSERT_TRUE(db.has_value());
    auto done = db->execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
  }
  std::string remote_status(const std::string& id) {
    auto db = storage::open_db(remote_dir_);
    EXPECT_TRUE(db.has_value());
    auto st = db->prepare("SELECT status FROM messages WHERE message_id = '" + id + "'");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(*st->step());
    return st->column_text(0).value_or("");
  }
  // "/dns4/localhost/tcp/<port>" of the remote's loopback listener: the dial rules refuse
  // loopback IPs but take host names (with the uplink up, the Standard policy applies).
  std::string remote_by_name() {
    state_->helpers.set_uplink(true);
    const auto text = remote_addr_->to_string();
    const auto tcp = text.find("/tcp/");
    const auto end = text.find('/', tcp + 5);
    return "/dns4/localhost" + text.substr(tcp, end - tcp);
  }

  [[nodiscard]] std::string reader_key() const {
    return core::base64_encode(account_.public_key());
  }
  SendReadReceipts receipt(std::vector<std::string> ids, std::vector<Multiaddr> extra = {},
                           std::uint8_t attempts = 0) {
    auto request = records::build_read_receipt_request(std::move(ids), reader_key(), account_,
                                                       core::format_rfc3339(clock_.wall_now()));
    EXPECT_TRUE(request.has_value());
    return SendReadReceipts{std::move(extra), std::move(*request), remote_peer(), attempts};
  }
  PeerId remote_peer() const { return remote_ ? remote_->local_peer_id() : testing::test_peer(41); }

  void start_loop() {
    timers_.emplace(clock_.monotonic_now());
    boost::asio::co_spawn(swarm_->executor(),
                          run_loop(*ctx_, std::move(*receiver_), *timers_, node_steps_),
                          [this](std::exception_ptr error, LoopExit) {
                            if (error)
                              ADD_FAILURE() << "run loop threw";
                            ended_ = true;
                          });
    receiver_.reset();
  }
  void stop_loop() {
    commands_->send(Shutdown{});
    EXPECT_TRUE(run_until([this] { return ended_; }));
  }
  // Runs both nodes, the remote's inbound requests going to its own handlers, until `done`.
  bool serve_until(const std::function<bool()>& done) {
    return run_until([&] {
      while (auto event = remote_->poll_event()) {
        if (auto* rr = std::get_if<libp2p::RequestResponseEvent>(&*event)) {
          ++remote_handlers_;
          boost::asio::co_spawn(remote_->executor(),
                                handle_protocol_event(*remote_ctx_, std::move(*rr)),
                                [this](std::exception_ptr) { --remote_handlers_; });
        }
      }
      return done();
    });
  }

  // The receipt leaves, the remote's handler marks both messages read, and the remote's answer
  // takes the receipt out of the in-flight table.
  void expect_marked_read() {
    ASSERT_TRUE(serve_until(
        [&] { return remote_status("m1") == "read" && remote_status("m2") == "read"; }));
    ASSERT_TRUE(serve_until([&] { return state_->read_receipts_in_flight.empty(); }));
    EXPECT_EQ(state_->queued_read_receipts.count(remote_peer()), 0u);
  }

  crypto::Ed25519KeyPair account_ = crypto::Ed25519KeyPair::generate();
  libp2p::Keypair remote_identity_ = libp2p::Keypair::generate();
  std::filesystem::path remote_dir_ = remote_dir();
  std::unique_ptr<NodeState> remote_state_;
  std::unique_ptr<NodeContext> remote_ctx_;
  NodeSteps node_steps_ = NodeSteps::defaults();
  std::optional<NodeTimers> timers_;
  bool ended_ = false;
  int remote_handlers_ = 0;  // handler coroutines of the remote not ended yet
};

TEST_F(ReadReceiptSend, ConnectedPeerGetsTheReceiptAtOnce) {
  add_reading_remote();
  start_loop();
  auto dialled = swarm_->dial(
      libp2p::DialOpts::to_peer(remote_peer(), {*remote_addr_}, libp2p::PeerCondition::Always));
  ASSERT_TRUE(dialled.has_value());
  ASSERT_TRUE(serve_until([&] { return swarm_->is_connected(remote_peer()); }));
  // No stored route and no extra address: the open connection alone carries it.
  commands_->send(receipt({"m1", "m2"}));
  expect_marked_read();
  stop_loop();
}

TEST_F(ReadReceiptSend, UnconnectedPeerIsDialledThenSent) {
  add_reading_remote();
  start_loop();
  commands_->send(receipt({"m1", "m2"}, {ma(remote_by_name())}));
  expect_marked_read();
  EXPECT_TRUE(swarm_->is_connected(remote_peer()));
  stop_loop();
}

// A second receipt for a peer being dialled joins the dial in flight; both go out, in order,
// when the connection comes up.
TEST_F(ReadReceiptSend, SecondReceiptJoinsTheDialInFlight) {
  add_reading_remote();
  start_loop();
  // A listener that never answers keeps the node's own dial in flight.
  const std::string silent = silent_address();
  commands_->send(receipt({"m1"}, {ma(silent)}));
  commands_->send(receipt({"m2"}, {ma(silent)}));
  ASSERT_TRUE(serve_until([&] { return state_->queued_read_receipts.count(remote_peer()) == 2; }));
  EXPECT_EQ(remote_status("m1"), "sent");
  auto dialled = swarm_->dial(
      libp2p::DialOpts::to_peer(remote_peer(), {*remote_addr_}, libp2p::PeerCondition::Always));
  ASSERT_TRUE(dialled.has_value());
  expect_marked_read();
  stop_loop();
}

// The first dial fails; the receipt is kept and, 10 s later, sent again on what the node has
// learned meanwhile (here a stored route), and arrives.
TEST_F(ReadReceiptSend, FailedDialIsRetriedAndTheReceiptStillArrives) {
  add_reading_remote();
  start_loop();
  const std::string by_name = remote_by_name();
  commands_->send(receipt({"m1", "m2"}, {ma("/dns4/localhost/tcp/9")}));
  // The dial failed: the address backs off in the store, and nothing waits for it any more.
  const std::string refused = "/dns4/localhost/tcp/9/p2p/" + remote_peer().to_string();
  ASSERT_TRUE(serve_until([&] {
    auto db = storage::open_db(dir_);
    auto blocked = db ? storage::is_route_blocked(*db, remote_peer().to_string(), refused, clock_)
                      : core::Result<bool>(false);
    return blocked && *blocked;
  }));
  ASSERT_TRUE(serve_until([&] {
    return state_->queued_read_receipts.count(remote_peer()) == 0 &&
           !state_->dialing_addrs.contains(remote_peer());
  }));
  EXPECT_EQ(remote_status("m1"), "sent");
  add_route(remote_peer(), by_name + "/p2p/" + remote_peer().to_string());
  clock_.advance(9s);
  for (int i = 0; i < 5; ++i)
    pump();
  EXPECT_EQ(remote_status("m1"), "sent") << "not before its 10 s";
  clock_.advance(1s);
  expect_marked_read();
  stop_loop();
}

// The retry posts the receipt again 10 s later with no extra addresses and one more attempt;
// a receipt already sent three times is dropped. A job hands itself on only once.
TEST_F(ReadReceiptSend, RetryPostsTheNextAttemptWithinItsBudget) {
  struct Row {
    std::uint8_t attempts;
    bool retried;
  };
  for (const Row row : {Row{0, true}, Row{1, true}, Row{2, false}}) {
    SCOPED_TRACE(static_cast<int>(row.attempts));
    const auto sent = receipt({"m1"}, {ma("/dns4/localhost/tcp/9")}, row.attempts);
    ReadReceiptJob job(*ctx_, sent);
    job.abandon(core::AppErrorKind::PeerNotReachable);
    job.retry("again");  // already handed on: no second retry
    clock_.advance(9s);
    pump();
    EXPECT_FALSE(receiver_->try_recv().has_value());
    clock_.advance(1s);
    if (!row.retried) {
      for (int i = 0; i < 5; ++i)
        pump();
      EXPECT_FALSE(receiver_->try_recv().has_value()) << "the budget is spent";
      continue;
    }
    std::optional<NodeCommand> posted;
    ASSERT_TRUE(run_until([&] {
      if (auto taken = receiver_->try_recv())
        posted = std::move(*taken);
      return posted.has_value();
    }));
    const auto* next = std::get_if<SendReadReceipts>(&*posted);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->attempts, row.attempts + 1);
    EXPECT_TRUE(next->extra_addrs.empty());
    EXPECT_EQ(next->request, sent.request);
    EXPECT_EQ(next->peer, sent.peer);
    pump();
    EXPECT_FALSE(receiver_->try_recv().has_value()) << "posted once";
  }
}

// A receipt whose request failed in flight goes to the retry; an answer only ends it.
TEST_F(ReadReceiptSend, InFlightFailureRetriesAndAnAnswerEndsIt) {
  const auto handle = [&](decltype(libp2p::RequestResponseEvent::message) message) {
    bool done = false;
    boost::asio::co_spawn(
        swarm_->executor(),
        handle_protocol_event(
            *ctx_, libp2p::RequestResponseEvent{0, "read_receipt", remote_peer(), std::nullopt,
                                                std::move(message)}),
        [&](std::exception_ptr error) {
          EXPECT_FALSE(error);
          done = true;
        });
    EXPECT_TRUE(run_until([&] { return done; }));
  };
  state_->read_receipts_in_flight.put(77, std::make_unique<ReadReceiptJob>(*ctx_, receipt({"m1"})));
  state_->read_receipts_in_flight.put(78, std::make_unique<ReadReceiptJob>(*ctx_, receipt({"m1"})));
  handle(libp2p::RequestResponseEvent::OutboundFailed{
      77, libp2p::OutboundFailure{libp2p::OutboundFailureKind::Timeout, std::nullopt}});
  core::Bytes ack;
  records::ReadReceiptResponse::ack({"m1"}).serialize_cbor(ack);
  handle(libp2p::RequestResponseEvent::Response{78, ack});
  EXPECT_TRUE(state_->read_receipts_in_flight.empty());
  clock_.advance(10s);
  std::vector<NodeCommand> posted;
  EXPECT_TRUE(run_until([&] {
    if (auto taken = receiver_->try_recv())
      posted.push_back(std::move(*taken));
    return !posted.empty();
  }));
  pump();
  while (auto taken = receiver_->try_recv())
    posted.push_back(std::move(*taken));
  ASSERT_EQ(posted.size(), 1u) << "only the failed one comes back";
  EXPECT_EQ(std::get<SendReadReceipts>(posted[0]).attempts, 1);
}

}  // namespace
}  // namespace halvo::p2p
