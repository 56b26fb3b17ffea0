// The inbound direct-message and read-receipt handlers over a fixture node: a real (unconnected)
// swarm's strand, a real profile database, the blocking pool and virtual time. Requests go in as
// their CBOR bytes; the test reads back the answer, the store rows and the UI events.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "codec/cbor_reader.h"
#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "libp2p/swarm.h"
#include "p2p/base/presence_registry.h"
#include "p2p/base/published_tables.h"
#include "p2p/handler_fixture.h"
#include "p2p/handlers/direct_message.h"
#include "p2p/handlers/inbound_rate.h"
#include "p2p/handlers/read_receipt.h"
#include "p2p/node/protocol_events.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "storage/db.h"
#include "storage/device_descriptor_store.h"
#include "storage/local_device.h"
#include "storage/message_reads.h"
#include "storage/statement.h"
#include "storage/store_pool.h"
#include "storage/wal_checkpoint.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

// A remote account: its identity key and the peer it speaks from.
struct Remote {
  explicit Remote(PeerId p) : peer(std::move(p)) {}
  crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
  PeerId peer;
  [[nodiscard]] std::string key_text() const { return core::base64_encode(key.public_key()); }
};

class InboundHandlersTest : public HandlerFixture {
 public:
  records::DirectResponse deliver(const PeerId& from, const core::Bytes& bytes) {
    // The handler outlives its coroutine: `make` holds it until run returns.
    auto handler = std::make_shared<DirectMessageHandler>(*ctx_);
    return run<records::DirectResponse>(
        [handler, &from, &bytes] { return handler->respond(from, bytes); });
  }
  records::ReadReceiptResponse deliver_receipt(const PeerId& from, const core::Bytes& bytes) {
    auto handler = std::make_shared<ReadReceiptHandler>(*ctx_);
    return run<records::ReadReceiptResponse>(
        [handler, &from, &bytes] { return handler->respond(from, bytes); });
  }

  [[nodiscard]] std::string own_key() const { return core::base64_encode(own_.public_key()); }

  // A device descriptor of Alice's account for `device_peer` (her own peer by default), issued a
  // minute ago on the virtual wall clock and signed by her account key.
  records::DeviceDescriptor alice_device_descriptor(
      std::chrono::seconds expires_in, std::optional<PeerId> device_peer = std::nullopt) const {
    records::DeviceDescriptor d;
    d.version = 2;
    d.account_id = alice_.key_text();
    d.device_id = "dev-1";
    d.device_signing_public_key = alice_.key_text();
    d.device_peer_id = device_peer.value_or(alice_.peer).to_string();
    d.issued_at = core::format_rfc3339(clock_.wall_now() - std::chrono::seconds(60));
    d.expires_at = core::format_rfc3339(clock_.wall_now() + expires_in);
    d.registry_epoch = 1;
    d.app_version = "1.0.0";
    d.signature_by_account = core::base64_encode(
        alice_.key.sign(core::as_bytes(storage::device_descriptor_signing_text(d))));
    return d;
  }

  records::MessageEnvelope seal(const Remote& from, const std::string& text,
                                std::optional<std::string> recipient = std::nullopt) {
    const std::string to = recipient.value_or(own_key());
    auto envelope =
        records::seal_text_message(crypto::random_bytes(32), from.key, "chat", from.key_text(), to,
                                   text, "direct_message_envelope", std::nullopt, std::nullopt);
    EXPECT_TRUE(envelope.has_value());
    return *envelope;
  }
  records::DirectRequest request_for(const records::MessageEnvelope& envelope) {
    return records::build_direct_request(envelope, "  Alice  ", "ignored", "fp-alice",
                                         {"/ip4/192.0.2.9/tcp/4001"},
                                         core::format_rfc3339(clock_.wall_now()), std::nullopt);
  }
  static core::Bytes cbor(const records::DirectRequest& request) {
    core::Bytes out;
    request.serialize_cbor(out);
    return out;
  }

