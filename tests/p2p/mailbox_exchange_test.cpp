// Deposits and drains against a real mailbox host on loopback: a second swarm that serves
// "/halvo/mailbox/2.0.0" with scripted answers. The node's side runs its real commands and event
// handlers on virtual time over a real profile store; the test reads what the host received,
// the depositor's answer and the store rows.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"
#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "libp2p/request_response.h"
#include "p2p/base/session_events.h"
#include "p2p/calls/call_signal_delivery.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/handlers/bridge_delivery_receipt.h"
#include "p2p/handlers/realtime_bridge.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_drain.h"
#include "p2p/mailbox/mailbox_https_jobs.h"
#include "p2p/node/drained_mailbox_items.h"
#include "p2p/node/protocol_events.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/data_sessions.h"
#include "records/bridge_envelope.h"
#include "records/envelope_json.h"
#include "records/mailbox_payload.h"
#include "records/mailbox_request.h"
#include "records/mailbox_response.h"
#include "records/message_body.h"
#include "records/signal_signing.h"
#include "storage/db.h"
#include "storage/statement.h"
#include "webrtc/dtls_fingerprint_signature.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ask;
using testing::ma;
using testing::test_peer;

using DepositAnswer = core::Result<MailboxDepositAck>;

// The profile runtime with an unlocked session of `own`.
class SessionProfile : public ProfileRuntimeView {
 public:
  explicit SessionProfile(const crypto::Ed25519KeyPair& own)
      : own_(own.clone()), storage_key_(crypto::random_bytes(32)) {}
  core::Result<bool> unlocked() const override { return true; }
  core::Result<bool> in_call() const override { return false; }
  core::Result<std::optional<storage::UnlockedSession>> session() const override {
    return std::optional<storage::UnlockedSession>(
        storage::UnlockedSession{"Me", "pid", core::base64_encode(own_.public_key()), "fp",
                                 own_.clone(), crypto::SecretBytes(storage_key_)});
  }

 private:
  crypto::Ed25519KeyPair own_;
  core::Bytes storage_key_;
};

core::Bytes cbor_of(const records::WebRtcMailboxResponse& response) {
  return response.to_cbor();
}
core::Bytes put_ack(bool accepted) {
  return cbor_of(records::WebRtcMailboxResponse{records::MailboxPutAck{accepted, std::nullopt}});
}

// A description with a sha-256 fingerprint line, enough for the fingerprint signature.
constexpr const char* kSdp =
    "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99\r\n";

class MailboxExchange : public testing::DispatchHarness {
 protected:
  MailboxExchange() {
    remote_ = libp2p::Swarm::create(io_, libp2p::Keypair::generate(),
                                    testing::quiet_swarm_config(clock_, pool_.get()));
    libp2p::RequestResponseConfig serving;
    serving.member = "mailbox_host";
    serving.protocols = {std::string(records::kMailboxProtocolId)};
    (void)remote_->request_response().add(serving);
    EXPECT_TRUE(remote_->listen_on(ma("/ip4/127.0.0.1/tcp/0")).has_value());
    EXPECT_TRUE(run_until([&] { return !remote_->listen_addresses().empty(); }));
    remote_addr_ = remote_->listen_addresses().at(0).with_peer_id(remote_->local_peer_id());
    host_ = remote_->local_peer_id();
    ctx_->profile = std::make_shared<SessionProfile>(own_);
  }

  // Makes the host a mailbox bootstrap node, with an HTTPS endpoint unless told otherwise (else
  // it is known by a plain TCP address only), connected when asked.
  void make_host(bool connected = true, bool https_endpoint = true) {
    state_->helpers.add_bootstrap_peer(host_);
    state_->helpers.note_mailbox_host(host_);
    (void)state_->peer_dial_addrs.insert_or_assign(host_, AddrSet(kMaxAddrsPerPeer));
    state_->peer_dial_addrs.find(host_)->insert(
        ma(https_endpoint ? "/ip4/192.0.2.7/tcp/443/wss" : "/ip4/192.0.2.7/tcp/4001"));
    if (connected)
      (void)connect_remote();
  }

