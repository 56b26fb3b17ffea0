// The voice-call commands over real profiles (two parties, real SQLite stores) and a call port
// of the test's own: the current call is a real call-manager slot on virtual time, and the node
// is a script of acknowledgements that records every signal it is handed.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "api/call_port.h"
#include "api/commands/call_signals.h"
#include "api/main_road_fixture.h"
#include "core/active_proxy.h"
#include "core/time.h"
#include "p2p/calls/call_log_store.h"
#include "p2p/calls/inbound_call_signals.h"
#include "records/signal_signing.h"
#include "shell/gtk/calls/call_media_log.h"
#include "storage/db.h"
#include "storage/proxies.h"
#include "webrtc/dtls_fingerprint_signature.h"

namespace halvo::api::test {
namespace {

namespace json = boost::json;
using K = core::AppErrorKind;
using namespace std::chrono_literals;

// The clock, the slot and the recorded signals live in one object, so a test can set the scene,
// run a command through the fixture, and then read what the command did to each. Call state
// changes go through the real p2p functions on slot_, which means their refusals are genuine; the
// signalling and ICE answers come from what the test scripted.
class ScriptedCalls final : public CallPort {
 public:
  // One signal handed to the port. waited is true when it came through send_call_signal, where the
  // caller blocks for an acknowledgement, and false when it came through submit_call_signal, which
  // returns nothing.
  struct Sent {
    address::PeerId peer;
    records::CallSignal signal;
    bool waited = false;
  };

  // media_log_ is given clock_ here, so clock_ has to be declared before it: members are
  // initialised in declaration order, whatever the order of this list.
  explicit ScriptedCalls(std::filesystem::path log_folder) : media_log_(log_folder, clock_) {}

  // Returns a copy made under the lock, so a caller can go on reading it after a later command has
  // changed or emptied the slot.
  std::optional<p2p::ActiveCall> current_call() const override {
    std::lock_guard lock(mutex_);
    return slot_;
  }
  core::Result<p2p::ActiveCall> begin_outbound_call(std::string call_id, std::string chat_id,
                                                    std::string key, std::string device) override {
    std::lock_guard lock(mutex_);
    return p2p::start_outbound_call(slot_, clock_, std::move(call_id), std::move(chat_id),
                                    std::move(key), std::move(device));
  }
  core::Result<p2p::ActiveCall> answer_call(std::string_view call_id) override {
    std::lock_guard lock(mutex_);
    return p2p::answer_inbound_call(slot_, clock_, call_id);
  }
  // Takes no lock itself, because end_call does. std::mutex is not recursive, so locking here as
  // well would be undefined behaviour, in practice a deadlock.
  core::Result<p2p::FinishedCall> hangup_call(std::string_view call_id) override {
    return end_call(call_id, p2p::CallEndReason::HangupLocal);
  }
  core::Result<p2p::FinishedCall> reject_call(std::string_view call_id) override {
    std::lock_guard lock(mutex_);
    return p2p::reject_inbound_call(slot_, clock_, call_id);
  }
  // The shared way out of a call. Tests also call it directly to empty the slot without running a
  // command, which leaves no log row, event or signal behind.
  core::Result<p2p::FinishedCall> end_call(std::string_view call_id,
                                           p2p::CallEndReason reason) override {
    std::lock_guard lock(mutex_);
    return p2p::finish_call(slot_, clock_, call_id, reason);
  }
  // Works on the slot alone and needs no clock: it changes which device the call is pinned to, and
  // p2p decides whether the call id and state allow it.
  core::Result<p2p::ActiveCall> record_call_offer(std::string_view call_id,
                                                  std::string device) override {
    std::lock_guard lock(mutex_);
    return p2p::repin_call_device(slot_, call_id, std::move(device));
  }
  // Takes the current time from the manual clock, so an unanswered call runs out only when a test
  // advances clock_, not because the test is slow.
  std::optional<p2p::FinishedCall> expire_stale_call() override {
    std::lock_guard lock(mutex_);
    return p2p::expire_unanswered_call(slot_, clock_, clock_.wall_now());
  }
  const core::Clock& clock() const override { return clock_; }

