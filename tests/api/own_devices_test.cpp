// The own-device and pairing commands through the registry on a real profile store: the device
// list with this device first, renaming, switching a device off and on, the sync mode, beginning
// and withdrawing a pairing, and the joining side against a stand-in for the showing device
// (every refusal and the recorded device).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/commands/own_devices.h"
#include "api/main_road_fixture.h"
#include "core/base64.h"
#include "core/time.h"
#include "storage/db.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"
#include "storage/local_device.h"
#include "storage/pairing_codes.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::body;
using test::Party;
using test::test_peer_id;

// The reason goes into the JSON unescaped, which fits the plain words used in this file; one with
// a quote or backslash would need escaping.
std::string rejected_json(std::string_view reason) {
  return R"({"code":"pairing_rejected","message":")" + std::string(reason) + R"("})";
}

// A device of the party's account, as the account would sign it.
records::DeviceDescriptor signed_device(const crypto::Ed25519KeyPair& account,
                                        const std::string& device_id, const std::string& peer) {
  // Every signed field has to be filled before canonical_text() is taken, since the signature
  // covers that text. A test that changes a field afterwards would hold a descriptor whose
  // signature no longer fits.
  records::DeviceDescriptor d;
  d.version = 2;
  d.account_id = core::base64_encode(account.public_key());
  d.device_id = device_id;
  // Not a real key, only a text that differs per device. Recording a device and the pairing checks
  // both accept it.
  d.device_signing_public_key = "key-" + device_id;
  d.device_peer_id = peer;
  const auto now = std::chrono::system_clock::now();
  // Issued a minute ago and valid for 86,400 seconds, one day, so the descriptor is in force
  // whenever the test runs and a small clock difference does not put its issue time in the future.
  d.issued_at = core::format_rfc3339(now - 60s);
  d.expires_at = core::format_rfc3339(now + 86'400s);
  d.registry_epoch = 1;
  d.app_version = "1.26.60";
  // Kept in a named variable because the view handed to sign() only points into it.
  const std::string text = d.canonical_text();
  const auto signature =
      account.sign(core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  d.signature_by_account = core::base64_encode(core::ByteView(signature.data(), signature.size()));
  return d;
}

// Clones the session's key, so the caller can go on signing with its own copy. The helper returns
// a value and so cannot use ASSERT, which returns without one; on a missing session it records the
// failure and hands out a fresh key instead of reading a null session.
crypto::Ed25519KeyPair account_key(Party& party) {
  auto session = party.h.port.session();
  EXPECT_TRUE(session);
  return session ? session->signing_key.clone() : crypto::Ed25519KeyPair::generate();
}

// Reads the id straight from the profile store, so the commands' answers are compared with what is
// stored and not with another command's answer.
std::string local_device_id(Party& party) {
  auto db = storage::open_db(party.h.port.active_profile_location());
  EXPECT_TRUE(db);
  auto local = storage::get_local_device(*db);
  // Two layers are checked: the read itself worked, and a local device is on record. If either
  // fails, the test is marked failed and an empty id is returned.
  EXPECT_TRUE(local && *local);
  return (local && *local) ? (*local)->device_id : std::string();
}

// Writes the device directly into the store, without a pairing; seen_at comes back as its
// last_seen_at. A failed ASSERT leaves only this helper, and the calling test runs on.
void record_device(Party& party, const records::DeviceDescriptor& d, const std::string& seen_at) {
  auto db = storage::open_db(party.h.port.active_profile_location());
  ASSERT_TRUE(db);
  ASSERT_TRUE(storage::upsert_account_device(*db, d, seen_at));
}

TEST(OwnDevices, ThisDeviceIsListedFirstThenTheOthersNewestFirst) {
  Party bob("Bob", 61);
  const auto account = account_key(bob);
  record_device(bob, signed_device(account, "dev-old", test_peer_id(62)),
                "2026-05-01T08:00:00+00:00");
  // Recorded second and seen in 2099, later than the clock of any run. It still comes after this
  // device, whose own last_seen_at is empty, so this device's place does not depend on a seen
  // time.
  record_device(bob, signed_device(account, "dev-new", test_peer_id(63)),
                "2099-05-01T09:00:00+00:00");
  json::value list = bob.ok("list_own_devices");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 3u);
  EXPECT_EQ(json::serialize(list.as_array()[0]),
            R"({"device_id":")" + local_device_id(bob) + R"(","device_peer_id":")" + bob.peer_id +
                R"(","status":"active","first_seen_at":"","last_seen_at":"","is_current":true,)"
                R"("label":"Linux","app_version":"1.26.60"})");
  EXPECT_EQ(list.as_array()[1].at("device_id"), "dev-new");
  EXPECT_EQ(list.as_array()[1].at("is_current"), false);
  // A device that was recorded without a label shows null, not an empty text.
  EXPECT_EQ(list.as_array()[1].at("label"), nullptr);
  EXPECT_EQ(list.as_array()[2].at("device_id"), "dev-old");
  EXPECT_EQ(list.as_array()[2].at("last_seen_at"), "2026-05-01T08:00:00+00:00");
}