  // Serves the host's inbound requests with `answer`; the decoded requests pile up in received_.
  void serve(const std::function<core::Bytes(const records::WebRtcMailboxRequest&)>& answer) {
    for (auto& event : take_remote_events()) {
      auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
      if (rr == nullptr)
        continue;
      auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&rr->message);
      if (request == nullptr)
        continue;
      codec::CborReader reader(request->request);
      auto decoded = records::WebRtcMailboxRequest::deserialize_cbor(reader);
      ASSERT_TRUE(decoded.has_value());
      received_.push_back(*decoded);
      EXPECT_TRUE(remote_->request_response().send_response(request->channel, answer(*decoded)));
    }
  }

  // Serves until `count` requests in all reached the host and the answers to the new ones were
  // handled here.
  bool exchange(std::size_t count,
                const std::function<core::Bytes(const records::WebRtcMailboxRequest&)>& answer) {
    const std::size_t expected = count - received_.size();
    std::size_t handled = 0;
    return run_until([&] {
      serve(answer);
      handled += handle_events();
      return received_.size() >= count && handled >= expected;
    });
  }

  DepositMailboxMessage deposit_command(core::ReplySender<DepositAnswer> reply,
                                        MailboxMode mode = MailboxMode::OfflineStoreAndForward) {
    records::DirectRequest request;
    request.protocol_version = "halvo-p2pmsg/1.3";
    request.message_id = "m-1";
    request.envelope_json = "{}";
    return DepositMailboxMessage{std::move(reply), "m-1", request, test_peer(9), 1, 0, mode};
  }

  // A remote account: its identity key and the peer it speaks from.
  struct Account {
    crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
    PeerId peer;
    [[nodiscard]] std::string key_text() const { return core::base64_encode(key.public_key()); }
  };
  void add_account_contact(const std::string& id, const Account& a) {
    exec(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('" +
        id + "', 'enc', '" + a.peer.to_string() + "', '" + a.key_text() +
        "', 'fp', '[]', 'verified', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  }
  // A message sealed by `from` for this profile, as the direct request its node sends.
  records::DirectRequest sealed_request(const Account& from, const std::string& text) {
    auto envelope = records::seal_text_message(
        crypto::random_bytes(32), from.key, "chat", from.key_text(), own_key(), text,
        "direct_message_envelope", std::nullopt, std::nullopt);
    EXPECT_TRUE(envelope.has_value());
    return records::build_direct_request(*envelope, "Alice", from.peer.to_string(), "fp", {},
                                         core::format_rfc3339(clock_.wall_now()), std::nullopt);
  }
  // The same as the mailbox payload its node deposits.
  std::pair<std::string, core::Bytes> stored_message(const Account& from, const std::string& text) {
    auto request = sealed_request(from, text);
    const std::string json = records::MailboxMessagePayload{request}.to_json();
    return {request.message_id, core::Bytes(json.begin(), json.end())};
  }
  static records::WebRtcMailboxItem item(const std::string& sender, std::string id,
                                         core::Bytes blob) {
    records::WebRtcMailboxItem out;
    out.sender_peer_id = sender;
    out.item_class = records::MailboxItemClass::Message;
    out.item_id = std::move(id);
    out.signal_blob = std::move(blob);
    return out;
  }
  static core::Bytes items_answer(std::vector<records::WebRtcMailboxItem> items) {
    return cbor_of(records::WebRtcMailboxResponse{records::MailboxSignals{std::move(items)}});
  }
  void drain() {
    run_task([this] { return drain_mailboxes(*ctx_, true, false); });
  }
  // Accepts every put; answers every get with an empty list.
  static core::Bytes accept_puts(const records::WebRtcMailboxRequest& request) {
    return std::holds_alternative<records::MailboxPut>(request.value) ? put_ack(true)
                                                                      : items_answer({});
  }
  std::vector<records::MailboxGet> gets() const {
    std::vector<records::MailboxGet> out;
    for (const auto& request : received_) {
      if (const auto* get = std::get_if<records::MailboxGet>(&request.value))
        out.push_back(*get);
    }
    return out;
  }
  std::vector<std::string> pending_acks() const {
    std::vector<std::string> out;
    state_->mailbox.pending_acks.for_each([&](const std::string& id) { out.push_back(id); });
    return out;
  }

  // WebRTC signals as a contact's node signs them.
  static records::WebRtcSignal offer_of(const Account& from, const core::Uuid& id,
                                        std::string sdp = kSdp) {
    auto sig = webrtc::sign_webrtc_dtls_fingerprint(id, sdp, from.key);
    EXPECT_TRUE(sig.has_value());
    return records::sign_webrtc_signal(
        from.key_text(), from.key,
        records::WebRtcSignalOffer{id, std::move(sdp), core::Bytes(sig->begin(), sig->end()), 1});
  }
  static records::WebRtcSignal close_of(const Account& from, const core::Uuid& id) {
    return records::sign_webrtc_signal(from.key_text(), from.key,
                                       records::WebRtcSignalClose{id, {}});
  }
  static records::WebRtcMailboxItem signal_item(const std::string& sender, std::string id,
                                                const records::WebRtcSignal& signal) {
    const std::string json = signal.to_json();
    auto out = item(sender, std::move(id), core::Bytes(json.begin(), json.end()));
    out.item_class = records::MailboxItemClass::Signal;
    return out;
  }
  void take_items(std::vector<records::WebRtcMailboxItem> items) {
    run_task([this, items = std::move(items)]() mutable {
      return handle_drained_mailbox_items(*ctx_, host_, std::move(items));
    });
  }
  void session_event(const core::Uuid& id, const PeerId& peer, auto what) {
    run_task([this, event = WebRtcSessionEvent{id, peer, std::move(what)}]() mutable {
      return handle_session_event(*ctx_, std::move(event));
    });
  }
  // An outbound session to `peer` whose offer is being gathered, with an open attempt counted.
  void add_gathering_session(const core::Uuid& id, const PeerId& peer) {
    DataSession session;
    session.shared = std::make_shared<DataSessionShared>(id, peer);
    session.created_at = clock_.monotonic_now();
    session.role = SessionRole::Offerer;
    auto& route = webrtc_route(*ctx_);
    route.sessions[id] = std::move(session);
    route.open_attempts[peer] = 1;
  }
  // Handles this node's events until no own signal request is in flight and the host holds
  // `puts` signal deposits.
  bool settle_signal_requests(std::size_t puts) {
    const bool settled = run_until([&] {
      serve([](const auto&) { return put_ack(true); });
      handle_events();
      return webrtc_route(*ctx_).signal_requests.empty() && signal_puts().size() >= puts;
    });
    pump();
    serve([](const auto&) { return put_ack(true); });
    return settled;
  }
  std::vector<records::MailboxPut> signal_puts() const {
    std::vector<records::MailboxPut> out;
    for (const auto& request : received_) {
      const auto* put = std::get_if<records::MailboxPut>(&request.value);
      if (put && put->item_class == records::MailboxItemClass::Signal)
        out.push_back(*put);
    }
    return out;
  }

  // A second mailbox host on loopback, a connected bootstrap node beside host_; null when it
  // could not be set up (the test has failed then).
  std::shared_ptr<libp2p::Swarm> add_second_host() {
    auto second = libp2p::Swarm::create(io_, libp2p::Keypair::generate(),
                                        testing::quiet_swarm_config(clock_, pool_.get()));
    libp2p::RequestResponseConfig serving;
    serving.member = "mailbox_host";
    serving.protocols = {std::string(records::kMailboxProtocolId)};
    (void)second->request_response().add(serving);
    if (!second->listen_on(ma("/ip4/127.0.0.1/tcp/0")).has_value() ||
        !run_until([&] { return !second->listen_addresses().empty(); })) {
      ADD_FAILURE() << "the second host does not listen";
      return nullptr;
    }
    const PeerId other = second->local_peer_id();
    state_->helpers.add_bootstrap_peer(other);
    state_->helpers.note_mailbox_host(other);
    if (!swarm_
             ->dial(libp2p::DialOpts::to_peer(
                 other, {second->listen_addresses().at(0).with_peer_id(other)},
                 libp2p::PeerCondition::Always))
             .has_value() ||
        !run_until([&] { return swarm_->is_connected(other); })) {
      ADD_FAILURE() << "the node does not reach the second host";
      return nullptr;
    }
    return second;
  }
  // Counts into `puts` the requests that reached host_ and `second` since the last call, by
  // host; the count in all.
  std::size_t count_requests(libp2p::Swarm& second, std::map<std::string, std::size_t>& puts) {
    auto count = [&](libp2p::Swarm& host, std::vector<libp2p::SwarmEvent> events) {
      for (auto& event : events) {
        auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
        if (rr && std::holds_alternative<libp2p::RequestResponseEvent::Request>(rr->message))
          ++puts[host.local_peer_id().to_string()];
      }
    };
    count(*remote_, take_remote_events());
    std::vector<libp2p::SwarmEvent> events;
    while (auto event = second.poll_event())
      events.push_back(std::move(*event));
    count(second, std::move(events));
    std::size_t all = 0;
    for (const auto& [host, n] : puts)
      all += n;
    return all;
  }

  [[nodiscard]] std::string own_key() const { return core::base64_encode(own_.public_key()); }
  std::string scalar(const std::string& sql) {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db.has_value());
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    EXPECT_TRUE(*st->step());
    return st->column_text(0).value_or("");
  }

  crypto::Ed25519KeyPair own_ = crypto::Ed25519KeyPair::generate();
  PeerId host_ = test_peer(60);
  std::vector<records::WebRtcMailboxRequest> received_;
};

// The host's answer to a put decides the depositor's answer: an accepted put_ack gives the item's
// lifetime and the path "transit"; a refusal, a garbage answer or an item list drop the reply.
TEST_F(MailboxExchange, HostAnswerToAPutSettlesTheDepositor) {
  struct Row {
    const char* name;
    core::Bytes answer;
    std::optional<std::int64_t> host_ttl;
    std::optional<MailboxDepositAck> expected;  // none: the reply is dropped
  };
  core::Bytes garbage;
  codec::CborWriter(garbage).write_text("not a mailbox answer");
  const std::vector<Row> rows = {
      {"accepted, host without a lifetime", put_ack(true), std::nullopt,
       MailboxDepositAck{900, kTransitDeliveryPathIndex}},
      {"accepted, host lifetime below the floor", put_ack(true), 30,
       MailboxDepositAck{60, kTransitDeliveryPathIndex}},
      {"accepted, host lifetime above the cap", put_ack(true), 400000,
       MailboxDepositAck{259200, kTransitDeliveryPathIndex}},
      {"refused", put_ack(false), std::nullopt, std::nullopt},
      {"garbage", garbage, std::nullopt, std::nullopt},
      {"items instead of a put_ack",
       cbor_of(records::WebRtcMailboxResponse{records::MailboxSignals{}}), std::nullopt,
       std::nullopt},
  };
  make_host();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    received_.clear();
    state_->mailbox.ttl_by_host.clear();
    if (row.host_ttl)
      (void)state_->mailbox.ttl_by_host.insert_or_assign(host_, *row.host_ttl);
    auto asked = ask<DepositAnswer>();
    dispatch(deposit_command(std::move(asked.sender)));
    ASSERT_TRUE(exchange(1, [&](const auto&) { return row.answer; }));
    const auto* put = std::get_if<records::MailboxPut>(&received_.at(0).value);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->item_class, records::MailboxItemClass::Message);
    EXPECT_EQ(put->recipient_peer_id, test_peer(9).to_string());
    EXPECT_EQ(put->sender_peer_id, swarm_->local_peer_id().to_string());
    EXPECT_EQ(put->message_id, "m-1");
    const auto created = core::parse_rfc3339(put->created_at);
    const auto expires = core::parse_rfc3339(put->expires_at);
    ASSERT_TRUE(created && expires);
    const auto blob = std::string(put->signal_blob.begin(), put->signal_blob.end());
    auto payload = records::MailboxMessagePayload::deserialize_content(blob);
    ASSERT_TRUE(payload.has_value());
    EXPECT_TRUE(std::holds_alternative<records::DirectRequest>(payload->value));
    auto answer = asked.answer();
    if (row.expected) {
      ASSERT_TRUE(answer.has_value());
      ASSERT_TRUE(answer->has_value()) << answer->error().message();
      EXPECT_EQ(**answer, *row.expected);
      EXPECT_EQ(*expires - *created, std::chrono::seconds(row.expected->wait_seconds));
    } else {
      EXPECT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), core::ReplyError::SenderDropped);
    }
    EXPECT_TRUE(state_->mailbox.pending_puts.empty());
  }
}

