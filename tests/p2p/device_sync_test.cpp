// Device sync between this node and a second real node on loopback, both devices of one account:
// the refusals in their order, the clamped pull pages, push counts, and a whole exchange run by
// the second device against this node's service (pull, merge, push), twice.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "codec/cbor_writer.h"
#include "core/base64.h"
#include "core/uuid.h"
#include "libp2p/request_response.h"
#include "p2p/devices/device_sync_exchange.h"
#include "p2p/devices/device_sync_records.h"
#include "p2p/devices/device_sync_service.h"
#include "p2p/devices/nearby_sync.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/handler_fixture.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/node/protocol_events.h"
#include "records/sync_event.h"
#include "storage/contacts.h"
#include "storage/db.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"
#include "storage/local_device.h"
#include "storage/message_reads.h"
#include "storage/settings.h"
#include "storage/sync_journal.h"

namespace halvo::p2p {
namespace {

using E = libp2p::RequestResponseEvent;

// A second profile folder: the other device's own store.
struct OtherStore {
  // The random UUID keeps parallel or repeated runs from sharing a folder. The constructor only
  // forms the path and creates nothing on disk.
  OtherStore()
      : dir(std::filesystem::temp_directory_path() / ("halvo-devsync-" + core::new_uuid_v4())) {}
  // The error_code overload keeps a failed removal from throwing out of the destructor, and a
  // folder that was never created is not an error.
  ~OtherStore() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
};

// Works for a pull and a push alike, since both carry a descriptor. The returned reference points
// into the request, so the request must outlive it.
const records::DeviceDescriptor& descriptor_of_request(const DeviceSyncRequest& request) {
  return std::visit(
      [](const auto& ask) -> const records::DeviceDescriptor& { return ask.descriptor; },
      request.value);
}

// Fixture for two nodes of one account. own_ signs for both devices, but each has its own store
// and its own storage key, and both stores hold the same contact 'friend', so a message event for
// friend_key_ can find its chat on either side. A remote device is not registered here by default:
// tests that need it accepted call register_remote first.
class DeviceSyncNodes : public testing::DispatchHarness {
 protected:
  // Checks here are EXPECT, because the ASSERT macros cannot be used in a constructor. A failed
  // setup step is therefore recorded, but the constructor still runs on.
  DeviceSyncNodes() : self_(swarm_->local_peer_id()) {
    key_ = core::Bytes(32, 7);
    profile_ = std::make_shared<testing::SessionProfile>(own_, key_);
    ctx_->profile = profile_;
    add_remote();
    connect_remote();
    // The wait is on the remote's view of the connection, because in most tests the remote is the
    // side that sends.
    EXPECT_TRUE(run_until([&] { return remote_->is_connected(self_); }));
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db);
    EXPECT_TRUE(storage::ensure_local_device(*db, key_));
    add_contact_to(*db);
    auto other = storage::open_db(other_.dir);
    EXPECT_TRUE(other);
    EXPECT_TRUE(storage::ensure_local_device(*other, other_key_));
    add_contact_to(*other);
  }

  std::string own_key() const { return core::base64_encode(own_.public_key()); }