  // A contact row for the remote with the given trust status.
  void add_remote_contact(const std::string& id, const Remote& r, const std::string& trust) {
    exec(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('" +
        id + "', 'enc', '" + r.peer.to_string() + "', '" + r.key_text() + "', 'fp', '[]', '" +
        trust + "', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  }

  std::string scalar(const std::string& sql) {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db.has_value());
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    EXPECT_TRUE(*st->step());
    return st->column_text(0).value_or("");
  }
  std::string count(const std::string& table, const std::string& where = "1") {
    return scalar("SELECT CAST(COUNT(*) AS TEXT) FROM " + table + " WHERE " + where);
  }
  std::size_t ui_count(std::string_view name, std::string_view containing = "") {
    std::size_t n = 0;
    for (const auto& [event, payload] : ui_) {
      if (event == name && payload.find(containing) != std::string::npos)
        ++n;
    }
    return n;
  }

  Remote alice_{test_peer(1)};
  Remote carol_{test_peer(3)};
};

std::string fixed_reason(core::AppErrorKind kind) {
  return records::refusal_reason(core::AppError(kind));
}

// Every refusal row: the exact reason, the request's message id, nothing stored, no UI event.
TEST_F(InboundHandlersTest, RefusalsAnswerTheirReasonAndStoreNothing) {
  struct Row {
    const char* name;
    std::function<core::Bytes(InboundHandlersTest&)> bytes;
    std::string reason;
    bool keep_message_id = true;
  };
  const auto with = [](std::function<void(InboundHandlersTest&, records::DirectRequest&)> edit) {
    return [edit](InboundHandlersTest& t) {
      auto request = t.request_for(t.seal(t.alice_, "hello"));
      edit(t, request);
      return cbor(request);
    };
  };
  const std::vector<Row> rows = {
      {"old protocol text", with([](auto&, auto& r) { r.protocol_version = "halvo-p2pmsg/1.2"; }),
       "unsupported_protocol_version"},
      {"protocol text in upper case",
       with([](auto&, auto& r) { r.protocol_version = "HALVO-P2PMSG/1.3"; }),
       "unsupported_protocol_version"},
      {"envelope version 3", with([](auto&, auto& r) { r.message_envelope_version = 3; }),
       "unsupported_envelope_version"},
      {"version 2 with the version 1 suite", with([](auto&, auto& r) {
         r.crypto_suite_version = "x25519+hkdf+chacha20poly1305+ed25519-v1";
       }),
       "unsupported_envelope_version"},
      {"locked profile, invalid envelope", with([](auto& t, auto& r) {
         t.profile_->locked_ = true;
         r.envelope_json = "{";
       }),
       "profile_locked"},
      {"envelope JSON unreadable", with([](auto&, auto& r) { r.envelope_json = "{"; }),
       "invalid_envelope"},
      {"trailing text after the envelope", with([](auto&, auto& r) { r.envelope_json += " x"; }),
       "invalid_envelope"},
      {"request names another message id", with([](auto&, auto& r) { r.message_id = "other-id"; }),
       "message_id_mismatch"},
      {"request names another sender key",
       with([](auto& t, auto& r) { r.sender_public_key = t.carol_.key_text(); }),
       "sender_key_mismatch"},
      {"bad signature", with([](auto& t, auto& r) {
         auto envelope = t.seal(t.alice_, "hello");
         envelope.signature = t.seal(t.alice_, "other").signature;
         r = t.request_for(envelope);
       }),
       fixed_reason(core::AppErrorKind::InvalidSignature)},
      {"sealed for another recipient", with([](auto& t, auto& r) {
         r = t.request_for(t.seal(t.alice_, "hello", t.carol_.key_text()));
       }),
       fixed_reason(core::AppErrorKind::MessageDecryptionFailed)},
      {"blocked contact",
       with([](auto& t, auto&) { t.add_remote_contact("c-alice", t.alice_, "blocked"); }),
       fixed_reason(core::AppErrorKind::ContactNotFound)},
      {"malformed CBOR",
       [](auto&) {
         return core::Bytes{0xa1, 0x01};
       },
       "invalid_envelope", false},
      {"CBOR of another record",
       [](auto&) {
         core::Bytes out;
         records::ReadReceiptResponse::ack({"m"}).serialize_cbor(out);
         return out;
       },
       "invalid_envelope", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    exec("DELETE FROM contacts");
    profile_->locked_ = false;
    ui_.clear();
    const core::Bytes bytes = row.bytes(*this);
    codec::CborReader reader(bytes);
    auto sent = records::DirectRequest::deserialize_cbor(reader);
    const auto response = deliver(alice_.peer, bytes);
    EXPECT_EQ(response.status, "rejected");
    EXPECT_EQ(response.reason, row.reason);
    EXPECT_TRUE(response.supports_transfer_control);
    EXPECT_EQ(response.message_id, row.keep_message_id && sent ? sent->message_id : "");
    EXPECT_EQ(count("messages"), "0");
    EXPECT_EQ(count("contacts", "trust_status != 'blocked'"), "0");
    EXPECT_EQ(count("contact_peer_routes"), "0");
    EXPECT_TRUE(ui_.empty());
  }
}

TEST_F(InboundHandlersTest, UnknownSenderBecomesOnePendingContactAndRepeatsChangeNothing) {
  const auto first = request_for(seal(alice_, "hello\n\n  there"));
  const auto second = request_for(seal(alice_, "again"));

  const auto answer = deliver(alice_.peer, cbor(first));
  EXPECT_EQ(answer, records::DirectResponse::received(first.message_id));
  EXPECT_EQ(
      count("contacts", "trust_status = 'pending' AND peer_id = '" + alice_.peer.to_string() + "'"),
      "1");
  EXPECT_EQ(ui_count("app-notification", "\"kind\":\"invite\""), 1u);
  EXPECT_EQ(ui_count("app-notification", "\"preview\":\"hello there\""), 1u);
  EXPECT_EQ(ui_count("app-notification", "\"contactName\":\"Alice\""), 2u);

  // The same envelope again: received, nothing new stored or shown, the inbox told again.
  EXPECT_EQ(deliver(alice_.peer, cbor(first)), records::DirectResponse::received(first.message_id));
  EXPECT_EQ(count("messages"), "1");
  EXPECT_EQ(ui_count("app-notification"), 2u);
  EXPECT_EQ(ui_count("inbox-changed"), 2u);

  // A second message of the same sender: still one contact, no second invite.
  EXPECT_EQ(deliver(alice_.peer, cbor(second)).status, "received");
  EXPECT_EQ(count("messages"), "2");
  EXPECT_EQ(count("contacts"), "1");
  EXPECT_EQ(ui_count("app-notification", "\"kind\":\"invite\""), 1u);
}

// The notification's preview: whitespace runs become one space, the ends are dropped, then the
// first 140 characters, also when the 140th is such a space.
TEST_F(InboundHandlersTest, PreviewIsTheFirst140CharactersOfTheNormalisedText) {
  std::string words;  // 30 words of 9 letters, one per line: 300 characters
  for (int i = 0; i < 30; ++i)
    words += "abcdefghi\n";
  std::string fourteen;
  for (int i = 0; i < 14; ++i)
    fourteen += "abcdefghi ";
  std::string accents;  // 150 two-byte characters
  for (int i = 0; i < 150; ++i)
    accents += "\xc3\xa9";
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {words, fourteen},
      {accents, accents.substr(0, 280)},
      {std::string(139, 'x') + " \t y", std::string(139, 'x') + " "},
      {std::string(140, 'x') + "  y", std::string(140, 'x')},
      {"  hello \n\n  there  ", "hello there"},
      {" \n\t ", std::nullopt},
  };
  add_remote_contact("c-alice", alice_, "verified");
  for (const auto& [text, preview] : rows) {
    SCOPED_TRACE(text.substr(0, 20));
    ui_.clear();
    ASSERT_EQ(deliver(alice_.peer, cbor(request_for(seal(alice_, text)))).status, "received");
    ASSERT_EQ(ui_count("app-notification"), 1u);
    if (preview) {
      EXPECT_EQ(ui_count("app-notification", "\"preview\":\"" + *preview + "\","), 1u);
    } else {
      EXPECT_EQ(ui_count("app-notification", "\"preview\""), 0u);
    }
  }
}

// A message that arrives while the master password changes waits for the change and is sealed
// under the new key: sealed under the old one it would never open again.
TEST_F(InboundHandlersTest, AMessageArrivingDuringAKeyChangeIsSealedUnderTheNewKey) {
  const core::Bytes old_key = profile_->storage_key();
  const core::Bytes new_key = crypto::random_bytes(32);
  const auto request = request_for(seal(alice_, "during the change"));
  records::DirectResponse answer;
  {
    KeyChangeThread change(profile_->gate_, [&] { profile_->set_storage_key(new_key); });
    answer = deliver(alice_.peer, cbor(request));
    change.join();
    EXPECT_TRUE(change.saw_a_waiter());
  }
  EXPECT_EQ(answer, records::DirectResponse::received(request.message_id));
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db.has_value());
  auto stored = storage::get_message_view(*db, new_key, request.message_id);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  EXPECT_EQ(stored->text, "during the change");
  EXPECT_FALSE(storage::get_message_view(*db, old_key, request.message_id).has_value());
  EXPECT_EQ(profile_->gate_->holders(), 0U);
}

// Notifications are silent until the quiet-until time the commands raise after an unlock; each
// silent one keeps the quiet going 6 s past itself.
TEST_F(InboundHandlersTest, NotificationsSoonAfterAnUnlockAreSilent) {
  add_remote_contact("c-alice", alice_, "verified");
  const auto unix_ms = [this] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch())
            .count());
  };
  profile_->quiet_->raise_to(unix_ms() + 12000);  // what an unlock does
  struct Step {
    int after_seconds;  // since the unlock
    bool silent;
  };
  const Step steps[] = {{1, true}, {2, true}, {13, false}, {14, false}};
  const auto start = clock_.wall_now();
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.after_seconds);
    clock_.set_wall(start + std::chrono::seconds(step.after_seconds));
    const auto request = request_for(seal(alice_, "message " + std::to_string(++n)));
    ui_.clear();
    ASSERT_EQ(deliver(alice_.peer, cbor(request)).status, "received");
    EXPECT_EQ(ui_count("app-notification", "\"kind\":\"message\""), 1U);
    EXPECT_EQ(ui_count("app-notification", step.silent ? "\"silent\":true" : "\"silent\":false"),
              1U);
  }
}