  // Answered from the script in order; an empty script is a node that never answers.
  core::Result<records::CallSignalAck> send_call_signal(
      address::PeerId peer, std::vector<address::Multiaddr> /*routes*/, records::CallSignal signal,
      std::chrono::milliseconds /*wait*/) override {
    std::lock_guard lock(mutex_);
    // The call id must be read before the next line moves the signal into sent_; the
    // acknowledgement at the end still needs it.
    const core::Uuid id = p2p::call_signal_call_id(signal.body);
    // Recorded before the verdict is looked at, so a refused or undelivered signal counts in
    // sent() too. Tests rely on this when they count the offer that reached no device.
    sent_.push_back({std::move(peer), std::move(signal), true});
    if (acks_.empty()) {
      return core::fail(K::PeerNotReachable);
    }
    // A verdict is consumed by one waited signal. With script({true}) the first send is accepted,
    // and a second would find the queue empty and fail as unreachable.
    auto verdict = acks_.front();
    acks_.pop_front();
    // This tests whether there is a verdict, not its value: an empty entry means undelivered,
    // while false is a delivered refusal and is returned below as an acknowledgement.
    if (!verdict) {
      return core::fail(K::PeerNotReachable);
    }
    return records::CallSignalAck{id, *verdict};
  }
  // Uses up no verdict, so hangups and ICE candidates sent this way do not disturb the script
  // meant for offers and answers.
  void submit_call_signal(address::PeerId peer, std::vector<address::Multiaddr> /*routes*/,
                          records::CallSignal signal) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::move(peer), std::move(signal), false});
  }
  void append_call_media_diagnostic(std::string_view level, std::string_view message) override {
    media_log_.append(level, message);
  }
  // Has three outcomes: a list from the node, success with no list when the node gave no answer in
  // time, and an error. Each question is recorded first, whichever of them is returned.
  core::Result<std::optional<std::vector<p2p::IceServerEntry>>> call_ice_servers(
      address::PeerId peer) override {
    std::lock_guard lock(mutex_);
    ice_asked_.push_back(std::move(peer));
    return ice_answer_;
  }
  void report_call_media_ice_outcome(address::PeerId peer, core::Uuid call_id,
                                     bool connected) override {
    std::lock_guard lock(mutex_);
    outcomes_.push_back({std::move(peer), call_id, connected});
  }

  // One report from report_call_media_ice_outcome, kept in the order of arrival with its ids
  // already parsed.
  struct Outcome {
    address::PeerId peer;
    core::Uuid call_id;
    bool connected = false;
  };
  // The node's answer to an ICE-server question; none: it did not answer in time.
  void script_ice(core::Result<std::optional<std::vector<p2p::IceServerEntry>>> answer) {
    std::lock_guard lock(mutex_);
    ice_answer_ = std::move(answer);
  }
  std::vector<address::PeerId> ice_asked() const {
    std::lock_guard lock(mutex_);
    return ice_asked_;
  }
  std::vector<Outcome> outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

  // Each entry: accepted (true), refused (false) or undelivered (none).
  void script(std::initializer_list<std::optional<bool>> verdicts) {
    // assign replaces the queue, so verdicts left over from an earlier step of the same test
    // cannot leak into the next one.
    std::lock_guard lock(mutex_);
    acks_.assign(verdicts.begin(), verdicts.end());
  }
  // Overwrites the slot without any check of what was in it, and goes past the commands, so no
  // event, signal or log row comes from it.
  void place(p2p::ActiveCall call) {
    std::lock_guard lock(mutex_);
    slot_ = std::move(call);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // Public so that tests can advance it. Calls, expiry and the media log read this one clock,
  // which keeps durations and deadlines exact. It must stay above media_log_, which is built from
  // it.
  core::ManualClock clock_{std::chrono::system_clock::time_point(1'800'000'000s)};

 private:
  mutable std::mutex mutex_;  // guards slot_, acks_, sent_ and the ICE members
  p2p::CallSlot slot_;
  std::deque<std::optional<bool>> acks_;
  std::vector<Sent> sent_;
  // Starts as a success holding no list, which is the node that did not answer in time, so a test
  // that scripts nothing gets the fallback path rather than an error.
  core::Result<std::optional<std::vector<p2p::IceServerEntry>>> ice_answer_{std::nullopt};
  std::vector<address::PeerId> ice_asked_;
  std::vector<Outcome> outcomes_;
  shell::CallMediaLog media_log_;
};

// An SDP whose only use here is its sha-256 fingerprint line.
std::string sdp_with_fingerprint() {
  // Builds 32 byte pairs joined by 31 colons, the written form of a sha-256 digest. The digest
  // matches no certificate; it only has to be well-formed enough to be found and signed.
  std::string value;
  for (int i = 0; i < 32; ++i) {
    value += (i == 0 ? "" : ":");
    value += "AB";
  }
  return "v=0\r\na=fingerprint:sha-256 " + value + "\r\n";
}

// at() throws when the key is missing, so a payload that lacks an expected member fails the test
// instead of comparing as an empty string.
std::string text_of(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

std::string kind_of(const records::CallSignal& signal) {
  return std::string(records::call_signal_kind(signal.body));
}

// Bob calls Alice: Bob's profile holds Alice as a verified contact in a direct chat.
class CallCommandsTest : public ::testing::Test {
 protected:
  // calls_ needs Bob's folder for its media log, so bob_ must be declared before it. The port is
  // attached before the first command runs. The contact is added but not verified, so that a test
  // can check the unverified case; the others call verify() first.
  CallCommandsTest() : calls_(bob_.h.base) {
    bob_.h.port.call_port = &calls_;
    std::string invite = alice_.ok("generate_invite_string").as_string().c_str();
    // Alice's own invite string is used, so the contact carries her real keys and peer id, and
    // signals can be checked against alice_.peer_id later.
    json::value contact =
        bob_.ok("add_contact", body({{"inviteString", invite}, {"displayName", "Alice"}}));
    contact_id_ = text_of(contact, "local_id");
    chat_ = text_of(bob_.ok("create_direct_chat", body({{"contactId", contact_id_}})), "id");
  }

  // Kept out of the constructor because an unverified contact is refused outbound calls. A test
  // that expects a call to start must run this first.
  void verify() { bob_.ok("verify_contact", body({{"contactId", contact_id_}})); }

  // Expects success and returns the new call's id. Because start_call waits for the offer's
  // acknowledgement, script({true}) has to come first; with an empty script the offer counts as
  // undelivered and the command fails.
  std::string start() {
    return bob_
        .ok("start_call", body({{"chatId", chat_},
                                {"peerPublicKey", alice_.public_key},
                                {"offerSdp", sdp_with_fingerprint()}}))
        .as_string()
        .c_str();
  }

  // An inbound call from Alice's device, ringing at Bob's.
  std::string ring() {
    // The call is built in a slot of its own and then placed, so the real start function sets up
    // its state and start time, yet the port's slot is not consulted. This is why a call can ring
    // here even when a command would have been refused.
    p2p::CallSlot slot;
    auto call = p2p::start_inbound_ringing_call(slot, calls_.clock_, core::new_uuid_v4(), chat_,
                                                alice_.public_key, alice_.peer_id, "offer");
    EXPECT_TRUE(call);
    calls_.place(*call);
    return call->call_id;
  }

  // Reads the log through the command rather than the store, so the limit and the order seen here
  // are those the interface gets. The body is put together as text because the limit must be a
  // JSON number.
  json::array call_log(int limit = 10) {
    return bob_
        .ok("list_call_log",
            R"({"chatId":")" + chat_ + R"(","limit":)" + std::to_string(limit) + "}")
        .as_array();
  }

  // The "call-state-changed" payloads Bob's interface received, in order.
  std::vector<json::value> call_events() {
    // Events pile up over the whole test and are not cleared by reading, so tests compare the full
    // count or look at back() for the latest.
    std::vector<json::value> out;
    for (const auto& [name, payload] : bob_.h.port.events()) {
      if (name == "call-state-changed") {
        out.push_back(json::parse(payload));
      }
    }
    return out;
  }

  // Declaration order matters from here on: calls_ is constructed from bob_, and the constructor
  // body uses both parties and the port.
  Party alice_{"Alice", 1};
  Party bob_{"Bob", 2};
  ScriptedCalls calls_;
  std::string contact_id_;
  std::string chat_;
};

// Each row is a command that must fail with exactly this answer while one call is ringing. The
// same call is reused for all rows, so a row that changed it would be caught at once by the checks
// after it.
TEST_F(CallCommandsTest, RefusalsAnswerTheirErrorsAndLeaveTheCallAlone) {
  verify();
  const std::string ringing = ring();
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  struct Row {
    std::string command;
    std::string body;
    std::string answer;
  };
  // The rows pair near misses with their errors. A malformed call id is answered like an unknown
  // one. An answer SDP without a fingerprint fails as InvalidSignature. The reason DTLS_TIMEOUT is
  // refused though dtls_timeout is accepted elsewhere, so case counts. A candidate made of a
  // space, a tab and U+3000 is blank, so Unicode spaces count as well as ASCII ones.
  const Row rows[] = {
      {"begin_call", body({{"chatId", chat_}, {"peerPublicKey", alice_.public_key}}),
       error_json(K::AlreadyInCall)},
      {"hangup_call", body({{"callId", unknown}}), error_json(K::CallNotFound)},
      {"hangup_call", body({{"callId", "not a uuid"}}), error_json(K::CallNotFound)},
      {"reject_call", body({{"callId", unknown}}), error_json(K::CallNotFound)},
      {"answer_call", body({{"callId", ringing}, {"answerSdp", "v=0\r\n"}}),
       error_json(K::InvalidSignature)},
      {"send_call_offer", body({{"callId", ringing}, {"offerSdp", sdp_with_fingerprint()}}),
       error_json(K::IllegalState)},
      {"fail_call", body({{"callId", ringing}, {"reason", "timeout"}}),
       error_json(K::IllegalState)},
      {"fail_call", body({{"callId", ringing}, {"reason", "DTLS_TIMEOUT"}}),
       error_json(K::IllegalState)},
      {"send_call_ice_candidate", body({{"callId", ringing}, {"candidate", " \t\u3000"}}),
       error_json(K::IllegalState)},
      {"send_call_ice_candidate", body({{"callId", unknown}, {"candidate", "candidate:1"}}),
       error_json(K::CallNotFound)},
      {"timeout_call", body({{"callId", unknown}}), error_json(K::CallNotFound)},
      {"list_call_log", R"({"chatId":"no-such-chat","limit":5})", error_json(K::ChatNotFound)},
      {"answer_call", body({{"callId", ringing}}),
       text_json("invalid args `answerSdp` for command `answer_call`: command answer_call "
                 "missing required key answerSdp")},
  };
  for (const Row& row : rows) {
    Answer answer = bob_.call(row.command, row.body);
    EXPECT_FALSE(answer.ok) << row.command << " " << row.body;
    EXPECT_EQ(answer.json, row.answer) << row.command << " " << row.body;
    auto current = calls_.current_call();
    // An ASSERT, since the next two lines dereference the call; without it a lost call would be
    // undefined behaviour instead of a reported failure.
    ASSERT_TRUE(current) << row.command;
    EXPECT_EQ(current->call_id, ringing) << row.command;
    EXPECT_EQ(current->state, "ringing") << row.command;
  }
  EXPECT_TRUE(calls_.sent().empty()) << "a refused command sends nothing";
  // Refusals must not reach the log either: a row is for a call that ended, and this one is still
  // ringing.
  EXPECT_TRUE(call_log().empty());
}

// ICE and TURN would go around a proxy: with one in force no call starts or is answered. And a
// change of the proxy in force restarts the node, which a call forbids: during a call the
// change is refused before anything is written or tested.
TEST_F(CallCommandsTest, AProxyInForceRefusesCallsAndACallRefusesProxyChanges) {
  verify();
  // The active proxy is one instance for the whole process. The destructor clears it on every way
  // out, including the early return of a failed ASSERT, so that later tests do not run with this
  // proxy in force.
  struct ProxyOff {
    ~ProxyOff() { core::ActiveProxy::instance().set(nullptr); }
  } off;
  auto proxy = std::make_shared<core::ProxyConfig>();
  proxy->id = "in-force";
  proxy->host = "127.0.0.1";
  proxy->port = 1;
  core::ActiveProxy::instance().set(proxy);
  // ring() places the call directly, so it succeeds in spite of the proxy. That gives answer_call
  // a real ringing call to refuse.
  const std::string ringing = ring();
  struct Row {
    std::string command;
    std::string body;
  };
  const Row refused_calls[] = {
      {"answer_call", body({{"callId", ringing}, {"answerSdp", sdp_with_fingerprint()}})},
  };
  for (const Row& row : refused_calls) {
    Answer answer = bob_.call(row.command, row.body);
    EXPECT_EQ(answer.json, error_json(K::CallsDisabledByProxy)) << row.command;
    ASSERT_TRUE(calls_.current_call());
    EXPECT_EQ(calls_.current_call()->state, "ringing") << row.command;
  }
  // Empties the slot through the port. If the ringing call stayed, the start commands below could
  // be refused as AlreadyInCall and would say nothing about the proxy.
  ASSERT_TRUE(calls_.end_call(ringing, p2p::CallEndReason::HangupRemote));
  const Row refused_starts[] = {
      {"begin_call", body({{"chatId", chat_}, {"peerPublicKey", alice_.public_key}})},
      {"start_call", body({{"chatId", chat_},
                           {"peerPublicKey", alice_.public_key},
                           {"offerSdp", sdp_with_fingerprint()}})},
  };
  for (const Row& row : refused_starts) {
    Answer answer = bob_.call(row.command, row.body);
    EXPECT_EQ(answer.json, error_json(K::CallsDisabledByProxy)) << row.command;
    EXPECT_FALSE(calls_.current_call()) << row.command;
  }
  EXPECT_TRUE(calls_.sent().empty()) << "a refused call sends nothing";

  // No proxy in force and a call ringing: switching one on or off is refused, and nothing of it
  // was tested, stored or restarted.
  core::ActiveProxy::instance().set(nullptr);
  (void)ring();
  // Adding a proxy to the list is allowed during a call, because it does not change the one in
  // force; only enabling and disabling are refused.
  const auto listed = bob_.ok(
      "add_proxy", R"({"input":{"label":"p","kind":"socks5","host":"127.0.0.1","port":1}})");
  ASSERT_TRUE(listed.is_array() && !listed.as_array().empty());
  const std::string id = text_of(listed.as_array().at(0), "id");
  EXPECT_EQ(bob_.call("enable_proxy", body({{"proxyId", id}})).json, error_json(K::AlreadyInCall));
  EXPECT_EQ(bob_.call("disable_proxy").json, error_json(K::AlreadyInCall));
  // From here the checks go through every trace a half-done change could leave: the proxy in
  // force, a node restart, a stored test result, the active flag and the saved setting.
  EXPECT_FALSE(core::ActiveProxy::instance().current());
  EXPECT_EQ(bob_.h.port.node_restarts, 0);
  const auto after = bob_.ok("list_proxies");
  EXPECT_TRUE(after.as_array().at(0).as_object().at("last_test_ok").is_null()) << after;
  EXPECT_TRUE(after.as_array().at(0).as_object().at("is_active").as_bool() == false) << after;
  // Opens the profile's database directly, because the list command would not show a setting
  // written too early.
  auto db = storage::open_db(bob_.h.port.active_profile_location());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_app_meta(storage::kProxyEnabledKey).value_or(std::nullopt), std::nullopt);
  EXPECT_TRUE(calls_.current_call()) << "the call goes on";
}

TEST_F(CallCommandsTest, ALockedProfileRefusesEveryCallCommandButTheDiagnostic) {
  bob_.ok("lock_profile");
  const std::string id = core::new_uuid_v4();
  // The bodies are well-formed but name calls and chats that do not exist, and the SDPs have no
  // fingerprint. Getting ProfileLocked for all of them shows that the lock is checked before any
  // of these, which would otherwise answer CallNotFound, ChatNotFound or the like.
  const std::pair<std::string, std::string> rows[] = {
      {"begin_call", body({{"chatId", chat_}, {"peerPublicKey", alice_.public_key}})},
      {"start_call", body({{"chatId", chat_}, {"peerPublicKey", "k"}, {"offerSdp", "s"}})},
      {"send_call_offer", body({{"callId", id}, {"offerSdp", "s"}})},
      {"answer_call", body({{"callId", id}, {"answerSdp", "s"}})},
      {"hangup_call", body({{"callId", id}})},
      {"reject_call", body({{"callId", id}})},
      {"timeout_call", body({{"callId", id}})},
      {"no_microphone_call", body({{"callId", id}})},
      {"fail_call", body({{"callId", id}, {"reason", "network_drop"}})},
      {"get_current_call", "{}"},
      {"list_call_log", R"({"chatId":"c","limit":1})"},
      {"send_call_ice_candidate", body({{"callId", id}, {"candidate", "c"}})},
  };
  for (const auto& [command, text] : rows) {
    EXPECT_EQ(bob_.call(command, text).json, error_json(K::ProfileLocked)) << command;
  }
  // The diagnostic goes to a log file beside the profile through the port and needs nothing from
  // the locked store, so it still answers null, its normal success.
  Answer diagnostic =
      bob_.call("log_call_media_diagnostic", body({{"level", "info"}, {"message", "m"}}));
  EXPECT_TRUE(diagnostic.ok);
  EXPECT_EQ(diagnostic.json, "null");
}

// The phone audio-route commands change nothing on the desktop: false for every well-formed
// call, locked or not, and the argument error for a missing or non-boolean flag.
TEST_F(CallCommandsTest, AudioSessionCommandsAnswerFalseAndStillCheckTheirFlag) {
  struct Row {
    std::string command;
    std::string body;
    std::string refused;  // empty: answers false
  };
  // The flag must be present and a real boolean: the string yes and the number 1 are both refused.
  // The two commands name their flag differently, so speaker does not count for set_speaker, which
  // wants on. The stop command has no argument to check and takes even an array.
  const Row rows[] = {
      {"call_audio_session_start", R"({"speaker":true})", ""},
      {"call_audio_session_start", R"({"speaker":false})", ""},
      {"call_audio_session_start", "{}", "invalid args `speaker`"},
      {"call_audio_session_start", R"({"speaker":"yes"})", "invalid args `speaker`"},
      {"call_audio_session_set_speaker", R"({"on":true})", ""},
      {"call_audio_session_set_speaker", R"({"speaker":true})", "invalid args `on`"},
      {"call_audio_session_set_speaker", R"({"on":1})", "invalid args `on`"},
      {"call_audio_session_stop", "{}", ""},
      {"call_audio_session_stop", "[1,2]", ""},
  };
  // Unlocked has to come first, since nothing in the loop unlocks the profile again.
  for (bool locked : {false, true}) {
    if (locked) {
      bob_.ok("lock_profile");
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(row.command + " " + row.body + (locked ? " locked" : ""));
      Answer answer = bob_.call(row.command, row.body);
      EXPECT_EQ(answer.ok, row.refused.empty()) << answer.json;
      if (row.refused.empty()) {
        EXPECT_EQ(answer.json, "false");
      } else {
        EXPECT_NE(answer.json.find(row.refused), std::string::npos) << answer.json;
      }
    }
  }
  EXPECT_TRUE(calls_.sent().empty());
}

TEST_F(CallCommandsTest, LockingDuringACallEndsItAsLockLocalAndHangsUpOnThePeer) {
  verify();
  const std::string id = ring();
  bob_.ok("lock_profile");
  // The lock ends the call before it completes, so by the time the command returns the slot is
  // empty, and the event, the signal and the log row checked below are all there.
  EXPECT_FALSE(calls_.current_call());
  auto events = call_events();
  // Exactly one event: ring() raises none, so this is the ending alone, with no current call and
  // the finished one in ended.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].at("current").is_null());
  EXPECT_EQ(text_of(events[0].at("ended"), "end_reason"), "lock_local");
  auto sent = calls_.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* hangup = std::get_if<records::CallSignalHangup>(&sent[0].signal.body);
  ASSERT_TRUE(hangup);
  EXPECT_EQ(hangup->call_id.to_string(), id);
  // The local reason lock_local stays in Bob's log and events. The peer is told only Normal, the
  // same as for an ordinary hangup.
  EXPECT_EQ(hangup->reason, records::SignalCloseReason::Normal);
  EXPECT_EQ(sent[0].peer.to_string(), alice_.peer_id);
  // The hangup must be signed while the profile's key can still be used, so a valid signature here
  // also guards the order of ending the call first and locking afterwards.
  EXPECT_TRUE(records::verify_call_signal(sent[0].signal));
  EXPECT_EQ(bob_.call("get_my_profile").json, error_json(K::ProfileLocked));
  // Commands are refused by now, so the row is read straight from the store.
  auto db = storage::open_db(bob_.h.port.active_profile_location());
  ASSERT_TRUE(db);
  auto row = p2p::find_call_log(*db, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->end_reason, "lock_local");
  bob_.ok("lock_profile");
  EXPECT_EQ(calls_.sent().size(), 1u) << "locking a locked profile changes nothing";
}

TEST_F(CallCommandsTest, CallingSelfOrAnUnverifiedContactStartsNoCall) {
  // The contact is deliberately left unverified for this whole test. Self and the unknown chat are
  // refused with their own errors, so those checks come before the one for verification.
  Answer self =
      bob_.call("begin_call", body({{"chatId", chat_}, {"peerPublicKey", bob_.public_key}}));
  EXPECT_EQ(self.json, error_json(K::IllegalState));
  Answer other_chat =
      bob_.call("begin_call", body({{"chatId", "no-chat"}, {"peerPublicKey", alice_.public_key}}));
  EXPECT_EQ(other_chat.json, error_json(K::ChatNotFound));

  Answer unverified = bob_.call("start_call", body({{"chatId", chat_},
                                                    {"peerPublicKey", alice_.public_key},
                                                    {"offerSdp", sdp_with_fingerprint()}}));
  EXPECT_EQ(unverified.json, error_json(K::NotVerified));
  EXPECT_FALSE(calls_.current_call());
  // An unverified attempt is logged but never becomes a current call, so the interface gets no
  // state change and the peer hears nothing.
  EXPECT_TRUE(call_events().empty());
  EXPECT_TRUE(calls_.sent().empty());
  // One row only, although three calls were tried: the self call and the unknown chat leave none.
  // The row starts and ends at the same moment, which gives it a duration of zero.
  json::array log = call_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(text_of(log[0], "end_reason"), "unverified");
  EXPECT_EQ(text_of(log[0], "direction"), "outbound");
  EXPECT_EQ(text_of(log[0], "started_at"), text_of(log[0], "ended_at"));
  EXPECT_EQ(log[0].at("duration_seconds").as_int64(), 0);
  EXPECT_EQ(text_of(log[0], "peer_public_key"), alice_.public_key);
}

TEST_F(CallCommandsTest, AnAcceptedOfferLeavesTheCallCallingWithOneSignedOffer) {
  verify();
  // Without this verdict the offer would count as undelivered and start() would fail.
  calls_.script({true});
  const std::string id = start();
  auto current = calls_.current_call();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->call_id, id);
  // An accepted offer means that the device took it, not that anyone answered, so the state is
  // calling and not yet connected.
  EXPECT_EQ(current->state, "calling");
  EXPECT_EQ(current->peer_device_peer_id, alice_.peer_id);

  auto sent = calls_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer.to_string(), alice_.peer_id);
  EXPECT_TRUE(sent[0].waited);
  EXPECT_TRUE(records::verify_call_signal(sent[0].signal));
  EXPECT_EQ(sent[0].signal.sender_public_key, bob_.public_key);
  const auto* offer = std::get_if<records::CallSignalOffer>(&sent[0].signal.body);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->call_id.to_string(), id);
  EXPECT_EQ(offer->protocol_version, 1);
  // This is a second signature, apart from the one on the signal. It is checked against the call
  // id, the SDP and Bob's key together, so the fingerprint cannot be carried over to another call.
  EXPECT_TRUE(webrtc::verify_call_dtls_fingerprint(offer->call_id, offer->sdp,
                                                   offer->dtls_fingerprint_sig, bob_.public_key));

  auto events = call_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text_of(events[0].at("current"), "state"), "calling");
  EXPECT_TRUE(events[0].at("ended").is_null());
}