  void add_contact_to(storage::Storage& db) {
    // The key is pasted into the SQL text, which works because base64 has no quote character. A
    // failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('friend', 'enc', "
        "'12D3KooWfriend', '" +
        friend_key_ + "', 'fp', '[]', 'verified', 't', 't')"));
  }

  // The remote's descriptor as a device of `account` (signed by it), naming `peer`.
  records::DeviceDescriptor remote_descriptor(const crypto::Ed25519KeyPair& account,
                                              const std::string& peer) {
    // Signs with the remote store's own device identity, while the account and the peer are free
    // to choose. That lets the refusal test build a correctly signed descriptor that is wrong in
    // exactly one respect. If signing fails, the failure is recorded and an empty descriptor is
    // returned.
    auto db = storage::open_db(other_.dir);
    EXPECT_TRUE(db);
    auto signed_one = storage::sign_local_device_descriptor(
        *db, account, core::base64_encode(account.public_key()), peer, clock_);
    EXPECT_TRUE(signed_one && *signed_one);
    return signed_one ? signed_one->value_or(records::DeviceDescriptor{})
                      : records::DeviceDescriptor{};
  }
  records::DeviceDescriptor remote_descriptor() {
    return remote_descriptor(own_, remote_->local_peer_id().to_string());
  }

  // The remote becomes an active device of the account in this node's store.
  void register_remote(const std::string& status = "active") {
    // The status is set by a second statement that has no WHERE clause, so it applies to every row
    // of account_devices. With one registered device that is the remote's row.
    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::upsert_account_device(*db, remote_descriptor(), "2026-03-01T10:00:00Z"));
    ASSERT_TRUE(db->execute_batch("UPDATE account_devices SET status = '" + status + "'"));
  }

  // Messages this account sent to the friend, journalled by this node's device.
  void journal_messages(int count) {
    // Writes journal entries only, with no row in the messages table. The exchange test depends on
    // this: when the same events are pushed back, this node counts them as newly applied and not
    // as duplicates. The ids are zero-padded, msg-0000, msg-0001 and so on.
    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db);
    for (int i = 0; i < count; ++i) {
      records::CanonicalMessageEvent m;
      m.message_id = fmt::format("msg-{:04}", i);
      m.conversation_key = friend_key_;
      m.text = fmt::format("text {}", i);
      m.created_at = "2026-03-01T09:00:00+00:00";
      ASSERT_TRUE(*storage::sync_journal_append(*db, key_, friend_key_,
                                                storage::SyncEventKind::MessageOut, m.message_id,
                                                *m.serialize(), clock_));
    }
  }

  // The remote sends one request and waits for this node's answer.
  core::Result<DeviceSyncResponse> remote_asks(const DeviceSyncRequest& request) {
    // Counted before sending, so refused and failed requests count too. Tests that check the
    // number for a later exchange set it back to 0 first.
    ++requests_;
    auto behaviour = own_behaviour(*remote_, kDeviceSyncMember);
    EXPECT_TRUE(behaviour.has_value());
    const auto id = remote_->request_response().send_request(*behaviour, self_, request.to_cbor());
    std::optional<core::Result<DeviceSyncResponse>> outcome;
    // Each pass runs this node's event handling and then drains the remote's events, so one loop
    // drives both ends of the request. The loop ends on an answer or an outbound failure that
    // belongs to this request.
    EXPECT_TRUE(run_until([&] {
      handle_events();
      for (auto& event : take_remote_events()) {
        auto* rr = std::get_if<E>(&event);
        // The remote may report events of other protocols in the same batch; only those of the
        // device sync behaviour are looked at.
        if (rr == nullptr || rr->behaviour != *behaviour)
          continue;
        // Matching on the request id keeps an answer to an earlier request from being taken for
        // this one.
        if (const auto* r = std::get_if<E::Response>(&rr->message); r && r->request_id == id) {
          auto decoded = DeviceSyncResponse::from_cbor(r->response);
          EXPECT_TRUE(decoded);
          outcome = decoded ? core::Result<DeviceSyncResponse>(std::move(*decoded))
                            : core::fail(core::AppError::internal("undecodable"));
        }
        if (const auto* f = std::get_if<E::OutboundFailed>(&rr->message); f && f->request_id == id)
          outcome = core::fail(core::AppError::internal(f->failure.display()));
      }
      return outcome.has_value();
    }));
    // If the wait ends with nothing received, the caller gets an ordinary error and no empty
    // optional is dereferenced.
    return outcome.value_or(core::fail(core::AppError::internal("no answer")));
  }

  // Builds a pull from the start of the journal, since the cursors stay empty. Without an explicit
  // descriptor it signs a valid one for the remote, so a test has to spoil only the part it is
  // about.
  DeviceSyncRequest pull(std::uint32_t max_events, std::uint64_t max_bytes,
                         std::optional<records::DeviceDescriptor> descriptor = std::nullopt) {
    DeviceSyncPull p;
    p.descriptor = descriptor ? *descriptor : remote_descriptor();
    p.max_events = max_events;
    p.max_bytes = max_bytes;
    return DeviceSyncRequest{std::move(p)};
  }

  std::size_t events_of(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [event, payload] : ui_events_) {
      n += event == name ? 1 : 0;
    }
    return n;
  }

  // Folds the three possible outcomes into one string, so a table row can compare it with a
  // reason. A transport error gets the prefix "error: " and a normal answer becomes "<answered>",
  // which keeps either from passing as a refusal reason.
  std::string rejection(const DeviceSyncRequest& request) {
    auto answer = remote_asks(request);
    if (!answer) {
      return "error: " + answer.error().debug();
    }
    if (const auto* r = std::get_if<DeviceSyncRejected>(&answer->value)) {
      return r->reason;
    }
    return "<answered>";
  }

  // The account key shared by both devices; stranger_ below is a second account, used to sign a
  // descriptor that must be refused.
  crypto::Ed25519KeyPair own_ = crypto::Ed25519KeyPair::generate();
  crypto::Ed25519KeyPair stranger_ = crypto::Ed25519KeyPair::generate();
  std::string friend_key_ = core::base64_encode(crypto::Ed25519KeyPair::generate().public_key());
  std::shared_ptr<testing::SessionProfile> profile_;
  core::Bytes key_;
  // Differs from key_, which is 32 bytes of 7, so the two stores do not share a storage key and
  // merged messages have to work under each device's own one.
  core::Bytes other_key_ = core::Bytes(32, 9);
  OtherStore other_;
  PeerId self_;
  int requests_ = 0;
};