// Any request of the peer's own, refused or taken, moves its last inbound and last-seen times
// to now; another peer's entry is not touched.
TEST_F(InboundHandlersTest, EveryRequestNotesThePeerAsHeardFromNow) {
  auto noted = [&](const PeerId& peer) -> std::optional<PresenceRoutes> {
    auto registry = state_->published->presence->lock();
    EXPECT_TRUE(registry.has_value());
    return (*registry)->routes(peer.to_string());
  };
  EXPECT_EQ(deliver(alice_.peer, core::Bytes{0x01, 0x02}).status, "rejected");
  const auto first = clock_.wall_now();
  ASSERT_TRUE(noted(alice_.peer).has_value());
  EXPECT_EQ(noted(alice_.peer)->last_inbound, first);
  EXPECT_EQ(noted(alice_.peer)->last_seen, first);

  clock_.advance(5s);
  EXPECT_EQ(deliver(alice_.peer, cbor(request_for(seal(alice_, "hi")))).status, "received");
  EXPECT_EQ(noted(alice_.peer)->last_inbound, first + 5s);
  EXPECT_EQ(noted(alice_.peer)->last_seen, first + 5s);
  EXPECT_FALSE(noted(carol_.peer).has_value());
}

// The listen addresses a request carries become routes only from the contact's own peer.
TEST_F(InboundHandlersTest, RoutesAreLearnedOnlyFromTheContactsOwnPeer) {
  add_remote_contact("c-alice", alice_, "verified");
  add_remote_contact("c-carol", carol_, "verified");

  // Alice's envelope arriving from Carol's peer is stored, but teaches no route to anyone.
  EXPECT_EQ(deliver(carol_.peer, cbor(request_for(seal(alice_, "relayed")))).status, "received");
  EXPECT_EQ(count("contact_peer_routes"), "0");

  EXPECT_EQ(deliver(alice_.peer, cbor(request_for(seal(alice_, "direct")))).status, "received");
  EXPECT_EQ(count("contact_peer_routes", "peer_id = '" + alice_.peer.to_string() + "'"), "1");
  EXPECT_EQ(count("contact_peer_routes"), "1");
}