TEST(OwnDevices, RenameTakesOneToSixtyCharactersTrimmed) {
  Party bob("Bob", 64);
  // The letter takes two bytes in UTF-8, so sixty of them are 120 bytes. Accepting them, and
  // refusing one more, shows that the limit counts characters.
  std::string sixty;
  for (int i = 0; i < 60; ++i)
    sixty += "я";
  struct Row {
    std::string label;
    std::optional<std::string> stored;  // none: refused
  };
  // Trimming comes before the length check: the first label loses its spaces and newline and is
  // stored as "Work laptop", while three spaces shrink to nothing and are refused just like an
  // empty label.
  const std::vector<Row> rows = {
      {"  Work laptop \n", "Work laptop"},
      {sixty, sixty},
      {sixty + "я", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    test::Answer answer = bob.call("rename_own_device", body({{"label", row.label}}));
    if (row.stored) {
      EXPECT_TRUE(answer.ok) << answer.json;
      // The label is read back through the list, at index 0, where this device stands.
      EXPECT_EQ(bob.ok("list_own_devices").as_array()[0].at("label"), row.stored->c_str());
    } else {
      EXPECT_EQ(answer.json, R"({"code":"internal","message":"invalid_device_label"})");
    }
  }
}

TEST(OwnDevices, AnotherDeviceIsSwitchedOffAndOnButNotThisOne) {
  Party bob("Bob", 65);
  record_device(bob, signed_device(account_key(bob), "dev-a", test_peer_id(66)),
                "2026-05-01T08:00:00+00:00");
  // Builds the arguments as raw JSON, because "enabled" has to be a bare true or false and not a
  // quoted text.
  auto enable = [&](const std::string& id, bool on) {
    return bob.call("set_own_device_enabled",
                    R"({"deviceId":")" + id + R"(","enabled":)" + (on ? "true" : "false") + "}");
  };
  EXPECT_EQ(enable("dev-a", false).json, "true");
  // Index 1 is dev-a, as this device takes index 0. Switching it off changes its status but keeps
  // it in the list, so that it can be switched on again.
  EXPECT_EQ(bob.ok("list_own_devices").as_array()[1].at("status"), "disabled_local");
  EXPECT_EQ(enable("dev-a", true).json, "true");
  EXPECT_EQ(bob.ok("list_own_devices").as_array()[1].at("status"), "active");
  EXPECT_EQ(enable("no-such-device", false).json,
            R"({"code":"internal","message":"device not found"})");
  // The id exists this time, so the refusal is of another kind than "device not found": a device
  // cannot switch itself off.
  EXPECT_EQ(enable(local_device_id(bob), false).json,
            test::error_json(core::AppErrorKind::IllegalState));
}

TEST(OwnDevices, SyncModeIsManualUntilSetExactly) {
  Party bob("Bob", 67);
  EXPECT_EQ(bob.ok("get_device_sync_mode"), "manual");
  // Mode names are matched exactly, so a capital letter is enough for a refusal, and the refused
  // call leaves the stored mode as it was.
  EXPECT_EQ(bob.call("set_device_sync_mode", body({{"mode", "Nearby"}})).json,
            R"({"code":"internal","message":"invalid_sync_mode"})");
  EXPECT_EQ(bob.ok("get_device_sync_mode"), "manual");
  bob.ok("set_device_sync_mode", body({{"mode", "nearby"}}));
  EXPECT_EQ(bob.ok("get_device_sync_mode"), "nearby");
}

TEST(OwnDevices, EveryCommandButCancelRefusesALockedProfile) {
  Party bob("Bob", 68);
  bob.h.port.lock();
  // The device "d" is not on record and the pairing code has nothing after its prefix, yet each
  // call answers ProfileLocked: the lock is checked before the arguments are looked at.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"list_own_devices", "{}"},
      {"rename_own_device", body({{"label", "x"}})},
      {"set_own_device_enabled", R"({"deviceId":"d","enabled":true})"},
      {"begin_device_pairing", "{}"},
      {"get_device_sync_mode", "{}"},
      {"set_device_sync_mode", body({{"mode", "manual"}})},
      {"complete_device_pairing", body({{"code", "halvo-pair:1:"}})},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(bob.call(name, args).json, test::error_json(core::AppErrorKind::ProfileLocked))
        << name;
  }
  // The refused begin_device_pairing left no secrets behind. Cancelling then succeeds with nothing
  // to cancel, so a caller may do it at any time.
  EXPECT_FALSE(bob.h.port.pending_pairing().has_value());
  EXPECT_EQ(bob.call("cancel_device_pairing").json, "null");
}