TEST_F(CallCommandsTest, AnOfferThatIsRefusedOrReachesNoDeviceEndsTheCallWithItsReason) {
  verify();
  struct Row {
    std::string name;
    std::optional<bool> verdict;
    std::string answer;
    std::string reason;
    bool hangs_up;  // an offer that may wait in the device's mailbox is followed by a hangup
  };
  // A refusal comes from a device that has seen the offer and needs no more word. For an
  // undelivered offer the hangup follows, so that a device that finds the offer later does not
  // ring for a call that is over.
  const Row rows[] = {
      {"refused", false, R"({"code":"internal","message":"call offer rejected"})", "reject_remote",
       false},
      {"undelivered", std::nullopt, error_json(K::PeerNotReachable), "peer_offline", true},
  };
  std::size_t logged = 0;
  for (const Row& row : rows) {
    calls_.clock_.advance(1s);  // each call starts after the last, so the log lists it first
    // sent_ keeps growing across rows, so each row looks only at the signals from this index on:
    // the first is its offer, and a hangup, if there is one, is the last.
    const std::size_t sent_before = calls_.sent().size();
    calls_.script({row.verdict});
    Answer answer = bob_.call("start_call", body({{"chatId", chat_},
                                                  {"peerPublicKey", alice_.public_key},
                                                  {"offerSdp", sdp_with_fingerprint()}}));
    EXPECT_EQ(answer.json, row.answer) << row.name;
    EXPECT_FALSE(calls_.current_call()) << row.name;
    // Both failures happen after the call has started, so unlike a refused start they leave a log
    // row and an event with the ended call.
    json::array log = call_log();
    ASSERT_EQ(log.size(), ++logged) << row.name;
    EXPECT_EQ(text_of(log[0], "end_reason"), row.reason) << row.name;
    auto events = call_events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().at("current").is_null()) << row.name;
    EXPECT_EQ(text_of(events.back().at("ended"), "end_reason"), row.reason) << row.name;

    const auto sent = calls_.sent();
    ASSERT_EQ(sent.size(), sent_before + (row.hangs_up ? 2u : 1u)) << row.name;
    const auto* offer = std::get_if<records::CallSignalOffer>(&sent[sent_before].signal.body);
    ASSERT_TRUE(offer) << row.name;
    if (row.hangs_up) {
      const auto& last = sent.back();
      const auto* hangup = std::get_if<records::CallSignalHangup>(&last.signal.body);
      ASSERT_TRUE(hangup) << row.name;
      EXPECT_EQ(hangup->call_id, offer->call_id) << row.name;
      EXPECT_EQ(hangup->reason, records::SignalCloseReason::Timeout) << row.name;
      EXPECT_EQ(last.peer.to_string(), alice_.peer_id) << row.name;
      // The hangup is not waited for. The device has just proved unreachable, and waiting again
      // would only hold up the command's answer.
      EXPECT_FALSE(last.waited) << row.name;
      EXPECT_TRUE(records::verify_call_signal(last.signal)) << row.name;
    }
  }
}