TEST_F(InboundHandlersTest, UnverifiedSenderIsRateLimitedAndVerifiedIsNot) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(admit_inbound_from_peer(*state_, alice_.peer, clock_.monotonic_now()));
  }
  const auto over = request_for(seal(alice_, "one too many"));
  EXPECT_EQ(deliver(alice_.peer, cbor(over)).reason, "rate_limited");
  EXPECT_EQ(count("messages"), "0");

  add_remote_contact("c-alice", alice_, "verified");
  EXPECT_EQ(deliver(alice_.peer, cbor(over)).status, "received");
}

// The place in the windows is taken before the sender is known: a verified contact's messages
// and a stranger's requests refused before the rate check leave the windows as they were; what
// the check let through counts once, also when the store refuses it afterwards.
TEST_F(InboundHandlersTest, OnlyAStrangersRequestsPastTheRateCheckCountInTheWindows) {
  const auto counted = [&](const PeerId& peer) {
    const RateWindow* own = state_->inbound_rate.per_peer.find(peer);
    return std::pair<std::uint32_t, std::uint32_t>{own != nullptr ? own->count : 0,
                                                   state_->inbound_rate.total.count};
  };
  using Counts = std::pair<std::uint32_t, std::uint32_t>;
  add_remote_contact("c-alice", alice_, "verified");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(deliver(alice_.peer, cbor(request_for(seal(alice_, "verified")))).status, "received");
  }
  EXPECT_EQ(counted(alice_.peer), (Counts{0, 0}));
  EXPECT_EQ(state_->inbound_rate.per_peer.find(alice_.peer), nullptr);  // no window was left

  auto mismatched = request_for(seal(carol_, "renamed"));
  mismatched.message_id = "other-id";
  EXPECT_EQ(deliver(carol_.peer, cbor(mismatched)).reason, "message_id_mismatch");
  auto unreadable = request_for(seal(carol_, "cut"));
  unreadable.envelope_json = "{";
  EXPECT_EQ(deliver(carol_.peer, cbor(unreadable)).reason, "invalid_envelope");
  EXPECT_EQ(counted(carol_.peer), (Counts{0, 0}));
  EXPECT_EQ(state_->inbound_rate.per_peer.find(carol_.peer), nullptr);

  EXPECT_EQ(deliver(carol_.peer, cbor(request_for(seal(carol_, "hello")))).status, "received");
  EXPECT_EQ(counted(carol_.peer), (Counts{1, 1}));
  auto forged = seal(carol_, "forged");
  forged.signature = seal(carol_, "other").signature;
  EXPECT_EQ(deliver(carol_.peer, cbor(request_for(forged))).reason,
            fixed_reason(core::AppErrorKind::InvalidSignature));
  EXPECT_EQ(counted(carol_.peer), (Counts{2, 2}));

  // A place given back after its window started again leaves the new window's count alone.
  const auto t0 = clock_.monotonic_now();
  NodeState fresh(clock_, {}, [] { return 0s; });
  const auto old = take_inbound_slot(fresh, carol_.peer, t0, std::string("ip4/192.0.2.7"));
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(take_inbound_slot(fresh, carol_.peer, t0 + 60s, std::string("ip4/192.0.2.7")));
  return_inbound_slot(fresh, *old);
  EXPECT_EQ(fresh.inbound_rate.per_peer.find(carol_.peer)->count, 1u);
  EXPECT_EQ(fresh.inbound_rate.by_source.find("ip4/192.0.2.7")->count, 1u);
  EXPECT_EQ(fresh.inbound_rate.total.count, 1u);
}