TEST(OwnDevices, ABegunPairingHoldsTheCodesSecretsUntilWithdrawn) {
  Party bob("Bob", 69);
  bob.h.port.node_.listen_addresses = {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001",
                                       "/ip4/203.0.113.7/udp/4001/quic-v1"};
  // Taken before the commands run, to give the expiry checks a lower bound.
  const auto before = std::chrono::system_clock::now();
  json::value first = bob.ok("begin_device_pairing");
  json::value second = bob.ok("begin_device_pairing");
  ASSERT_TRUE(first.is_object() && second.is_object());
  EXPECT_NE(first.at("code"), second.at("code"));

  // Decoding needs a time to judge the expiry by; the earlier moment cannot find the code expired.
  auto decoded = storage::decode_pairing_code(std::string(second.at("code").as_string()), before);
  ASSERT_TRUE(std::holds_alternative<records::DevicePairingCode>(decoded));
  const auto& code = std::get<records::DevicePairingCode>(decoded);
  EXPECT_EQ(code.peer_id, bob.peer_id);
  // The loopback address is left out, as another device could not dial it, and the private TCP
  // address leads.
  EXPECT_EQ(code.addresses, (std::vector<std::string>{"/ip4/192.168.1.20/tcp/4001",
                                                      "/ip4/203.0.113.7/udp/4001/quic-v1"}));
  EXPECT_EQ(code.expires_at, std::string(second.at("expires_at").as_string()));
  const auto expires = core::parse_rfc3339(code.expires_at);
  ASSERT_TRUE(expires);
  // The code lives 300 seconds. The lower bound is floored because the expiry may be written in
  // whole seconds: begun at 12:00:00.9, it may read 12:05:00, which is less than 300 seconds
  // later. The upper bound leaves two seconds for the run itself.
  EXPECT_GE(*expires, std::chrono::floor<std::chrono::seconds>(before) + 300s);
  EXPECT_LE(*expires, before + 302s);

  // Only the second code is pending, with its key as the code carries it.
  auto pending = bob.h.port.pending_pairing();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->pairing_id, code.pairing_id);
  // The pending key is not held as a plain string, so it is compared through its own equals() with
  // a view of the code's bytes.
  EXPECT_TRUE(pending->psk_b64.equals(core::ByteView(
      reinterpret_cast<const std::uint8_t*>(code.psk_b64.data()), code.psk_b64.size())));
  EXPECT_EQ(pending->expires_at, *expires);

  EXPECT_EQ(bob.call("cancel_device_pairing").json, "null");
  EXPECT_FALSE(bob.h.port.pending_pairing());
  // Begun anew, because the cancel above already removed the pairing and the lock would have
  // nothing to withdraw.
  bob.ok("begin_device_pairing");
  bob.h.port.lock();
  EXPECT_FALSE(bob.h.port.pending_pairing()) << "a lock withdraws the pairing";
}