TEST_F(CallCommandsTest, AnsweringConnectsTheCallAndHangingUpLogsItAndTellsThePeer) {
  verify();
  const std::string id = ring();
  // The one verdict is for the answer. The hangup later in the test is submitted without waiting
  // and needs none.
  calls_.script({true});
  bob_.ok("answer_call", body({{"callId", id}, {"answerSdp", sdp_with_fingerprint()}}));
  auto current = calls_.current_call();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->state, "connected");
  auto sent = calls_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(kind_of(sent[0].signal), "answer");
  EXPECT_EQ(sent[0].peer.to_string(), alice_.peer_id);

  // The 0.9 s on top tells cutting from rounding: 90.9 s of connected time must be logged as 90,
  // where rounding would give 91.
  calls_.clock_.advance(90'900ms);
  bob_.ok("hangup_call", body({{"callId", id}}));
  EXPECT_FALSE(calls_.current_call());
  json::array log = call_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(text_of(log[0], "end_reason"), "hangup_local");
  EXPECT_EQ(text_of(log[0], "direction"), "inbound");
  EXPECT_EQ(log[0].at("duration_seconds").as_int64(), 90);
  sent = calls_.sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto* hangup = std::get_if<records::CallSignalHangup>(&sent[1].signal.body);
  ASSERT_TRUE(hangup);
  EXPECT_EQ(hangup->reason, records::SignalCloseReason::Normal);
  EXPECT_FALSE(sent[1].waited);
  // One event for connecting and one for ending; the call that was merely placed as ringing raised
  // none.
  auto events = call_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text_of(events[0].at("current"), "state"), "connected");
  EXPECT_EQ(text_of(events[1].at("ended"), "call_id"), id);
}