// Of several mailbox hosts the put goes to one the node is connected to, whatever the rotation
// would pick among all of them.
TEST_F(MailboxExchange, DepositGoesToAConnectedHost) {
  for (int n : {61, 62, 63}) {
    const PeerId other = test_peer(n);
    state_->helpers.add_bootstrap_peer(other);
    state_->helpers.note_mailbox_host(other);
    (void)state_->peer_dial_addrs.insert_or_assign(other, AddrSet(kMaxAddrsPerPeer));
    state_->peer_dial_addrs.find(other)->insert(ma("/ip4/192.0.2.8/tcp/443/wss"));
  }
  make_host();
  for (std::uint32_t attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    auto asked = ask<DepositAnswer>();
    auto command = deposit_command(std::move(asked.sender));
    command.attempt = attempt;
    dispatch(std::move(command));
    ASSERT_TRUE(exchange(attempt + 1, [](const auto&) { return put_ack(true); }));
    auto answer = asked.answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->has_value());
  }
}

// A host that never answers holds nothing up: a later deposit is answered meanwhile, and the
// silent one fails at the protocol's time limit, dropping its depositor's reply.
TEST_F(MailboxExchange, SilentHostTimesOutWithoutHoldingOtherDeposits) {
  make_host();
  auto silent = ask<DepositAnswer>();
  dispatch(deposit_command(std::move(silent.sender)));
  std::vector<libp2p::SwarmEvent> held;  // the unanswered request, kept as it came
  ASSERT_TRUE(run_until([&] {
    for (auto& event : take_remote_events()) {
      const auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
      if (rr && std::holds_alternative<libp2p::RequestResponseEvent::Request>(rr->message))
        held.push_back(std::move(event));
    }
    return !held.empty();
  }));
  auto answered = ask<DepositAnswer>();
  dispatch(deposit_command(std::move(answered.sender)));
  ASSERT_TRUE(exchange(1, [](const auto&) { return put_ack(true); }));
  auto taken = answered.answer();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->has_value());
  EXPECT_EQ(silent.answer().error(), core::ReplyError::TimedOut);  // still waiting

  clock_.advance(31s);
  ASSERT_TRUE(run_until([&] {
    (void)handle_events();
    return silent.answer().error() != core::ReplyError::TimedOut;
  }));
  EXPECT_EQ(silent.answer().error(), core::ReplyError::SenderDropped);
  EXPECT_TRUE(state_->mailbox.pending_puts.empty());
}