// The text is appended without a length, so the caller must end the numbers with the right CBOR
// head. For example 0x67 announces a text of seven bytes, as in "PushAck" or "applied".
core::Bytes bytes_of(std::initializer_list<int> parts, std::string_view text = {}) {
  core::Bytes out;
  for (int b : parts)
    out.push_back(static_cast<std::uint8_t>(b));
  for (char c : text)
    out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// Concatenates a head byte and a text, as CBOR writes a short text.
core::Bytes cat(std::initializer_list<core::Bytes> pieces) {
  core::Bytes out;
  for (const auto& p : pieces)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(DeviceSyncNodes, RecordsKeepTheirWireForm) {
  // The bytes are spelled out so that a change of member names, order or number encoding fails
  // here even if writer and reader still agree with each other. 0xA1 opens a map of one and 0xA3 a
  // map of three. In {0x03, 0x69} the 3 is the value of "applied" and 0x69 the head of the
  // nine-letter key "duplicate".
  const core::Bytes ack = cat({bytes_of({0xA1, 0x67}, "PushAck"), bytes_of({0xA3, 0x67}, "applied"),
                               bytes_of({0x03, 0x69}, "duplicate"),
                               bytes_of({0x02, 0x68}, "deferred"), bytes_of({0x00})});
  EXPECT_EQ((DeviceSyncResponse{DeviceSyncPushAck{3, 2, 0}}.to_cbor()), ack);
  // 0x80 is an empty array and 0xF4 is false, so an empty batch still writes both members and
  // omits neither.
  const core::Bytes empty = cat({bytes_of({0xA1, 0x65}, "Batch"), bytes_of({0xA2, 0x66}, "events"),
                                 bytes_of({0x80, 0x68}, "has_more"), bytes_of({0xF4})});
  EXPECT_EQ((DeviceSyncResponse{DeviceSyncBatch{}}.to_cbor()), empty);
  // A pull for every conversation has five members; one for a chat six, the key last.
  auto all = pull(200, 262144).to_cbor();
  // Offset 0 is the outer map of one entry. The head byte and four letters of "Pull" fill offsets
  // 1 to 5, which puts the head of the member map at offset 6: 0xA5 for five members, 0xA6 for
  // six.
  EXPECT_EQ(all[0], 0xA1);
  EXPECT_EQ(all[6], 0xA5);
  DeviceSyncRequest one = pull(200, 262144);
  std::get<DeviceSyncPull>(one.value).conversation_key = "k";
  auto bytes = one.to_cbor();
  EXPECT_EQ(bytes[6], 0xA6);
  auto back = DeviceSyncRequest::from_cbor(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, one);
}

// A pull written member by member, to try what the reader takes and refuses.
struct PullShape {
  bool map_form = true;           // 0xA1 "Pull" {...}; false: the bare name, then the map
  bool indefinite_outer = false;  // 0xBF "Pull" {...} 0xFF
  // When false the member is left out entirely, which is a different case from the empty list
  // written otherwise.
  bool cursors = true;
  bool long_max_events = false;  // max_events with an 8-byte argument
  int conversation = 0;          // 0 absent, 1 null, 2 the text "k"
  // Adds a member the reader has no field for, with an array as its value, so skipping it means
  // skipping a nested item.
  bool unknown_key = false;
};

// Writes the request by hand, since the real encoder would produce only the regular form. The
// default shape is meant to be readable, and each test row changes one thing about it.
core::Bytes pull_bytes(const PullShape& shape, const records::DeviceDescriptor& descriptor) {
  core::Bytes out;
  codec::CborWriter w(out);
  if (shape.indefinite_outer) {
    w.begin_indefinite_map();
  } else if (shape.map_form) {
    w.begin_map(1);
  }
  w.write_text("Pull");
  // The map has a definite length, so this count must match the members written below. The default
  // gives 2 + 1 + 2 = 5; adding a conversation key and the unknown member would give 7. A new
  // optional member has to be added here as well.
  const int members =
      2 + (shape.cursors ? 1 : 0) + 2 + (shape.conversation ? 1 : 0) + (shape.unknown_key ? 1 : 0);
  w.begin_map(static_cast<std::uint64_t>(members));
  w.write_text("protocol_version");
  w.write_text(kDeviceSyncProtocol);
  w.write_text("descriptor");
  // The descriptor is already encoded as a complete CBOR item, so it goes in raw and is not
  // wrapped as a byte string.
  w.write_raw(codec::to_cbor(descriptor));
  if (shape.unknown_key) {
    w.write_text("later_member");
    w.begin_array(2);
    w.write_uint(1);
    w.write_text("x");
  }
  if (shape.cursors) {
    w.write_text("cursors");
    w.begin_array(0);
  }
  w.write_text("max_events");
  if (shape.long_max_events) {
    // 0x1B announces an unsigned integer with an eight-byte argument. Seven zeros and a 5 follow,
    // so the value is the same 5 as in the other branch and only its width differs.
    out.push_back(0x1B);
    for (int i = 0; i < 7; ++i)
      out.push_back(0);
    out.push_back(5);
  } else {
    w.write_uint(5);
  }
  w.write_text("max_bytes");
  // This is 2 to the power of 32, one more than a four-byte argument can hold. It needs eight
  // bytes in CBOR and shows that max_bytes is read as a full 64-bit number.
  w.write_uint(4294967296ULL);
  if (shape.conversation == 1) {
    w.write_text("conversation_key");
    w.write_null();
  } else if (shape.conversation == 2) {
    w.write_text("conversation_key");
    w.write_text("k");
  }
  // The break closes the outer map only; the member map inside has a definite length and needs
  // none.
  if (shape.indefinite_outer) {
    w.write_break();
  }
  return out;
}

TEST_F(DeviceSyncNodes, TheRequestReaderTakesItsFormsAndRefusesTheOthers) {
  struct Row {
    const char* what;
    PullShape shape;
    bool reads;
    // An absent key and a null key are both expected to read as no conversation.
    std::optional<std::string> conversation;
    std::string error;  // a part of the refusal's text
  };
  const Row rows[] = {
      {"the one-entry map", {}, true, std::nullopt, ""},
      {"the bare name before the members", {.map_form = false}, true, std::nullopt, ""},
      {"an unknown member of any value", {.unknown_key = true}, true, std::nullopt, ""},
      {"a null conversation key", {.conversation = 1}, true, std::nullopt, ""},
      {"a conversation key", {.conversation = 2}, true, std::string("k"), ""},
      {"an empty cursor list is valid, a missing one is not",
       {.cursors = false},
       false,
       std::nullopt,
       "cursors"},
      {"max_events with an 8-byte argument", {.long_max_events = true}, false, std::nullopt, ""},
      {"an indefinite outer map", {.indefinite_outer = true}, false, std::nullopt, ""},
  };
  const auto descriptor = remote_descriptor();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto read = DeviceSyncRequest::from_cbor(pull_bytes(row.shape, descriptor));
    // The outcome must match before the branches below: a row that should be refused but reads
    // would otherwise go on to the member checks.
    ASSERT_EQ(read.has_value(), row.reads) << (read ? "" : read.error().message());
    if (read) {
      const auto& pull = std::get<DeviceSyncPull>(read->value);
      EXPECT_EQ(pull.conversation_key, row.conversation);
      EXPECT_EQ(pull.max_bytes, 4294967296ULL);
      EXPECT_EQ(pull.descriptor, descriptor);
    } else if (!row.error.empty()) {
      EXPECT_NE(read.error().message().find(row.error), std::string::npos)
          << read.error().message();
    }
  }
}

// The request through the node: a stopped node and a dropped reply are PeerNotReachable at once,
// the node's own error comes through unchanged, an answer is read.
TEST(DeviceSyncViaNode, AnswersAndFailures) {
  const PeerId device = testing::test_peer(7);
  DeviceSyncRequest request{DeviceSyncPull{}};
  struct Row {
    const char* what;
    // Stands in for posting to the node. Returning false means the command was not accepted;
    // returning true means it was, whether or not a reply ever comes.
    std::function<bool(NodeCommand)> post;
    std::string outcome;
  };
  auto answer_with = [](core::Result<core::Bytes> answer) {
    // The answer is captured by copy, because the returned function runs long after the parameter
    // of answer_with is gone.
    return [answer](NodeCommand command) {
      auto& sync = std::get<SendDeviceSyncRequest>(command);
      sync.reply.send(answer);
      return true;
    };
  };
  const std::vector<Row> rows = {
      {"stopped node", [](NodeCommand) { return false; }, "peer_not_reachable"},
      {"dropped reply", [](NodeCommand) { return true; }, "peer_not_reachable"},
      {"the node's error", answer_with(core::fail(core::AppErrorKind::MessageDeliveryFailed)),
       "message_delivery_failed"},
      {"an answer", answer_with(DeviceSyncResponse{DeviceSyncPushAck{1, 2, 3}}.to_cbor()),
       "push_ack 1 2 3"},
      {"an unreadable answer", answer_with(core::Bytes{0x01}), "internal"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto got = request_device_sync_via_node(row.post, device, request, std::chrono::seconds(5));
    std::string outcome;
    // A failure is reduced to its error code and an acknowledgement to its three counts, so both
    // kinds of row compare as text.
    if (!got) {
      outcome = std::string(got.error().code());
    } else if (const auto* ack = std::get_if<DeviceSyncPushAck>(&got->value)) {
      outcome = fmt::format("push_ack {} {} {}", ack->applied, ack->duplicate, ack->deferred);
    }
    EXPECT_EQ(outcome, row.outcome);
  }
}

TEST_F(DeviceSyncNodes, RefusalsComeInTheirOrder) {
  struct Row {
    const char* what;
    std::function<void()> setup;
    // Requests are functions, so each is built and signed after the setup of its row has run.
    std::function<DeviceSyncRequest()> request;
    std::string reason;
  };
  // Only the version is altered; the descriptor stays valid, so nothing else in the request itself
  // is a cause for refusal.
  auto other_version = [&] {
    auto r = pull(200, 262144);
    std::get<DeviceSyncPull>(r.value).protocol_version = "/halvo/device-sync/2.0.0";
    return r;
  };
  // The first two rows prove the order as well as the reasons: no device is registered in either,
  // yet the answer is the lock or the version and not unknown_device. The two descriptor rows do
  // register the remote, so their refusal can come only from the descriptor. A device switched off
  // here gets the same reason as one never registered.
  const std::vector<Row> rows = {
      {"locked", [&] { profile_->locked_ = true; }, [&] { return pull(200, 262144); },
       "profile_locked"},
      {"another protocol version, from a stranger", [] {}, other_version, "unsupported_protocol"},
      {"a descriptor of another account", [&] { register_remote(); },
       [&] {
         return pull(200, 262144,
                     remote_descriptor(stranger_, remote_->local_peer_id().to_string()));
       },
       "descriptor_rejected"},
      {"a descriptor naming another peer", [&] { register_remote(); },
       [&] {
         return pull(200, 262144, remote_descriptor(own_, testing::test_peer(5).to_string()));
       },
       "descriptor_peer_mismatch"},
      {"not a device of the account", [] {}, [&] { return pull(200, 262144); }, "unknown_device"},
      {"a device switched off here", [&] { register_remote("disabled_local"); },
       [&] { return pull(200, 262144); }, "unknown_device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts with no devices and an unlocked profile. Without this the lock set by the
    // first row would hide every later reason.
    exec("DELETE FROM account_devices");
    profile_->locked_ = false;
    row.setup();
    EXPECT_EQ(rejection(row.request()), row.reason);
  }
}

TEST_F(DeviceSyncNodes, APullPageIsClampedWhateverTheAskerWants) {
  register_remote();
  // 250 events are more than the 200 a page may hold, so the first page always leaves 50 behind
  // and has_more can be checked in both states.
  journal_messages(250);
  struct Row {
    std::uint32_t max_events;
    std::uint64_t max_bytes;
    std::size_t events;
    bool has_more;
  };
  const Row rows[] = {
      {1000, 1u << 30, 200, true},  // past the bounds: the bounded page, not an error
      {0, 262144, 1, true},         // no events asked: one
      {200, 0, 1, true},            // no bytes allowed: still one
      {50, 262144, 50, true},
  };
  // The pulls carry no cursor, so every row is served from the start of the journal, whatever the
  // rows before it asked for.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.max_events);
    auto answer = remote_asks(pull(row.max_events, row.max_bytes));
    ASSERT_TRUE(answer) << answer.error().debug();
    const auto* batch = std::get_if<DeviceSyncBatch>(&answer->value);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->events.size(), row.events);
    EXPECT_EQ(batch->has_more, row.has_more);
  }
  // Past the cursor of the first 200, the last 50 and the end.
  auto rest = pull(200, 262144);
  auto first = remote_asks(rest);
  ASSERT_TRUE(first);
  // A reference into the first answer, which must stay alive until the cursor has been taken from
  // it.
  const auto& page = std::get<DeviceSyncBatch>(first->value).events;
  // A cursor names an origin device and the last sequence already held from it. Taken from the
  // last event of the page, it makes the next pull start with event 201.
  std::get<DeviceSyncPull>(rest.value).cursors = {
      {page.back().origin_device_id, page.back().sequence}};
  auto second = remote_asks(rest);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<DeviceSyncBatch>(second->value).events.size(), 50u);
  EXPECT_FALSE(std::get<DeviceSyncBatch>(second->value).has_more);
}