TEST_F(CallCommandsTest, AnAnswerThatIsRefusedOrUndeliveredTakesItsOwnPath) {
  verify();
  // The same call serves both halves. A refused answer leaves it ringing, which is what allows the
  // second attempt to be made on it.
  const std::string refused = ring();
  calls_.script({false});
  Answer answer =
      bob_.call("answer_call", body({{"callId", refused}, {"answerSdp", sdp_with_fingerprint()}}));
  EXPECT_EQ(answer.json, R"({"code":"internal","message":"call answer rejected"})");
  ASSERT_TRUE(calls_.current_call());
  EXPECT_EQ(calls_.current_call()->state, "ringing") << "a refused answer leaves the call ringing";
  EXPECT_TRUE(call_log().empty());

  calls_.script({std::nullopt});
  answer =
      bob_.call("answer_call", body({{"callId", refused}, {"answerSdp", sdp_with_fingerprint()}}));
  EXPECT_EQ(answer.json, error_json(K::PeerNotReachable));
  // An undelivered answer ends the call, unlike a refused one. It is logged as network_drop with
  // no duration, since the call was never connected.
  EXPECT_FALSE(calls_.current_call());
  json::array log = call_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(text_of(log[0], "end_reason"), "network_drop");
  EXPECT_EQ(log[0].at("duration_seconds").as_int64(), 0);
}