TEST_F(InboundHandlersTest, RateTableWindowsAndCaps) {
  const auto t0 = clock_.monotonic_now();
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(admit_inbound_from_peer(*state_, alice_.peer, t0));
  }
  EXPECT_FALSE(admit_inbound_from_peer(*state_, alice_.peer, t0 + 59s));
  EXPECT_TRUE(admit_inbound_from_peer(*state_, alice_.peer, t0 + 60s));  // a new window

  // Fresh peer ids neither grow the table past its cap nor get past the shared window.
  NodeState fresh(clock_, {}, [] { return 0s; });
  int admitted = 0;
  for (int i = 0; i < 3000; ++i) {
    admitted += admit_inbound_from_peer(fresh, test_peer(100 + i), t0) ? 1 : 0;
  }
  EXPECT_EQ(admitted, static_cast<int>(kInboundUnverifiedTotalLimit));
  EXPECT_LE(fresh.inbound_rate.per_peer.size(), kMaxPeers);
  EXPECT_TRUE(admit_inbound_from_peer(fresh, test_peer(99), t0 + 60s));
}

// Four hosts spam contact requests for two minutes, each message from a fresh identity and a
// fresh peer id; a new honest contact on a fifth host still gets its request stored and shown.
TEST_F(InboundHandlersTest, SpammingHostsCannotShutOutANewContactsRequest) {
  const auto deliver_from = [&](const Remote& from, const std::string& address,
                                const std::string& text) {
    const auto group = inbound_source_group(*Multiaddr::parse(address));
    const core::Bytes bytes = cbor(request_for(seal(from, text)));
    auto handler = std::make_shared<DirectMessageHandler>(*ctx_);
    return run<records::DirectResponse>(
        [handler, &from, &bytes, group] { return handler->respond(from.peer, bytes, group); });
  };
  const std::vector<std::string> spam_hosts = {
      "/ip4/198.51.100.1/tcp/4001", "/ip4/198.51.100.2/tcp/4001", "/ip6/2001:db8:1::5/tcp/4001",
      "/ip6/2001:db8:2::5/tcp/4001"};
  int next_peer = 1000;
  int stored_spam = 0;
  std::optional<records::DirectResponse> honest;
  Remote newcomer{test_peer(999)};
  for (int step = 0; step < 480; ++step) {  // 250 ms steps
    for (const auto& host : spam_hosts) {
      Remote spammer{test_peer(next_peer++)};
      stored_spam += deliver_from(spammer, host, "buy now").status == "received" ? 1 : 0;
    }
    if (step == 400) {  // 100 s in
      const std::size_t invites = ui_count("app-notification", "\"kind\":\"invite\"");
      honest = deliver_from(newcomer, "/ip4/203.0.113.7/tcp/4001", "hi, we met at the fair");
      EXPECT_EQ(ui_count("app-notification", "\"kind\":\"invite\""), invites + 1);
    }
    clock_.advance(250ms);
  }
  ASSERT_TRUE(honest.has_value());
  EXPECT_EQ(honest->status, "received") << honest->reason.value_or("");
  EXPECT_EQ(
      count("contacts", "trust_status = 'pending' AND public_key = '" + newcomer.key_text() + "'"),
      "1");
  EXPECT_EQ(count("contacts", "trust_status = 'pending'"), "256");
  // Each host got its allowance in each of the two windows, and no more.
  EXPECT_LE(stored_spam, static_cast<int>(2 * spam_hosts.size() * kInboundPerSourceLimit));
  EXPECT_GT(stored_spam, 256);

  // The groups: an IPv4 address, the /64 of an IPv6 address.
  EXPECT_EQ(inbound_source_group(*Multiaddr::parse("/ip4/192.0.2.1/tcp/1")), "ip4/192.0.2.1");
  EXPECT_EQ(inbound_source_group(*Multiaddr::parse("/ip6/2001:db8:1:2:3::9/udp/1/quic-v1")),
            inbound_source_group(*Multiaddr::parse("/ip6/2001:db8:1:2:ffff::1/tcp/2")));
  EXPECT_NE(inbound_source_group(*Multiaddr::parse("/ip6/2001:db8:1:2::1/tcp/1")),
            inbound_source_group(*Multiaddr::parse("/ip6/2001:db8:1:3::1/tcp/1")));
}