// The remote device runs the whole exchange against this node's service: it pulls this
// device's 450 journal events in three pages and merges them, then pushes its own journal
// (now holding those messages) back. A second exchange applies nothing anew.
TEST_F(DeviceSyncNodes, AnExchangeAppliesEveryEventOnceOnEachSide) {
  register_remote();
  journal_messages(450);
  auto other = storage::open_db(other_.dir);
  ASSERT_TRUE(other);
  const DeviceSyncLocal local{*other, other_.dir, other_key_, own_, own_key(), clock_};
  // Sends through remote_asks, so every pull and push crosses the real connection and is counted
  // in requests_.
  const DeviceSyncTransport send = [&](DeviceSyncRequest request) { return remote_asks(request); };
  const auto descriptor = remote_descriptor();

  auto first = pull_device_sync_pages(send, local, descriptor);
  ASSERT_TRUE(first) << first.error().debug();
  // This device had journalled the messages without storing them: the push brings them here.
  EXPECT_EQ(*first, (DeviceSyncCounters{450, 0, 0, 450, 0, 0}));
  // 450 events at 200 a page make pages of 200, 200 and 50, so three pulls and then three pushes.
  EXPECT_EQ(requests_, 3 + 3);
  // One notice for each pushed page, not one for each of the 450 messages.
  EXPECT_EQ(events_of("inbox-changed"), 3u);

  requests_ = 0;
  // The second exchange reads the whole journal again, as the 450 duplicates show. Repeating it is
  // harmless because known events are counted and not applied.
  auto second = pull_device_sync_pages(send, local, descriptor);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(*second, (DeviceSyncCounters{0, 450, 0, 0, 450, 0}));

  // One chat's restore pulls only and stops at the end of the journal.
  requests_ = 0;
  // The conversation key limits the pull to one chat and leaves out the push, so the last three
  // counters stay 0 and only the three pulls are sent.
  auto restore = pull_device_sync_pages(send, local, descriptor, friend_key_);
  ASSERT_TRUE(restore);
  EXPECT_EQ(*restore, (DeviceSyncCounters{0, 450, 0, 0, 0, 0}));
  EXPECT_EQ(requests_, 3);

  // After three merges of the same events the remote still holds 450 rows, so no message was
  // stored twice.
  auto count = other->count_table_rows("messages");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 450);
}