TEST_F(CallCommandsTest, EachEndingCommandLogsItsReasonAndSendsItsSignal) {
  verify();
  struct Row {
    std::string command;
    std::string extra_key;
    std::string extra_value;
    std::string end_reason;
    std::string signal_kind;
  };
  // The first three commands have a fixed reason and a signal kind of their own. fail_call takes
  // its reason from the caller and tells the peer with a plain hangup, so the precise reason is
  // known only on this side.
  const Row rows[] = {
      {"reject_call", "", "", "reject_local", "reject"},
      {"timeout_call", "", "", "no_answer", "no_answer"},
      {"no_microphone_call", "", "", "no_microphone_local", "no_microphone"},
      {"fail_call", "reason", "dtls_timeout", "dtls_timeout", "hangup"},
      {"fail_call", "reason", "network_drop", "network_drop", "hangup"},
  };
  std::size_t logged = 0;
  for (const Row& row : rows) {
    const std::string id = ring();
    // Only fail_call takes a second argument; an empty extra_key leaves it out rather than sending
    // a member with an empty name.
    std::string text = row.extra_key.empty()
                           ? body({{"callId", id}})
                           : body({{"callId", id}, {row.extra_key, row.extra_value}});
    bob_.ok(row.command, text);
    EXPECT_FALSE(calls_.current_call()) << row.command;
    json::array log = call_log();
    ASSERT_EQ(log.size(), ++logged) << row.command;
    // The clock is not advanced between rows, so all the calls share one start time and their
    // order in the log says nothing. The row is therefore looked up by its call id.
    bool found = false;
    for (const auto& entry : log) {
      if (text_of(entry, "call_id") == id) {
        found = true;
        EXPECT_EQ(text_of(entry, "end_reason"), row.end_reason) << row.command;
      }
    }
    EXPECT_TRUE(found) << row.command;
    // Earlier rows have left their signals in the list, so the newest one is the signal of this
    // command.
    auto sent = calls_.sent();
    ASSERT_FALSE(sent.empty()) << row.command;
    EXPECT_EQ(kind_of(sent.back().signal), row.signal_kind) << row.command;
    EXPECT_EQ(sent.back().peer.to_string(), alice_.peer_id) << row.command;
    EXPECT_TRUE(records::verify_call_signal(sent.back().signal)) << row.command;
    // A DTLS timeout is passed on to the peer as Timeout, the one detail of the local reason that
    // the hangup still carries.
    if (row.extra_value == "dtls_timeout") {
      const auto* hangup = std::get_if<records::CallSignalHangup>(&sent.back().signal.body);
      ASSERT_TRUE(hangup);
      EXPECT_EQ(hangup->reason, records::SignalCloseReason::Timeout);
    }
  }
}