// No mailbox host with an endpoint answers PeerNotReachable at once and the route query says no;
// a host that is not connected and whose address names no HTTPS host gets nothing, and the
// depositor's reply is dropped.
TEST_F(MailboxExchange, DepositWithoutAUsableHost) {
  {
    auto asked = ask<DepositAnswer>();
    dispatch(deposit_command(std::move(asked.sender)));
    auto answer = asked.answer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().kind(), core::AppErrorKind::PeerNotReachable);
    auto route = ask<bool>();
    dispatch(QueryHttpsMailboxRoute{std::move(route.sender)});
    EXPECT_EQ(route.answer().value_or(true), false);
  }
  {
    // A mailbox peer that is not a bootstrap node is no host.
    state_->helpers.note_mailbox_host(host_);
    auto route = ask<bool>();
    dispatch(QueryHttpsMailboxRoute{std::move(route.sender)});
    EXPECT_EQ(route.answer().value_or(true), false);
  }
  make_host(/*connected=*/false);
  auto route = ask<bool>();
  dispatch(QueryHttpsMailboxRoute{std::move(route.sender)});
  EXPECT_EQ(route.answer().value_or(false), true);
  auto asked = ask<DepositAnswer>();
  dispatch(deposit_command(std::move(asked.sender)));
  // The put goes to the HTTPS mailbox workers, which find no endpoint and drop the reply.
  auto answer = asked.slot.wait_for(std::chrono::seconds(30));
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), core::ReplyError::SenderDropped);
}

// With offline delivery switched off only the store-and-forward mode is refused.
TEST_F(MailboxExchange, OfflineDeliverySwitchRefusesOnlyStoredDeposits) {
  {
    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->set_app_meta("offline_delivery_enabled", "off").has_value());
  }
  make_host();
  auto refused = ask<DepositAnswer>();
  dispatch(deposit_command(std::move(refused.sender)));
  auto answer = refused.answer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().message(), "offline delivery disabled");
  auto transit = ask<DepositAnswer>();
  dispatch(deposit_command(std::move(transit.sender), MailboxMode::HttpsTransit));
  ASSERT_TRUE(exchange(1, [](const auto&) { return put_ack(true); }));
  auto taken = transit.answer();
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->wait_seconds, 180);
}

// A drain hands back stored messages: one whose sender peer the store binds to the signing key
// is stored and answered with a signed receipt deposited for that peer; one the host labels with
// another peer is refused (and acknowledged, as it can never pass); an unreadable sender is left
// for later. The next drain acknowledges what was processed.
TEST_F(MailboxExchange, DrainStoresBoundMessagesAndAnswersWithASignedReceipt) {
  Account alice{crypto::Ed25519KeyPair::generate(), test_peer(1)};
  add_account_contact("c-alice", alice);
  make_host();
  const auto [bound_id, bound_blob] = stored_message(alice, "hello from the mailbox");
  const auto [relabelled_id, relabelled_blob] = stored_message(alice, "claimed by another peer");
  drain();
  ASSERT_TRUE(exchange(1, [&](const auto&) {
    return items_answer({item(alice.peer.to_string(), "i-1", bound_blob),
                         item(test_peer(2).to_string(), "i-2", relabelled_blob),
                         item("not a peer id", "i-3", bound_blob)});
  }));
  const auto* get = std::get_if<records::MailboxGet>(&received_.at(0).value);
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->item_class, records::MailboxItemClass::Message);
  EXPECT_EQ(get->requester_peer_id, swarm_->local_peer_id().to_string());
  EXPECT_TRUE(get->ack_item_ids.empty());

  EXPECT_EQ(
      scalar("SELECT CAST(COUNT(*) AS TEXT) FROM messages WHERE message_id = '" + bound_id + "'"),
      "1");
  EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM messages WHERE message_id = '" +
                   relabelled_id + "'"),
            "0");
  // The receipt went back to the host for alice's peer, signed by this profile's key, and the
  // processed items were acknowledged by a second get at once.
  ASSERT_TRUE(exchange(3, accept_puts));
  const records::MailboxPut* put = nullptr;
  for (const auto& request : received_) {
    if (const auto* p = std::get_if<records::MailboxPut>(&request.value))
      put = p;
  }
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(put->recipient_peer_id, alice.peer.to_string());
  EXPECT_EQ(put->message_id, bound_id);
  auto payload = records::MailboxMessagePayload::deserialize_content(
      std::string(put->signal_blob.begin(), put->signal_blob.end()));
  ASSERT_TRUE(payload.has_value());
  const auto* receipt = std::get_if<records::MailboxDeliveryReceipt>(&payload->value);
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->status, "received");
  EXPECT_EQ(receipt->recipient_peer_id, swarm_->local_peer_id().to_string());
  EXPECT_EQ(receipt->recipient_public_key, own_key());
  EXPECT_TRUE(records::verify_mailbox_delivery_receipt_signature(*receipt).has_value());

  ASSERT_EQ(gets().size(), 2U);
  EXPECT_EQ(gets().at(1).ack_item_ids, (std::vector<std::string>{"i-1", "i-2"}));
  EXPECT_TRUE(pending_acks().empty());
}

// A direct message that a realtime bridge hands over (delivered live, or pulled by a drain, where
// the answer has no way back) is stored, and its signed receipt is deposited for the sender at a
// mailbox host, so that the sender's row turns delivered when its node drains the receipt.
TEST_F(MailboxExchange, ABridgedMessageDepositsItsSignedReceiptForTheSender) {
  const libp2p::Keypair alice_node = libp2p::Keypair::generate();
  const Account alice{crypto::Ed25519KeyPair::generate(), alice_node.peer_id()};
  add_account_contact("c-alice", alice);
  make_host();
  const PeerId bridge = test_peer(7);
  state_->bridge.registrations[bridge] = BridgeRegistration{"reg", clock_.wall_now() + 80s, true};

  const records::DirectRequest request = sealed_request(alice, "hello through the bridge");
  records::BridgeEnvelopeParams params;
  params.payload_kind = records::BridgePayloadKind::DirectRequest;
  request.serialize_cbor(params.payload);
  params.recipient_peer_id = swarm_->local_peer_id().to_string();
  const auto frame =
      records::build_bridge_envelope(alice_node.ed25519(), params, clock_.wall_now()).value();
  std::optional<records::RealtimeBridgeResponse> answer;
  run_task([&]() -> Task<void> {
    auto delivering = deliver_bridge_message(*ctx_, bridge, frame);
    answer = co_await std::move(delivering);
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<records::BridgeApplication>(answer->value));
  EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM messages WHERE message_id = '" +
                   request.message_id + "'"),
            "1");

  ASSERT_TRUE(exchange(1, accept_puts));
  const auto* put = std::get_if<records::MailboxPut>(&received_.at(0).value);
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(put->recipient_peer_id, alice.peer.to_string());
  EXPECT_EQ(put->message_id, request.message_id);
  auto payload = records::MailboxMessagePayload::deserialize_content(
      std::string(put->signal_blob.begin(), put->signal_blob.end()));
  ASSERT_TRUE(payload.has_value());
  const auto* receipt = std::get_if<records::MailboxDeliveryReceipt>(&payload->value);
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->message_id, request.message_id);
  EXPECT_EQ(receipt->status, "received");
  EXPECT_EQ(receipt->recipient_peer_id, swarm_->local_peer_id().to_string());
  EXPECT_TRUE(records::verify_mailbox_delivery_receipt_signature(*receipt).has_value());
}