// The swarm's inbound requests on the own protocols reach their handlers (the answer itself goes
// to a channel this unconnected swarm does not hold, and is dropped).
TEST_F(InboundHandlersTest, InboundRequestsAreRoutedToTheirHandlers) {
  const auto request = request_for(seal(alice_, "routed"));
  const libp2p::RequestResponseEvent event{
      0, "direct_message", alice_.peer, std::nullopt,
      libp2p::RequestResponseEvent::Request{7, "/halvo/direct-message/1.0.0", cbor(request),
                                            libp2p::ResponseChannel{0, 7}}};
  const bool done = run<bool>([this, event]() -> Task<bool> {
    auto handling = handle_protocol_event(*ctx_, event);
    co_await std::move(handling);
    co_return true;
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(count("messages", "message_id = '" + request.message_id + "'"), "1");
  EXPECT_EQ(ui_count("inbox-changed"), 1u);
}

// The sender's device descriptor is recorded only when it is valid for the sender's account and
// names the connection's peer; either way the message itself is received.
TEST_F(InboundHandlersTest, SenderDeviceDescriptorIsRecordedOnlyForTheConnectionsPeer) {
  const auto descriptor = [&](const PeerId& device_peer, std::int64_t expires_in) {
    return alice_device_descriptor(std::chrono::seconds(expires_in), device_peer);
  };
  struct Row {
    const char* name;
    records::DeviceDescriptor descriptor;
    const char* devices;
  };
  const std::vector<Row> rows = {
      {"names another peer", descriptor(carol_.peer, 3600), "0"},
      {"expired a second ago", descriptor(alice_.peer, -1), "0"},
      {"valid for this connection", descriptor(alice_.peer, 3600), "1"},
  };
  // Once on the message's own connection, once as the node runs it: the message and its
  // lookups on a pooled connection, which goes back after every message.
  storage::StorePool stores;
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "one connection");
    if (pooled) {
      exec("DELETE FROM account_devices");
      exec("DELETE FROM chat_device_affinity");
      ctx_->stores = &stores;
    }
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      auto request = request_for(seal(alice_, std::string(row.name) + (pooled ? " again" : "")));
      request.sender_device_descriptor = row.descriptor;
      EXPECT_EQ(deliver(alice_.peer, cbor(request)).status, "received");
      EXPECT_EQ(count("account_devices"), row.devices);
      EXPECT_EQ(count("chat_device_affinity", "preferred_device_id = 'dev-1'"), row.devices);
      if (pooled) {
        EXPECT_EQ(stores.idle_count(), 1u);
      }
    }
  }
  ctx_->stores = nullptr;
}