TEST_F(CallCommandsTest, AConnectedCallCannotTimeOutAndAnExpiredRingEndsAtTheNextLook) {
  verify();
  const std::string connected = ring();
  calls_.script({true});
  bob_.ok("answer_call", body({{"callId", connected}, {"answerSdp", sdp_with_fingerprint()}}));
  // timeout_call is for calls nobody answered. On a connected call it is refused, and the hangup
  // after it succeeds, which shows that the call was left running.
  EXPECT_EQ(bob_.call("timeout_call", body({{"callId", connected}})).json,
            error_json(K::IllegalState));
  bob_.ok("hangup_call", body({{"callId", connected}}));

  calls_.clock_.advance(1s);  // the newer call comes first in the log
  const std::string unanswered = ring();
  // The ring may last 90 s. At 89 s the call is still there; one second later, at exactly 90, it
  // is over, so the limit itself already counts as expired.
  calls_.clock_.advance(89s);
  EXPECT_FALSE(bob_.ok("get_current_call").is_null());
  calls_.clock_.advance(1s);
  // Asking for the current call is what ends an expired one: no timer runs here. The same question
  // also writes the log row and sends the no_answer signal checked below.
  EXPECT_TRUE(bob_.ok("get_current_call").is_null());
  json::array log = call_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(text_of(log[0], "call_id"), unanswered);
  EXPECT_EQ(text_of(log[0], "end_reason"), "no_answer");
  auto sent = calls_.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(kind_of(sent.back().signal), "no_answer");
  EXPECT_EQ(sent.back().peer.to_string(), alice_.peer_id);
}

TEST_F(CallCommandsTest, IceCandidatesGoOutUnwaitedWithAbsentMembersLeftAbsent) {
  verify();
  const std::string id = ring();
  // The first candidate has a leading space and two null members. The space must survive, although
  // blank candidates are refused, and null must come out as absent rather than as an empty string
  // or zero.
  bob_.ok("send_call_ice_candidate",
          R"({"callId":")" + id +
              R"(","candidate":" candidate:1 1 udp 1 203.0.113.5 9 typ host",)"
              R"("sdpMid":null,"sdpMLineIndex":null})");
  // 65535 is the largest line index that fits in 16 bits. The call at the end of the test tries
  // 65536, which must be refused instead of wrapping round to 0.
  bob_.ok("send_call_ice_candidate", R"({"callId":")" + id +
                                         R"(","candidate":"candidate:2","sdpMid":"0",)"
                                         R"("sdpMLineIndex":65535})");
  auto sent = calls_.sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto* first = std::get_if<records::CallSignalIceCandidate>(&sent[0].signal.body);
  ASSERT_TRUE(first);
  // Candidates are many and each is of use only for a moment, so they are submitted without
  // waiting. The call is still ringing here, so candidates may go out before it is connected.
  EXPECT_FALSE(sent[0].waited);
  EXPECT_EQ(first->candidate, " candidate:1 1 udp 1 203.0.113.5 9 typ host") << "sent as given";
  EXPECT_FALSE(first->sdp_mid);
  EXPECT_FALSE(first->sdp_m_line_index);
  const auto* second = std::get_if<records::CallSignalIceCandidate>(&sent[1].signal.body);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sdp_mid, "0");
  EXPECT_EQ(second->sdp_m_line_index, 65535);
  EXPECT_EQ(bob_.call("send_call_ice_candidate",
                      R"({"callId":")" + id + R"(","candidate":"c","sdpMLineIndex":65536})")
                .ok,
            false);
}

TEST_F(CallCommandsTest, TheCallLogIsNewestFirstAndItsLimitIsClampedToOneToAHundred) {
  verify();
  auto db = storage::open_db(bob_.h.port.active_profile_location());
  ASSERT_TRUE(db);
  // Writes 120 rows, more than the upper limit of 100, so that the clamp and not the number of
  // rows decides the largest answer.
  for (int i = 0; i < 120; ++i) {
    char started[32];
    // Gives each row its own second: i = 0 is 10:00:00 and i = 119 is 10:01:59, the newest, which
    // every limit must list first.
    std::snprintf(started, sizeof started, "2027-01-01T10:%02d:%02d+00:00", i / 60, i % 60);
    p2p::CallLogEntry entry{core::new_uuid_v4(), chat_,   alice_.public_key, "outbound", started,
                            std::nullopt,        started, "no_answer",       0};
    ASSERT_TRUE(p2p::upsert_call_log(*db, entry));
  }
  struct Row {
    int limit;
    std::size_t rows;
  };
  // Limits of 0 and -5 are raised to 1 and 1000 is lowered to 100, while 37 lies within the range
  // and is used as it is.
  for (const Row row : {Row{0, 1}, Row{-5, 1}, Row{1, 1}, Row{37, 37}, Row{1000, 100}}) {
    json::array log = call_log(row.limit);
    ASSERT_EQ(log.size(), row.rows) << row.limit;
    EXPECT_EQ(text_of(log[0], "started_at"), "2027-01-01T10:01:59+00:00") << row.limit;
    for (std::size_t i = 1; i < log.size(); ++i) {
      // Comparing as text is enough here, because the times have the same width and the same
      // offset. The strict comparison also rules out a row listed twice.
      EXPECT_GT(text_of(log[i - 1], "started_at"), text_of(log[i], "started_at"));
    }
  }
}

TEST_F(CallCommandsTest, IceServersAreTheNodesListElseTheStunSettingWithAbsentMembersLeftOut) {
  const std::string peer = body({{"peerId", alice_.peer_id}});
  // The node gives no answer in time: the STUN list alone, from the setting when there is one.
  EXPECT_EQ(bob_.ok("get_call_ice_servers", peer),
            json::parse(R"([{"urls":["stun:stun.l.google.com:19302"]}])"));
  auto db = storage::open_db(bob_.h.port.active_profile_location());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->set_app_meta("webrtc_stun_server",
                               "stun:192.0.2.12:3478,http://x,stun:198.51.100.1:3478"));
  EXPECT_EQ(bob_.ok("get_call_ice_servers", peer),
            json::parse(R"([{"urls":["stun:192.0.2.12:3478","stun:198.51.100.1:3478"]}])"));

  // A list from the node replaces the stored setting instead of being added to it. The first entry
  // has no user name or credential, and its JSON must leave out both members rather than show them
  // as null.
  calls_.script_ice(
      std::optional<std::vector<p2p::IceServerEntry>>{std::vector<p2p::IceServerEntry>{
          {{"stun:192.0.2.12:3478"}, std::nullopt, std::nullopt},
          {{"turn:192.0.2.40:3478?transport=udp", "turns:192.0.2.40:5349"}, "u-1", "c-1"}}});
  EXPECT_EQ(bob_.ok("get_call_ice_servers", peer),
            json::parse(R"([{"urls":["stun:192.0.2.12:3478"]},)"
                        R"({"urls":["turn:192.0.2.40:3478?transport=udp","turns:192.0.2.40:5349"],)"
                        R"("username":"u-1","credential":"c-1"}])"));
  // An error is passed on to the caller. The STUN list is used only when the node gave no answer,
  // not when the question itself failed.
  calls_.script_ice(core::fail(K::ProfileLocked));
  EXPECT_EQ(bob_.call("get_call_ice_servers", peer).json, error_json(K::ProfileLocked));
  // Four questions so far: two without an answer, one with a list and one with an error. The count
  // is kept to show that the malformed peer id adds no fifth.
  const auto asked = calls_.ice_asked().size();
  EXPECT_EQ(asked, 4u);
  EXPECT_EQ(bob_.call("get_call_ice_servers", body({{"peerId", "not a peer"}})).json,
            error_json(K::PeerNotReachable));
  EXPECT_EQ(calls_.ice_asked().size(), asked) << "a peer id that does not parse asks nothing";
  EXPECT_EQ(calls_.ice_asked().front().to_string(), alice_.peer_id);
}