// A host hands a long mailbox out a page at a time and deletes what a get acknowledges: one
// drain walks the whole mailbox, each get acknowledging the page before it, and stops at the
// first answer with nothing new, also when the host ignores the acknowledgements.
TEST_F(MailboxExchange, OneDrainWalksAPagedMailbox) {
  Account alice{crypto::Ed25519KeyPair::generate(), test_peer(1)};
  add_account_contact("c-alice", alice);
  make_host();
  struct Row {
    const char* name;
    bool host_deletes_acknowledged;
    std::size_t stored;  // messages in the store afterwards
    std::size_t gets;
    std::size_t requests;  // the gets and a receipt put for every message taken
  };
  constexpr std::size_t kMessages = 7;
  constexpr std::size_t kPage = 3;
  const std::vector<Row> rows = {
      {"honest host", true, kMessages, 4, 4 + kMessages},  // pages of 3, 3, 1, then none
      // The page comes back again; its messages are stored once but answered again.
      {"host ignoring acknowledgements", false, kPage, 2, 2 + 2 * kPage},
  };
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    received_.clear();
    state_->mailbox.pending_acks.clear();
    std::vector<records::WebRtcMailboxItem> held;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kMessages; ++i) {
      auto [id, blob] = stored_message(alice, "page item " + std::to_string(i));
      ids.push_back(id);
      held.push_back(item(alice.peer.to_string(),
                          "i-" + std::to_string(round) + "-" + std::to_string(i), blob));
    }
    ++round;
    auto host = [&](const records::WebRtcMailboxRequest& request) {
      const auto* get = std::get_if<records::MailboxGet>(&request.value);
      if (get == nullptr)
        return put_ack(true);
      if (row.host_deletes_acknowledged) {
        std::erase_if(held, [&](const auto& it) {
          return std::find(get->ack_item_ids.begin(), get->ack_item_ids.end(), *it.item_id) !=
                 get->ack_item_ids.end();
        });
      }
      return items_answer(std::vector<records::WebRtcMailboxItem>(
          held.begin(), held.begin() + static_cast<std::ptrdiff_t>(std::min(kPage, held.size()))));
    };
    auto stored = [&] {
      std::size_t n = 0;
      for (const auto& id : ids) {
        n += scalar("SELECT CAST(COUNT(*) AS TEXT) FROM messages WHERE message_id = '" + id +
                    "'") == "1";
      }
      return n;
    };
    drain();
    ASSERT_TRUE(exchange(row.requests, host));
    pump();
    serve(host);
    handle_events();
    EXPECT_EQ(stored(), row.stored);
    const auto asked = gets();
    ASSERT_EQ(asked.size(), row.gets);
    EXPECT_TRUE(asked.at(0).ack_item_ids.empty());
    for (std::size_t g = 1; g < asked.size(); ++g) {
      // Each follow-up acknowledges exactly the page the previous answer held.
      std::vector<std::string> page;
      for (std::size_t i = (g - 1) * kPage; i < std::min(g * kPage, kMessages); ++i)
        page.push_back("i-" + std::to_string(round - 1) + "-" + std::to_string(i));
      if (!row.host_deletes_acknowledged)
        page.resize(kPage);
      EXPECT_EQ(asked.at(g).ack_item_ids, page) << "get " << g;
    }
    state_->mailbox.drains_in_flight.clear();
  }
}

// A drained receipt turns the outbox row delivered only when every check passes; each refusal
// leaves the row as it was. Every receipt is acknowledged.
TEST_F(MailboxExchange, DrainedReceiptsTurnOnlyTheirOwnRowDelivered) {
  Account bob{crypto::Ed25519KeyPair::generate(), test_peer(2)};
  Account mallory{crypto::Ed25519KeyPair::generate(), test_peer(3)};
  make_host();
  struct Row {
    const char* name;
    std::function<void(records::MailboxDeliveryReceipt&)> edit;  // after signing
    std::string status = "received";
    const Account* signer = nullptr;  // bob when null
    std::string sender;               // the host's hint; bob's peer when empty
    std::chrono::seconds age{0};
    std::optional<std::string> reason;
    bool delivered = false;
  };
  const std::vector<Row> rows = {
      {"valid", {}, "received", nullptr, "", 0s, std::nullopt, true},
      {"status rejected", {}, "rejected", nullptr, "", 0s, std::nullopt},
      {"hint names another peer",
       {},
       "received",
       nullptr,
       mallory.peer.to_string(),
       0s,
       std::nullopt},
      {"received eight days ago", {}, "received", nullptr, "", 8 * 86400s, std::nullopt},
      {"signed by a key the row was not sent to", {}, "received", &mallory, "", 0s, std::nullopt},
      {"signature over other members",
       [this](auto& r) { r.received_at = core::format_rfc3339(clock_.wall_now() - 1s); },
       "received", nullptr, "", 0s, std::nullopt},
      {"signature made with another key",
       [&](auto& r) {
         auto other = records::build_mailbox_delivery_receipt(
             records::DirectResponse::received(r.message_id), r.recipient_peer_id,
             mallory.key_text(), mallory.key, r.received_at);
         r.recipient_signature = other->recipient_signature;
       },
       "received", nullptr, "", 0s, std::nullopt},
      {"zero byte inside the reason", {}, "received", nullptr, "", 0s, std::string("ok\0", 3)},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "m-r" + std::to_string(++n);
    exec(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, recipient_public_key, "
        "direction, encrypted_body, status, protocol_version, envelope_version, "
        "crypto_suite_version, created_at) VALUES ('" +
        id + "', '" + id + "', 'chat', '" + own_key() + "', '" + bob.key_text() +
        "', 'outbound', 'x', 'pending', 'p', 2, 'c', 't')");
    exec(
        "INSERT INTO outbox(id, message_id, chat_id, recipient_public_key, envelope_json, "
        "status, retry_count, created_at, updated_at) VALUES ('row-" +
        id + "', '" + id + "', 'chat', '" + bob.key_text() +
        "', '{}', 'mailbox_wait', 0, 't', 't')");
    const Account& signer = row.signer ? *row.signer : bob;
    records::DirectResponse response = records::DirectResponse::received(id);
    response.status = row.status;
    records::MailboxDeliveryReceipt receipt;
    receipt.protocol_version = std::string(records::kMailboxProtocolVersion);
    receipt.message_id = id;
    receipt.status = row.status;
    receipt.reason = row.reason;
    receipt.recipient_peer_id = bob.peer.to_string();
    receipt.recipient_public_key = signer.key_text();
    receipt.received_at = core::format_rfc3339(clock_.wall_now() - row.age);
    receipt.supports_transfer_control = true;
    if (!row.reason) {
      auto signed_receipt = records::build_mailbox_delivery_receipt(
          response, receipt.recipient_peer_id, signer.key_text(), signer.key, receipt.received_at);
      ASSERT_TRUE(signed_receipt.has_value());
      receipt = *signed_receipt;
    }
    if (row.edit)
      row.edit(receipt);
    const std::string json = records::MailboxMessagePayload{receipt}.to_json();
    const std::string sender = row.sender.empty() ? bob.peer.to_string() : row.sender;
    drain();
    const std::size_t before = received_.size();
    // The first get finds the receipt; the second acknowledges it and finds nothing more.
    ASSERT_TRUE(exchange(before + 2, [&](const records::WebRtcMailboxRequest&) {
      if (received_.size() > before + 1)
        return items_answer({});
      return items_answer({item(sender, "r-" + id, core::Bytes(json.begin(), json.end()))});
    }));
    EXPECT_EQ(scalar("SELECT status FROM outbox WHERE id = 'row-" + id + "'"),
              row.delivered ? "delivered" : "mailbox_wait");
    const auto* ack = std::get_if<records::MailboxGet>(&received_.at(before + 1).value);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->ack_item_ids, (std::vector<std::string>{"r-" + id}));
  }
}

}  // namespace
}  // namespace halvo::p2p