// As the node runs it, each message after the first few is stored without preparing any
// statement on its pooled connection, which also runs the lookups around the apply: a cycle
// through more statements than the connection's cache keeps would miss on every one. The
// sender's unchanged device descriptor has its signature checked once.
TEST_F(InboundHandlersTest, LaterMessagesPrepareNoStatementAndCheckTheDescriptorOnce) {
  // The envelopes carry the real time; the virtual clock follows them below.
  clock_.set_wall(std::chrono::system_clock::now());
  records::DeviceDescriptor d = alice_device_descriptor(3600s);
  {
    // A local device, so that every stored message is also journalled, as in a real profile.
    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(storage::ensure_local_device(*db, crypto::random_bytes(32)).has_value());
  }
  storage::StorePool stores(1);
  ctx_->stores = &stores;
  const auto prepared = [&] {
    auto message_db = stores.acquire(dir_);
    EXPECT_TRUE(message_db);
    return (*message_db)->cache_prepare_count();
  };
  int sent = 0;
  const auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const auto envelope = seal(alice_, "message " + std::to_string(sent++));
      // Received just after it was sent, as live: the display time then reads the chat's
      // outbound messages.
      clock_.set_wall(*core::parse_rfc3339(envelope.created_at) + 5ms);
      auto request = request_for(envelope);
      request.sender_device_descriptor = d;
      ASSERT_EQ(deliver(alice_.peer, cbor(request)).status, "received");
    }
  };
  add_remote_contact("c-alice", alice_, "pending");
  for (const std::string trust : {"pending", "verified"}) {
    SCOPED_TRACE(trust);
    exec("UPDATE contacts SET trust_status = '" + trust + "'");
    send(3);
    const auto before = prepared();
    send(5);
    const auto after = prepared();
    EXPECT_EQ(after - before, 0u) << "the message's connection prepared again";
  }
  EXPECT_EQ(count("messages"), std::to_string(sent));
  EXPECT_EQ(count("sync_journal", "kind = 'message_in'"), std::to_string(sent));
  EXPECT_EQ(count("contact_peer_routes", "source = 'sender_hint'"), "1");
  EXPECT_EQ(count("account_devices"), "1");
  EXPECT_EQ(ctx_->verified_descriptors->signature_checks(), 1u);
  ctx_->stores = nullptr;
}