TEST_F(DeviceSyncNodes, ARefusedExchangeFailsWithTheReason) {
  // Not registered here: the first pull is refused and nothing is pushed.
  auto other = storage::open_db(other_.dir);
  ASSERT_TRUE(other);
  const DeviceSyncLocal local{*other, other_.dir, other_key_, own_, own_key(), clock_};
  const DeviceSyncTransport send = [&](DeviceSyncRequest request) { return remote_asks(request); };
  auto result = pull_device_sync_pages(send, local, remote_descriptor());
  ASSERT_FALSE(result);
  // The refusal surfaces as an Internal error that carries the peer's reason in its debug text.
  // The single request shows that it is neither retried nor followed by a push.
  EXPECT_EQ(result.error().kind(), core::AppErrorKind::Internal);
  EXPECT_NE(result.error().debug().find("unknown_device"), std::string::npos);
  EXPECT_EQ(requests_, 1);
  // A push answered with a page is no answer for a push.
  const DeviceSyncTransport wrong =
      [](DeviceSyncRequest request) -> core::Result<DeviceSyncResponse> {
    // The empty page has has_more false, which ends the pull phase normally and lets the exchange
    // reach the push.
    if (std::holds_alternative<DeviceSyncPull>(request.value)) {
      return DeviceSyncResponse{DeviceSyncBatch{}};
    }
    return DeviceSyncResponse{DeviceSyncBatch{}};
  };
  // One journalled event is needed here: with an empty journal no push would be sent and the wrong
  // answer would never be seen.
  records::CanonicalMessageEvent m;
  m.message_id = "mine";
  m.conversation_key = friend_key_;
  m.created_at = "2026-03-01T09:00:00+00:00";
  ASSERT_TRUE(*storage::sync_journal_append(*other, other_key_, friend_key_,
                                            storage::SyncEventKind::MessageOut, "mine",
                                            *m.serialize(), clock_));
  auto unexpected = pull_device_sync_pages(wrong, local, remote_descriptor());
  ASSERT_FALSE(unexpected);
  EXPECT_NE(unexpected.error().debug().find("unexpected_response"), std::string::npos);
}