TEST(OwnDevices, PairingCodeAddresses) {
  struct Row {
    const char* name;
    std::vector<std::string> listen;
    std::vector<std::string> carried;
  };
  const std::string relay_a = "/ip4/198.51.100.1/tcp/4001/p2p/12D3KooWRelayA/p2p-circuit";
  const std::string relay_b = "/ip4/198.51.100.2/tcp/4001/p2p/12D3KooWRelayB/p2p-circuit";
  const std::string relay_c = "/ip4/198.51.100.3/tcp/4001/p2p/12D3KooWRelayC/p2p-circuit";
  const std::vector<Row> rows = {
      {"nothing dialable", {"/ip4/0.0.0.0/tcp/1", "/ip6/::1/tcp/1", "/ip6/fe80::1/tcp/1"}, {}},
      {"private TCP before public QUIC, repeats dropped",
       {"/ip4/203.0.113.7/udp/1/quic-v1", "/ip4/10.0.0.2/tcp/1", "/ip4/10.0.0.2/tcp/1"},
       {"/ip4/10.0.0.2/tcp/1", "/ip4/203.0.113.7/udp/1/quic-v1"}},
      {"three direct at most",
       {"/ip4/10.0.0.4/tcp/1", "/ip4/10.0.0.3/tcp/1", "/ip4/10.0.0.2/tcp/1", "/ip4/10.0.0.1/tcp/1"},
       {"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/1", "/ip4/10.0.0.3/tcp/1"}},
      {"two relayed at most, in listed order; one may be counted twice",
       {relay_c, relay_a, relay_b, "/ip4/10.0.0.1/tcp/1"},
       {"/ip4/10.0.0.1/tcp/1", relay_a, relay_b, relay_c, relay_a}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pairing_code_addresses(row.listen), row.carried);
  }
}

class JoiningDevice : public ::testing::Test {
 protected:
  // bob_ must be built before account_, whose key is cloned from Bob's open session; the
  // declaration order of the members below ensures it.
  JoiningDevice() : bob_("Bob", 70), account_(account_key(bob_)) {}

  // Makes a code as the showing device would at the given moment, so a moment in the past yields a
  // code that has already expired.
  std::string code_from(const std::string& peer, std::chrono::system_clock::time_point at,
                        std::vector<std::string> addresses = {}) {
    return storage::create_pairing_code(peer, std::move(addresses), at).code;
  }
  test::Answer join(const std::string& code) {
    return bob_.call("complete_device_pairing", body({{"code", code}}));
  }

  Party bob_;
  crypto::Ed25519KeyPair account_;
  std::string shower_ = test_peer_id(71);
};

TEST_F(JoiningDevice, TheShowingDeviceIsRecordedOnceItProvesItself) {
  std::optional<records::DevicePairRequest> sent;
  bob_.h.port.pair_answer = [&](const records::DevicePairRequest& request) {
    sent = request;
    return records::DevicePairResponse::paired(signed_device(account_, "dev-shower", shower_),
                                               "  Desk PC  ");
  };
  const auto now = std::chrono::system_clock::now();
  // One of the two addresses is unreadable, which does not spoil the code: the join still goes
  // through.
  const std::string code = code_from(shower_, now, {"/ip4/192.168.1.5/tcp/4001", "not an address"});
  // Blanks and newlines around a pasted code are ignored.
  test::Answer answer = join("\n  " + code + "  \n");
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(bob_.h.port.node_calls(), (std::vector<std::string>{"pair " + shower_ + " 1"}));

  // Decoding the same code gives the id and key that the request must have carried. std::get
  // throws if the code did not decode.
  auto decoded = std::get<records::DevicePairingCode>(storage::decode_pairing_code(code, now));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->protocol_version, "/halvo/device-pair/1.0.0");
  EXPECT_EQ(sent->pairing_id, decoded.pairing_id);
  EXPECT_EQ(sent->psk_b64, decoded.psk_b64);
  EXPECT_EQ(sent->device_label, "Linux");
  EXPECT_EQ(sent->descriptor.device_id, local_device_id(bob_));
  EXPECT_EQ(sent->descriptor.device_peer_id, bob_.peer_id);
  // The request carries a full descriptor of this device, signed by the account, so the showing
  // device can check it in turn.
  EXPECT_TRUE(storage::verify_device_descriptor(sent->descriptor, bob_.public_key, now));

  json::value list = bob_.ok("list_own_devices");
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(list.as_array()[1].at("device_id"), "dev-shower");
  EXPECT_EQ(list.as_array()[1].at("device_peer_id"), shower_.c_str());
  // The label from the answer is stored trimmed.
  EXPECT_EQ(list.as_array()[1].at("label"), "Desk PC");
}