namespace halvo::p2p {
namespace {

// An own offer goes to the mailbox only when its peer is not connected and a connected mailbox
// host is known; a request that then fails to reach the peer leaves the session waiting for the
// drained answer, while without a deposit the session ends with its failed request.
TEST_F(MailboxExchange, OwnOfferForAnUnconnectedPeerWaitsInTheSignalMailbox) {
  struct Row {
    const char* name;
    PeerId target;
    bool host_is_bootstrap;
    bool deposited;
  };
  make_host();
  const std::vector<Row> rows{
      {"peer not connected", test_peer(1), true, true},
      {"peer connected (the host itself)", host_, true, false},
      {"peer not connected, no mailbox host", test_peer(1), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    received_.clear();
    if (!row.host_is_bootstrap)
      state_->helpers.remove_bootstrap_peer(host_);
    const core::Uuid id = core::Uuid::random_v4();
    add_gathering_session(id, row.target);
    session_event(id, row.target, WebRtcSessionEvent::OfferGathered{std::string(kSdp)});
    ASSERT_TRUE(settle_signal_requests(row.deposited ? 1 : 0));
    const auto puts = signal_puts();
    ASSERT_EQ(puts.size(), row.deposited ? 1U : 0U);
    EXPECT_EQ(webrtc_route(*ctx_).session(id) != nullptr, row.deposited);
    if (!row.deposited)
      continue;
    const auto& put = puts.front();
    EXPECT_EQ(put.recipient_peer_id, row.target.to_string());
    EXPECT_EQ(put.sender_peer_id, swarm_->local_peer_id().to_string());
    EXPECT_FALSE(put.message_id.has_value());
    const auto created = core::parse_rfc3339(put.created_at);
    const auto expires = core::parse_rfc3339(put.expires_at);
    ASSERT_TRUE(created && expires);
    EXPECT_EQ(*expires - *created, 180s);
    auto signal = records::WebRtcSignal::from_json(
        std::string(put.signal_blob.begin(), put.signal_blob.end()));
    ASSERT_TRUE(signal.has_value());
    EXPECT_TRUE(records::verify_webrtc_signal(*signal).has_value());
    EXPECT_EQ(signal->sender_public_key, own_key());
    const auto* offer = std::get_if<records::WebRtcSignalOffer>(&signal->body);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->session_id, id);
    close_webrtc_session(*ctx_, id);
  }
}

// Without a connected mailbox host the own offer goes to a host's HTTPS mailbox as a job of the
// mailbox workers; the host's answer settles the cached signal: an accepted put takes it out of
// the cache (the peer will drain it), a refused one leaves it for its re-deposit.
TEST_F(MailboxExchange, OwnOfferGoesOverHttpsWithoutAConnectedHost) {
  make_host(/*connected=*/false);
  struct Row {
    const char* name;
    bool accepted;
  };
  const std::vector<Row> rows{{"host takes the put", true}, {"host refuses the put", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex guard;
    std::vector<MailboxHttpsJob> jobs;  // the request and helper of each job sent
    ctx_->mailbox_https_workers = MailboxHttpsWorkers::start_with(
        [&, accepted = row.accepted](
            const MailboxHttpsJob& job) -> core::Result<records::WebRtcMailboxResponse> {
          std::lock_guard lock(guard);
          jobs.push_back(
              MailboxHttpsJob{job.addresses, job.helper, job.identity.clone(), job.request, {}});
          return records::WebRtcMailboxResponse{records::MailboxPutAck{accepted, std::nullopt}};
        });
    const core::Uuid id = core::Uuid::random_v4();
    add_gathering_session(id, test_peer(1));
    session_event(id, test_peer(1), WebRtcSessionEvent::OfferGathered{std::string(kSdp)});
    ASSERT_TRUE(webrtc_route(*ctx_).pending_signals.contains(id));
    auto command = receiver_->recv_for(30s);
    ASSERT_TRUE(command.has_value());
    auto* done = std::get_if<MailboxHttpsJobDone>(&*command);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->signal_session, id);
    dispatch(std::move(*command));
    EXPECT_EQ(webrtc_route(*ctx_).pending_signals.contains(id), !row.accepted);

    std::lock_guard lock(guard);
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0].helper, host_);
    const auto* put = std::get_if<records::MailboxPut>(&jobs[0].request.value);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->item_class, records::MailboxItemClass::Signal);
    EXPECT_EQ(put->recipient_peer_id, test_peer(1).to_string());
    auto signal = records::WebRtcSignal::from_json(
        std::string(put->signal_blob.begin(), put->signal_blob.end()));
    ASSERT_TRUE(signal.has_value());
    const auto* offer = std::get_if<records::WebRtcSignalOffer>(&signal->body);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->session_id, id);
    EXPECT_TRUE(signal_puts().empty());  // nothing went over the mailbox protocol
    close_webrtc_session(*ctx_, id);
  }
}