// The asking side's rounds: a device that always has more is asked 200 times before the push
// starts; an empty answer with an empty local journal sends no push at all.
TEST_F(DeviceSyncNodes, TheExchangeBoundsItsRounds) {
  auto other = storage::open_db(other_.dir);
  ASSERT_TRUE(other);
  const DeviceSyncLocal local{*other, other_.dir, other_key_, own_, own_key(), clock_};
  // The transport below is a script with no network behind it. These variables count its calls,
  // hold the sequence of the last event it gave out, and choose between an empty peer and one that
  // never runs out.
  int pulls = 0;
  int pushes = 0;
  std::int64_t next = 0;
  bool endless = false;
  const DeviceSyncTransport send =
      [&](DeviceSyncRequest request) -> core::Result<DeviceSyncResponse> {
    if (auto* pull = std::get_if<DeviceSyncPull>(&request.value)) {
      ++pulls;
      if (!endless) {
        return DeviceSyncResponse{DeviceSyncBatch{}};
      }
      // The cursor follows the merged pages.
      EXPECT_EQ(pull->cursors.empty() ? 0 : pull->cursors[0].applied_sequence, next);
      // Advanced only after the cursor check. The first pull has no cursor and matches 0, the
      // second must carry sequence 1, and so on up to the limit.
      ++next;
      records::CanonicalMessageEvent m;
      m.message_id = fmt::format("endless-{}", next);
      m.conversation_key = friend_key_;
      m.created_at = "2026-03-01T09:00:00+00:00";
      DeviceSyncBatch batch;
      // Each page holds one new event. For next = 1 the last field is 00000000000003e9:00000001,
      // since 1000 + 1 is 3e9 in hexadecimal, and it grows with every event.
      batch.events.push_back({"dev-a", next, friend_key_, "message_out", m.message_id,
                              *m.serialize(), fmt::format("{:016x}:{:08x}", 1000 + next, next)});
      batch.has_more = true;
      return DeviceSyncResponse{std::move(batch)};
    }
    ++pushes;
    // Reports every received event as applied, so pushed_applied afterwards equals the number of
    // events that were really sent.
    const auto count = std::get<DeviceSyncPush>(request.value).events.size();
    return DeviceSyncResponse{DeviceSyncPushAck{static_cast<std::uint32_t>(count), 0, 0}};
  };
  auto quiet = pull_device_sync_pages(send, local, remote_descriptor());
  ASSERT_TRUE(quiet);
  EXPECT_EQ(pulls, 1);
  EXPECT_EQ(pushes, 0);

  endless = true;
  // Only the pulls need a reset; the quiet exchange has just been shown to send no push.
  pulls = 0;
  auto bounded = pull_device_sync_pages(send, local, remote_descriptor());
  ASSERT_TRUE(bounded) << bounded.error().debug();
  EXPECT_EQ(pulls, 200);
  EXPECT_EQ(bounded->pulled_applied, 200u);
  EXPECT_EQ(pushes, 1);  // the 200 merged messages, journalled here, in one page
  EXPECT_EQ(bounded->pushed_applied, 200u);
}