// The sender's device record is written when a message changes it, not for every message: a
// record stored as the descriptor has it and stamped within the refresh leaves the message's
// commit the only one. Each row changes one thing before the next message and says whether
// that message writes the record again (a second commit, the device's last-seen time moved to
// the message's time).
TEST_F(InboundHandlersTest, TheSenderDeviceRecordIsWrittenOnlyWhenItChangesOrIsDueForRefresh) {
  clock_.set_wall(std::chrono::system_clock::now());
  const auto first = alice_device_descriptor(3600s);
  const auto renewed = alice_device_descriptor(7200s);
  add_remote_contact("c-alice", alice_, "verified");
  // Kept connections, as the node runs it: the file's commit mark follows every commit on them.
  storage::StorePool stores(1);
  ctx_->stores = &stores;
  const auto file = dir_ / storage::kDatabaseFileName;
  // Held open throughout: the mark is kept while a connection of this process has the file.
  auto held = storage::open_db(dir_);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(storage::file_commit_mark(file).has_value());
  int sent = 0;
  // The commits the message took.
  const auto send = [&](const records::DeviceDescriptor& d) -> std::uint64_t {
    const auto before = storage::file_commit_mark(file).value_or(0);
    auto request = request_for(seal(alice_, "message " + std::to_string(sent++)));
    request.sender_device_descriptor = d;
    EXPECT_EQ(deliver(alice_.peer, cbor(request)).status, "received");
    return storage::file_commit_mark(file).value_or(0) - before;
  };
  EXPECT_EQ(send(first), 2u) << "the first message records the device";
  const auto last_seen = [&] {
    return scalar(
        "SELECT COALESCE(MAX(last_seen_at), '') FROM account_devices WHERE device_id = 'dev-1'");
  };
  struct Row {
    const char* name;
    std::function<void()> change;
    const records::DeviceDescriptor& descriptor;
    bool written;
  };
  const std::vector<Row> rows = {
      {"nothing changed, 10 s later", [&] { clock_.advance(10s); }, first, false},
      {"nothing changed, 50 s later", [&] { clock_.advance(40s); }, first, false},
      {"the refresh has passed since the last write", [&] { clock_.advance(11s); }, first, true},
      {"the descriptor was renewed", [] {}, renewed, true},
      {"the same again", [] {}, renewed, false},
      {"another device is the chat's preferred one",
       [&] {
         exec(
             "UPDATE chat_device_affinity SET preferred_device_id = 'dev-2', "
             "preferred_device_peer_id = 'other', reason = 'manual'");
       },
       renewed, true},
      {"the device row is gone", [&] { exec("DELETE FROM account_devices"); }, renewed, true},
      {"the wall clock went back before the stamps",
       [&] { clock_.set_wall(clock_.wall_now() - 120s); }, renewed, true},
      {"the device was disabled here (a sighting keeps that)",
       [&] { exec("UPDATE account_devices SET status = 'disabled_local'"); }, renewed, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    const std::string seen_before = last_seen();
    const auto commits = send(row.descriptor);
    EXPECT_EQ(commits, row.written ? 2u : 1u);
    EXPECT_EQ(last_seen(), row.written ? core::format_rfc3339(clock_.wall_now()) : seen_before);
    EXPECT_EQ(count("chat_device_affinity",
                    "preferred_device_id = 'dev-1' AND reason = 'inbound_content'"),
              "1");
    EXPECT_EQ(count("account_devices", "device_id = 'dev-1' AND descriptor_expires_at = '" +
                                           row.descriptor.expires_at + "'"),
              "1");
  }
  EXPECT_EQ(scalar("SELECT status FROM account_devices"), "disabled_local");
  EXPECT_EQ(count("messages"), std::to_string(sent));
  ctx_->stores = nullptr;
}

class ReadReceiptTest : public InboundHandlersTest {
 protected:
  ReadReceiptTest() {
    add_remote_contact("c-alice", alice_, "verified");
    add_remote_contact("c-carol", carol_, "verified");
    add_outbound("m1", alice_);
  }
  void add_outbound(const std::string& id, const Remote& to) {
    exec(
        "INSERT INTO messages (id, message_id, chat_id, sender_public_key, recipient_public_key, "
        "direction, encrypted_body, status, protocol_version, envelope_version, "
        "crypto_suite_version, created_at) VALUES ('row-" +
        id + "', '" + id + "', 'chat', '" + own_key() + "', '" + to.key_text() +
        "', 'outbound', 'enc', 'sent', 'halvo-p2pmsg/1.3', 2, 's', "
        "'2026-03-01T09:00:00+00:00')");
  }
  core::Bytes receipt(const Remote& reader, std::vector<std::string> ids,
                      std::chrono::seconds age = 0s) {
    auto request =
        records::build_read_receipt_request(std::move(ids), reader.key_text(), reader.key,
                                            core::format_rfc3339(clock_.wall_now() - age));
    EXPECT_TRUE(request.has_value());
    core::Bytes out;
    request->serialize_cbor(out);
    return out;
  }
  std::string status(const std::string& id) {
    return scalar("SELECT status FROM messages WHERE message_id = '" + id + "'");
  }
};

TEST_F(ReadReceiptTest, TheReaderMarksItsOwnMessagesRead) {
  const auto answer = deliver_receipt(alice_.peer, receipt(alice_, {"m1", "unknown"}));
  EXPECT_EQ(answer, records::ReadReceiptResponse::ack({"m1"}));
  EXPECT_EQ(status("m1"), "read");
}

// Nobody but the reader turns a message read: a third contact's own receipt, the reader's
// receipt relayed by another peer, and the refusals before the store.
TEST_F(ReadReceiptTest, OtherPeersAndBadReceiptsChangeNothing) {
  struct Row {
    const char* name;
    PeerId from;
    core::Bytes bytes;
    records::ReadReceiptResponse expected;
  };
  const Remote stranger(test_peer(9));
  const std::vector<Row> rows = {
      {"third contact's own receipt", carol_.peer, receipt(carol_, {"m1"}),
       records::ReadReceiptResponse::ack({})},
      {"reader's receipt from a third peer", carol_.peer, receipt(alice_, {"m1"}),
       records::ReadReceiptResponse::rejected("unknown_contact")},
      {"stranger", stranger.peer, receipt(stranger, {"m1"}),
       records::ReadReceiptResponse::rejected("unknown_contact")},
      {"older than 7 days", alice_.peer, receipt(alice_, {"m1"}, 604801s),
       records::ReadReceiptResponse::rejected("stale_receipt")},
      {"more than 300 s ahead", alice_.peer, receipt(alice_, {"m1"}, -301s),
       records::ReadReceiptResponse::rejected("stale_receipt")},
      {"malformed CBOR", alice_.peer, core::Bytes{0x83, 0x01},
       records::ReadReceiptResponse::rejected("invalid_request")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(deliver_receipt(row.from, row.bytes), row.expected);
    EXPECT_EQ(status("m1"), "sent");
  }
}

}  // namespace
}  // namespace halvo::p2p::testing