// Drained signals pass the checks of live ones: a verified contact's own peer, matched by sender
// and session, repeats changing nothing and an old offer refused. Every judged item is
// acknowledged; an unreadable one comes back at a later drain.
TEST_F(MailboxExchange, DrainedSignalsPassTheLiveAdmission) {
  exec(
      "INSERT INTO app_meta (key, value, updated_at) VALUES ('webrtc_stun_server', "
      "'stun:127.0.0.1:9', '2026-03-01T10:00:00+00:00')");
  Account alice{crypto::Ed25519KeyPair::generate(), test_peer(1)};
  Account carol{crypto::Ed25519KeyPair::generate(), test_peer(3)};
  Account stranger{crypto::Ed25519KeyPair::generate(), test_peer(7)};
  add_account_contact("c-alice", alice);
  add_account_contact("c-carol", carol);
  auto& route = webrtc_route(*ctx_);
  const core::Uuid carols = core::Uuid::random_v4();
  add_gathering_session(carols, carol.peer);

  struct Row {
    const char* name;
    std::string sender;
    records::WebRtcSignal signal;
    bool acknowledged;
    std::size_t sessions;  // afterwards
  };
  const core::Uuid first = core::Uuid::random_v4();
  const core::Uuid closed = core::Uuid::random_v4();
  const auto alices_offer = offer_of(alice, first);
  const std::vector<Row> rows{
      {"offer of a verified contact's peer", alice.peer.to_string(), alices_offer, true, 2},
      {"the same offer drained again", alice.peer.to_string(), alices_offer, true, 2},
      {"verified key from another peer", carol.peer.to_string(),
       offer_of(alice, core::Uuid::random_v4()), true, 2},
      {"key of no contact", stranger.peer.to_string(), offer_of(stranger, core::Uuid::random_v4()),
       true, 2},
      {"close of another peer's session", alice.peer.to_string(), close_of(alice, carols), true, 2},
      {"offer reusing another peer's session id", alice.peer.to_string(), offer_of(alice, carols),
       true, 2},
      {"offer to be closed", alice.peer.to_string(), offer_of(alice, closed), true, 3},
      {"its close", alice.peer.to_string(), close_of(alice, closed), true, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    state_->mailbox.pending_acks.clear();
    take_items({signal_item(row.sender, "s-1", row.signal)});
    EXPECT_EQ(pending_acks().size(), row.acknowledged ? 1U : 0U);
    EXPECT_EQ(route.session_count(), row.sessions);
  }
  ASSERT_NE(route.session(first), nullptr);
  EXPECT_TRUE(route.session(first)->answer_by_submission);
  ASSERT_NE(route.session(carols), nullptr);

  // 90 s after the pair's first signal, a new offer for it is stale even with its session gone.
  clock_.advance(91s);
  state_->mailbox.pending_acks.clear();
  take_items({signal_item(alice.peer.to_string(), "s-2",
                          offer_of(alice, closed, std::string(kSdp) + "a=late\r\n"))});
  EXPECT_EQ(route.session(closed), nullptr);
  EXPECT_EQ(pending_acks(), (std::vector<std::string>{"s-2"}));

  // Unreadable items stay at the host.
  state_->mailbox.pending_acks.clear();
  auto garbage = signal_item(alice.peer.to_string(), "s-3", alices_offer);
  garbage.signal_blob = core::Bytes{'{', 'x'};
  take_items({garbage, signal_item("not a peer id", "s-4", alices_offer)});
  EXPECT_TRUE(pending_acks().empty());
}

// A drained offer's answer cannot ride on a response: it is submitted to the offerer as a signal
// of its own, here deposited back because the offerer is not connected, and the session waits
// for the channel although the direct request to the offerer fails.
TEST_F(MailboxExchange, DrainedOfferIsAnsweredThroughTheSignalMailbox) {
  exec(
      "INSERT INTO app_meta (key, value, updated_at) VALUES ('webrtc_stun_server', "
      "'stun:127.0.0.1:9', '2026-03-01T10:00:00+00:00')");
  Account alice{crypto::Ed25519KeyPair::generate(), test_peer(1)};
  add_account_contact("c-alice", alice);
  make_host();
  const core::Uuid id = core::Uuid::random_v4();
  take_items({signal_item(alice.peer.to_string(), "s-1", offer_of(alice, id))});
  ASSERT_NE(webrtc_route(*ctx_).session(id), nullptr);

  session_event(id, alice.peer, WebRtcSessionEvent::AnswerGathered{std::string(kSdp)});
  ASSERT_TRUE(settle_signal_requests(1));
  const auto puts = signal_puts();
  ASSERT_EQ(puts.size(), 1U);
  EXPECT_EQ(puts.front().recipient_peer_id, alice.peer.to_string());
  auto signal = records::WebRtcSignal::from_json(
      std::string(puts.front().signal_blob.begin(), puts.front().signal_blob.end()));
  ASSERT_TRUE(signal.has_value());
  EXPECT_TRUE(records::verify_webrtc_signal(*signal).has_value());
  const auto* answer = std::get_if<records::WebRtcSignalAnswer>(&signal->body);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->session_id, id);
  EXPECT_TRUE(webrtc::verify_webrtc_dtls_fingerprint(id, answer->sdp, answer->dtls_fingerprint_sig,
                                                     own_key()));
  auto* session = webrtc_route(*ctx_).session(id);
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->answer_by_submission);
  ASSERT_TRUE(session->cached_answer.has_value());
  close_webrtc_session(*ctx_, id);
}