// A push that arrives while the master password changes waits for the change and is merged
// under the new key.
TEST_F(DeviceSyncNodes, APushDuringAKeyChangeIsStoredUnderTheNewKey) {
  register_remote();
  DeviceSyncPush push;
  push.descriptor = remote_descriptor();
  for (int i = 1; i <= 3; ++i) {
    records::CanonicalMessageEvent m;
    m.message_id = fmt::format("pushed-{}", i);
    m.conversation_key = friend_key_;
    m.text = fmt::format("pushed text {}", i);
    m.created_at = "2026-03-01T09:00:00+00:00";
    // The fixed zeros give eight digits after the colon only while i is a single digit.
    push.events.push_back({"dev-remote", i, friend_key_, "message_out", m.message_id,
                           *m.serialize(), fmt::format("00000000000003e8:0000000{}", i)});
  }
  const core::Bytes new_key(32, 11);
  // Declared outside the block so that the answer outlives the key change object.
  std::optional<core::Result<DeviceSyncResponse>> answer;
  {
    testing::KeyChangeThread change(profile_->key_gate(),
                                    [&] { profile_->set_storage_key(new_key); });
    // Sent while the change is in progress. The call keeps handling events until the answer
    // arrives, which it can do only after the push has got past the key gate.
    answer = remote_asks(DeviceSyncRequest{push});
    change.join();
    // Proves that the push really had to wait. Otherwise the test could also pass when the two
    // merely ran one after the other.
    EXPECT_TRUE(change.saw_a_waiter());
  }
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->value, (DeviceSyncAnswer{DeviceSyncPushAck{3, 0, 0}}));
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db);
  auto chat = storage::direct_chat_id_by_contact(*db, "friend");
  ASSERT_TRUE(chat && *chat);
  // Reading with new_key is the actual proof: text stored under the old key would not come back as
  // the plain text expected below.
  auto messages = storage::list_chat_messages(*db, new_key, **chat);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].text, "pushed text 1");
}