TEST_F(JoiningDevice, Refusals) {
  const auto now = std::chrono::system_clock::now();
  const auto stranger = crypto::Ed25519KeyPair::generate();
  using Response = records::DevicePairResponse;
  // "sent" tells whether the node was asked at all. It separates refusals made from the code alone
  // from those that follow an answer, even where the error is the same, as with PeerNotReachable.
  struct Row {
    const char* name;
    std::string code;
    std::function<core::Result<Response>()> answer;  // null: the device never answers
    std::string error;
    bool sent;
  };
  // Turns a fixed response into a function that returns it on demand; the response is copied into
  // the function, so each row owns its answer.
  auto answering = [](Response r) { return [r] { return core::Result<Response>(r); }; };
  // Put together by hand because the paired() helper takes a descriptor, and this answer must lack
  // one.
  Response bare_paired;
  bare_paired.status = "paired";
  // The status is matched exactly, so "Paired" counts as a refusal. With no reason given, the
  // caller gets the general word "rejected".
  Response other_case = Response::rejected("x");
  other_case.status = "Paired";
  other_case.reason.reset();
  // The first four codes are refused before the node is called. In the last two rows the peer is
  // the expected one but another account signed, and then the account is right but the descriptor
  // names peer 72 where the code named 71; both checks are needed.
  const std::vector<Row> rows = {
      {"not a code", "halvo-invite:3:abc", nullptr, rejected_json("invalid_pairing_code"), false},
      {"a code long past its expiry", code_from(shower_, now - 1h), nullptr,
       rejected_json("pairing_code_expired"), false},
      {"a peer id that does not read", code_from("not-a-peer", now), nullptr,
       test::error_json(core::AppErrorKind::PeerNotReachable), false},
      {"this device's own code", code_from(bob_.peer_id, now), nullptr,
       rejected_json("self_pairing"), false},
      {"no answer", code_from(shower_, now), nullptr,
       test::error_json(core::AppErrorKind::PeerNotReachable), true},
      {"a wrong code", code_from(shower_, now), answering(Response::rejected("pairing_mismatch")),
       rejected_json("pairing_mismatch"), true},
      {"a used code", code_from(shower_, now), answering(Response::rejected("no_active_pairing")),
       rejected_json("no_active_pairing"), true},
      {"a refusal without a reason", code_from(shower_, now), answering(other_case),
       rejected_json("rejected"), true},
      {"paired without a descriptor", code_from(shower_, now), answering(bare_paired),
       test::error_json(core::AppErrorKind::InvalidSignature), true},
      {"a device of another account", code_from(shower_, now),
       answering(Response::paired(signed_device(stranger, "dev-x", shower_), std::nullopt)),
       rejected_json("descriptor_rejected"), true},
      {"another device of the account", code_from(shower_, now),
       answering(
           Response::paired(signed_device(account_, "dev-y", test_peer_id(72)), std::nullopt)),
       rejected_json("descriptor_peer_mismatch"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so that the count below belongs to this join only.
    bob_.h.port.clear_node_calls();
    if (row.answer) {
      bob_.h.port.pair_answer = [&](const records::DevicePairRequest&) { return row.answer(); };
    } else {
      // An empty function stands for a device that does not answer.
      bob_.h.port.pair_answer = nullptr;
    }
    test::Answer answer = join(row.code);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, row.error);
    EXPECT_EQ(bob_.h.port.node_calls().size(), row.sent ? 1u : 0u);
  }
  EXPECT_EQ(bob_.ok("list_own_devices").as_array().size(), 1u) << "no device was recorded";
}

}  // namespace
}  // namespace halvo::api