TEST_F(CallCommandsTest, IceOutcomeReportsReachTheNodeOnlyWhenWellFormedAndUnlocked) {
  const std::string id = core::new_uuid_v4();
  struct Row {
    std::string body;
    std::string answer;  // the JSON answer
  };
  // The first two rows differ only in connected and must both be accepted, because a failed
  // connection is worth reporting too. In the other two one id does not parse, and each id has its
  // own error.
  const Row rows[] = {
      {R"({"peerId":")" + alice_.peer_id + R"(","callId":")" + id + R"(","connected":true})",
       "null"},
      {R"({"peerId":")" + alice_.peer_id + R"(","callId":")" + id + R"(","connected":false})",
       "null"},
      {R"({"peerId":"nope","callId":")" + id + R"(","connected":true})",
       error_json(K::PeerNotReachable)},
      {R"({"peerId":")" + alice_.peer_id + R"(","callId":"nope","connected":true})",
       error_json(K::CallNotFound)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(bob_.call("report_call_media_ice_outcome", row.body).json, row.answer) << row.body;
  }
  // A missing connected is an argument error and is not read as false, which would report a
  // failure nobody saw.
  Answer missing = bob_.call("report_call_media_ice_outcome",
                             R"({"peerId":")" + alice_.peer_id + R"(","callId":")" + id + R"("})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("invalid args `connected`"), std::string::npos) << missing.json;
  bob_.ok("lock_profile");
  // The first row's body was accepted above, so only the lock can be the reason for its refusal
  // now.
  EXPECT_EQ(bob_.call("report_call_media_ice_outcome", rows[0].body).json,
            error_json(K::ProfileLocked));
  const auto outcomes = calls_.outcomes();
  // Six reports were tried and two arrived, in the order they were sent. The malformed ones, the
  // incomplete one and the locked one must not reach the port.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].peer.to_string(), alice_.peer_id);
  EXPECT_EQ(outcomes[0].call_id.to_string(), id);
  EXPECT_TRUE(outcomes[0].connected);
  EXPECT_FALSE(outcomes[1].connected);
}

// A route only this machine or its link could use is never handed to the node with a signal.
TEST_F(CallCommandsTest, SignalRoutesLeaveOutLoopbackUnspecifiedAndLinkLocalAddresses) {
  auto db = storage::open_db(bob_.h.port.active_profile_location());
  ASSERT_TRUE(db);
  const std::vector<std::string> stored = {
      "/ip4/127.0.0.1/tcp/4001",       "/ip6/fe80::1/udp/4001/quic-v1",
      "/ip4/0.0.0.0/tcp/4001",         "/ip6/::1/tcp/4001",
      "/ip4/192.168.1.20/tcp/4001",    "/ip6/::/tcp/4001",
      "/ip6/febf::7/udp/4001/quic-v1",
  };
  // Written as they might have been stored before the store refused such routes itself.
  for (const std::string& addr : stored) {
    ASSERT_TRUE(
        db->execute("INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
                    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'sender_hint', ?5, ?5)",
                    {core::new_uuid_v4(), contact_id_, alice_.peer_id, addr,
                     core::format_rfc3339(calls_.clock().wall_now())}));
  }
  std::vector<std::string> routes;
  // Called directly instead of through a command, because the port discards the routes it is
  // given. The clock passed in is the one that dated the rows above.
  for (const auto& addr : call_peer_routes(*db, alice_.peer_id, calls_.clock())) {
    routes.push_back(addr.to_string());
  }
  EXPECT_EQ(routes, std::vector<std::string>{"/ip4/192.168.1.20/tcp/4001"});
}

TEST_F(CallCommandsTest, DiagnosticsAreCutToEightHundredCharactersAndKeptToOneLine) {
  // The start holds a line break and an escape character, 17 characters in all. The hex escape
  // ends at the bracket, which is not a hex digit.
  std::string message = "first\nsecond\x1b[31m";
  // Two-byte letters are added until the text is past 2000 bytes. That makes 992 of them and 1009
  // characters in total, well over the limit of 800 by either measure.
  while (message.size() < 2000) {
    message += "\xc3\xa9";  // two bytes, one character
  }
  bob_.ok("log_call_media_diagnostic",
          json::serialize(json::object{{"level", "warn"}, {"message", message}}));
  std::ifstream file(bob_.h.base / "call-media.log", std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  ASSERT_FALSE(text.empty());
  // The one line break is the end of the entry itself. The one inside the message must be written
  // as a backslash and an n, or a message could pass for several log entries.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("[warn] first\\nsecond\\x1b[31m"), std::string::npos) << text;
  std::size_t accents = 0;
  // Steps on by two bytes, the length of the match, so that each letter is counted once.
  for (std::size_t at = text.find("\xc3\xa9"); at != std::string::npos;
       at = text.find("\xc3\xa9", at + 2)) {
    ++accents;
  }
  // 800 less the 17 characters at the start leaves 783 letters. This holds only if the cut counts
  // characters and not bytes, and is made before escaping: the line break counts as one character
  // although it is written as two.
  EXPECT_EQ(accents, 800u - std::string("first\nsecond\x1b[31m").size());
}

}  // namespace
}  // namespace halvo::api::test