// The signal class is drained after the message class, and only when a call, WebRTC work in
// progress or the 5-second pacing calls for it; both gets carry the same acknowledgements.
TEST_F(MailboxExchange, SignalDrainFollowsItsGate) {
  make_host();
  struct Row {
    const char* name;
    bool messages;
    bool urgent;
    bool opening_session;
    std::chrono::seconds since_last;
    std::vector<records::MailboxItemClass> classes;
  };
  using C = records::MailboxItemClass;
  const std::vector<Row> rows{
      {"maintenance drain, nothing in progress", true, false, false, 60s, {C::Message}},
      {"maintenance drain during a call", true, true, false, 60s, {C::Message, C::Signal}},
      {"maintenance drain, a session opening", true, false, true, 60s, {C::Message, C::Signal}},
      {"mailbox tick, last signal drain 5 s ago", false, false, false, 5s, {C::Signal}},
      {"mailbox tick, last signal drain 4 s ago", false, false, false, 4s, {}},
      {"mailbox tick, 4 s ago, a session opening", false, false, true, 4s, {C::Signal}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    received_.clear();
    state_->mailbox.drains_in_flight.clear();
    state_->mailbox.last_signal_drain = clock_.monotonic_now() - row.since_last;
    state_->mailbox.pending_acks.clear();
    state_->mailbox.pending_acks.insert("i-1");
    const core::Uuid id = core::Uuid::random_v4();
    if (row.opening_session)
      add_gathering_session(id, test_peer(1));
    run_task([&] { return drain_mailboxes(*ctx_, row.messages, row.urgent); });
    if (!row.classes.empty()) {
      ASSERT_TRUE(exchange(row.classes.size(), [](const auto&) { return items_answer({}); }));
    }
    pump();
    serve([](const auto&) { return items_answer({}); });
    // The two gets travel on streams of their own, so the host may see them in either order.
    std::vector<std::optional<records::MailboxItemClass>> classes;
    for (const auto& request : received_) {
      const auto* get = std::get_if<records::MailboxGet>(&request.value);
      ASSERT_NE(get, nullptr);
      classes.push_back(get->item_class);
      EXPECT_EQ(get->ack_item_ids, (std::vector<std::string>{"i-1"}));
    }
    std::vector<std::optional<records::MailboxItemClass>> expected(row.classes.begin(),
                                                                   row.classes.end());
    std::sort(classes.begin(), classes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(classes, expected);
    EXPECT_EQ(pending_acks().empty(), !row.classes.empty());
    if (row.opening_session)
      webrtc_route(*ctx_).sessions.erase(id);
  }
}

// A call signal whose only route is the callee's live-call mailbox (an ICE candidate for an
// unconnected peer): the host gets the signal as a live-call item and the signal's asker hears
// the host's answer to the put.
TEST_F(MailboxExchange, LiveCallSignalAskerHearsTheHostsAnswer) {
  make_host();
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "the host keeps it" : "the host refuses it");
    received_.clear();
    const core::Uuid call = core::Uuid::random_v4();
    const records::CallSignal signal = records::sign_call_signal(
        own_key(), own_, records::CallSignalIceCandidate{call, "candidate:1", "0", 0});
    auto asked = ask<core::Result<records::CallSignalAck>>();
    dispatch(SendCallSignal{std::move(asked.sender), {}, signal, test_peer(9)});
    ASSERT_TRUE(exchange(1, [&](const auto&) { return put_ack(kept); }));
    const auto* put = std::get_if<records::MailboxPut>(&received_.at(0).value);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->message_id, live_call_signal_message_id(signal.body));
    auto payload = records::MailboxMessagePayload::deserialize_content(
        std::string(put->signal_blob.begin(), put->signal_blob.end()));
    ASSERT_TRUE(payload.has_value());
    const auto* live = std::get_if<records::MailboxLiveCallSignal>(&payload->value);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->signal, signal);
    // The answer comes through the forwarding thread, without the clock moving.
    auto answer = asked.slot.wait_for(5s);
    ASSERT_TRUE(answer.has_value());
    if (kept) {
      ASSERT_TRUE(answer->has_value()) << answer->error().message();
      EXPECT_EQ(**answer, (records::CallSignalAck{call, true}));
    } else {
      ASSERT_FALSE(answer->has_value());
      EXPECT_EQ(answer->error().kind(), core::AppErrorKind::PeerNotReachable);
    }
  }
}

// A connected mailbox host without an HTTPS endpoint (a node that speaks TCP or QUIC only) is a
// host all the same: it takes deposits, answers drains and keeps signals over the mailbox
// protocol.
TEST_F(MailboxExchange, ConnectedHostWithoutAnHttpsEndpointServesOverTheProtocol) {
  make_host(/*connected=*/true, /*https_endpoint=*/false);
  auto route = ask<bool>();
  dispatch(QueryHttpsMailboxRoute{std::move(route.sender)});
  EXPECT_EQ(route.answer().value_or(false), true);

  auto asked = ask<DepositAnswer>();
  dispatch(deposit_command(std::move(asked.sender)));
  ASSERT_TRUE(exchange(1, accept_puts));
  auto answer = asked.answer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error().message();
  EXPECT_EQ((*answer)->delivery_path_index, kTransitDeliveryPathIndex);

  drain();
  ASSERT_TRUE(exchange(2, accept_puts));
  ASSERT_EQ(gets().size(), 1U);
  EXPECT_EQ(gets().at(0).item_class, records::MailboxItemClass::Message);

  const core::Uuid id = core::Uuid::random_v4();
  add_gathering_session(id, test_peer(1));
  session_event(id, test_peer(1), WebRtcSessionEvent::OfferGathered{std::string(kSdp)});
  ASSERT_TRUE(settle_signal_requests(1));
  ASSERT_EQ(signal_puts().size(), 1U);
  EXPECT_EQ(signal_puts().at(0).recipient_peer_id, test_peer(1).to_string());
}

// Live-call signals and missed-call notices are no retries of a row: one after another they
// start at the next host, so that two hosts share them.
TEST_F(MailboxExchange, LiveCallDepositsAndMissedCallNoticesTakeTurnsAmongHosts) {
  make_host();
  const auto second = add_second_host();
  ASSERT_NE(second, nullptr);
  const PeerId other = second->local_peer_id();
  for (int i = 0; i < 2; ++i) {
    const core::Uuid call = core::Uuid::random_v4();
    const records::CallSignal candidate = records::sign_call_signal(
        own_key(), own_, records::CallSignalIceCandidate{call, "candidate:1", "0", 0});
    EXPECT_TRUE(deposit_live_call_signal(*ctx_, test_peer(9), candidate, std::nullopt));
    const records::CallSignal offer = records::sign_call_signal(
        own_key(), own_, records::CallSignalOffer{call, std::string(kSdp), {}, 1});
    send_missed_call_notice(*ctx_, test_peer(9), offer);
  }
  std::map<std::string, std::size_t> puts;
  ASSERT_TRUE(run_until([&] { return count_requests(*second, puts) == 4; }));
  EXPECT_EQ(puts[host_.to_string()], 2U);
  EXPECT_EQ(puts[other.to_string()], 2U);
}

// The signed receipts of messages that came through a realtime bridge or out of a mailbox draw
// from the deposit sequence that live-call deposits use, so that they take turns among the
// mailbox hosts instead of all going to the first.
TEST_F(MailboxExchange, DeliveryReceiptDepositsTakeTurnsAmongHosts) {
  make_host();
  const auto second = add_second_host();
  ASSERT_NE(second, nullptr);
  const PeerId other = second->local_peer_id();
  const PeerId sender = test_peer(9);
  for (const char* id : {"m-1", "m-2", "m-3", "m-4"})
    deposit_bridge_delivery_receipt(*ctx_, sender, records::DirectResponse::received(id));
  std::map<std::string, std::size_t> puts;
  ASSERT_TRUE(run_until([&] { return count_requests(*second, puts) == 4; }));
  EXPECT_EQ(puts[host_.to_string()], 2U);
  EXPECT_EQ(puts[other.to_string()], 2U);
  EXPECT_EQ(state_->mailbox.last_deposit_sequence, 4U);
}

}  // namespace
}  // namespace halvo::p2p