// The nearby sync starts one exchange with an active own device when the mode is "nearby", and
// not again within ten minutes; the exchange's request reaches the node's command channel.
TEST_F(DeviceSyncNodes, TheNearbySyncRunsForAnActiveDeviceOnlyWhenTheModeSaysSo) {
  const PeerId device = remote_->local_peer_id();
  auto set_mode = [&](const std::string& mode) {
    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::store_device_sync_mode(*db, mode));
  };
  // Runs the step and answers the pull it sends, if any, with an empty page; whether one came.
  auto started = [&]() {
    const auto* stamp = state_->devices.nearby_sync_stamps.find(device);
    const bool had_stamp = stamp != nullptr;
    // The value is copied before the step runs, because the step may replace the stamp that the
    // pointer refers to.
    const std::chrono::steady_clock::time_point before =
        had_stamp ? *stamp : std::chrono::steady_clock::time_point{};
    bool done = false;
    // The coroutine uses locals of this function by reference, so the wait for done below must
    // finish before they go out of scope.
    boost::asio::co_spawn(
        swarm_->executor(),
        [&]() -> Task<void> {
          auto step = start_nearby_own_device_sync(*ctx_, device);
          co_await std::move(step);
          done = true;
        },
        [](std::exception_ptr error) { EXPECT_FALSE(error) << "step threw"; });
    EXPECT_TRUE(run_until([&] { return done; }));
    const auto* after = state_->devices.nearby_sync_stamps.find(device);
    // A first stamp or a changed one means that the step started an exchange; an unchanged one
    // means that it declined.
    if (after == nullptr || (had_stamp && before == *after)) {
      return false;  // not started: the step took no stamp
    }
    std::optional<SendDeviceSyncRequest> sent;
    EXPECT_TRUE(run_until([&] {
      // Other commands in the channel are taken and dropped until the sync request turns up. It is
      // moved out whole, because its reply channel is needed for the answer below.
      while (auto command = receiver_->try_recv()) {
        if (auto* sync = std::get_if<SendDeviceSyncRequest>(&*command)) {
          sent.emplace(std::move(*sync));
        }
      }
      return sent.has_value();
    }));
    if (!sent) {
      return false;
    }
    auto request = DeviceSyncRequest::from_cbor(sent->request);
    EXPECT_TRUE(request);
    EXPECT_EQ(sent->peer, device);
    if (request) {
      EXPECT_TRUE(std::holds_alternative<DeviceSyncPull>(request->value));
      // The roles are reversed in this test: this node is the one asking, so the descriptor must
      // name its own peer.
      EXPECT_EQ(descriptor_of_request(*request).device_peer_id, self_.to_string());
    }
    // An empty page ends the pull, and as this test journals nothing, no push has to be answered
    // after it.
    sent->reply.send(DeviceSyncResponse{DeviceSyncBatch{}}.to_cbor());
    return true;
  };
  struct Row {
    const char* what;
    std::function<void()> setup;
    bool starts;
  };
  // The rows build on each other and must stay in this order; nothing is reset between them. The
  // nearby mode set in the second row and the device registered in the third are what let the
  // fourth start. That start leaves the stamp that blocks the fifth, and advancing the clock by
  // exactly the pause is enough for the sixth.
  const std::vector<Row> rows = {
      {"manual mode",
       [&] {
         register_remote();
         set_mode("manual");
       },
       false},
      {"not a device of the account",
       [&] {
         exec("DELETE FROM account_devices");
         set_mode("nearby");
       },
       false},
      {"locked",
       [&] {
         register_remote();
         profile_->locked_ = true;
       },
       false},
      {"an active device, nearby mode", [&] { profile_->locked_ = false; }, true},
      {"again within ten minutes", [] {}, false},
      {"after ten minutes", [&] { clock_.advance(kNearbySyncPause); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.setup();
    EXPECT_EQ(started(), row.starts);
  }
}

}  // namespace
}  // namespace halvo::p2p
