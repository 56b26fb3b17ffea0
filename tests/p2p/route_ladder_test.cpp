// The route ladder on a scripted node and virtual time, against a real profile database: each
// rung's answer (delivered, rejected, no answer in time, no route, node stopped) leads to the
// next rung or to the outcome written to the row, with the step budgets of the drain kind.
#include "p2p/delivery/route_ladder.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/spawn_logged.h"
#include "core/time.h"
#include "node_fixture.h"
#include "p2p/captured_log.h"
#include "p2p/delivery/outcome_handling.h"
#include "storage/db.h"
#include "storage/outbox.h"

namespace halvo::p2p {
namespace {

using std::chrono::seconds;
using DirectAnswer = core::Result<DirectSendOutcome>;
using DepositAnswer = core::Result<MailboxDepositAnswer>;

// The returned bool tells whether the node took the question, and the answer itself goes through
// the sender. False therefore means a stopped node, while true with no answer means waiting.
template <class T>
using Rung = std::function<bool(core::ReplySender<T>)>;

// The third field marks an outcome as the lack of a route rather than an answer from the peer.
DirectSendOutcome outcome(std::string status, std::optional<std::string> reason = std::nullopt,
                          bool route_absent = false) {
  return {std::move(status), std::move(reason), route_absent, std::nullopt};
}
const DirectSendOutcome kReceived = outcome("received");
const DirectSendOutcome kNoRoute = outcome("no_route", "no_dialable_route", true);

// How the scripted node answers each rung; by default every rung has no route, as on a node
// without WebRTC, bridge and mailbox.
struct Script {
  // The answer is sent during the call itself, so a rung scripted this way costs no virtual time.
  template <class T>
  static Rung<T> reply(T value) {
    return [value](core::ReplySender<T> sender) mutable {
      sender.send(std::move(value));
      return true;
    };
  }
  // Keeps the reply unanswered until the test ends.
  template <class T>
  Rung<T> never() {
    // The question is accepted and its sender is kept alive. A sender that was simply destroyed
    // would end the wait at once, and the time limits could not be tested.
    return [held = held](core::ReplySender<T> sender) {
      // Senders for different answer types share one list, so each is stored behind a pointer
      // without its type; the shared pointer still destroys it correctly.
      held->push_back(std::make_shared<core::ReplySender<T>>(std::move(sender)));
      return true;
    };
  }
  template <class T>
  static Rung<T> closed() {
    // The sender dies unused, and the false result alone tells the ladder that the node is gone.
    return [](core::ReplySender<T>) { return false; };
  }

  std::shared_ptr<std::vector<std::shared_ptr<void>>> held =
      std::make_shared<std::vector<std::shared_ptr<void>>>();
  // A default-built outcome stands for "not attempted", which the ladder treats as no open
  // session.
  Rung<WebRtcDirectOutcome> webrtc_open = reply(WebRtcDirectOutcome{});
  Rung<WebRtcDirectOutcome> webrtc_fallback = reply(WebRtcDirectOutcome{});
  Rung<DirectAnswer> if_connected =
      reply<DirectAnswer>(outcome("no_route", "no_existing_live_route", true));
  Rung<BridgeSendOutcome> bridge = reply(BridgeSendOutcome{
      BridgeSendOutcome::Unavailable{BridgeDeliveryError::FederationUnavailable}});
  Rung<DirectAnswer> direct = reply<DirectAnswer>(kNoRoute);
  Rung<bool> lan = reply(false);
  Rung<std::uint8_t> route_state = reply<std::uint8_t>(0);
  // One entry for each question in turn. The ladder may ask twice in one attempt, and the last
  // entry answers again when the list is shorter than the number of questions.
  std::vector<Rung<bool>> mailbox_host = {reply(false), reply(false)};
  // An accepted deposit with 600 here leaves the row in mailbox_wait for 600 s; the transit case
  // below gives 0 and its row waits 180 s.
  Rung<DepositAnswer> deposit = reply<DepositAnswer>(MailboxDepositAnswer{600, 8});
  bool offline_delivery = true;
};

WebRtcDirectOutcome sent(DirectSendOutcome answer) {
  return {WebRtcDirectOutcome::Sent{std::move(answer)}};
}

// One row of the table: how the node answers, then what must be seen afterwards in the questions
// asked, the outbox row, the events and the message.
struct Case {
  const char* name;
  std::function<void(Script&)> script;
  // Selects the drain kind, which sets the time limits: a dial gets 35 s in a scheduled drain and
  // 15 s after a peer wake.
  bool peer_wake = false;
  // The rungs asked, each with the whole virtual seconds at which it was asked.
  std::vector<std::string> asked;
  // For example, "pending 1 5" is a pending row with one retry counted that is due again in 5 s.
  std::string row;  // status, retry count, seconds to the retry time (or "-")
  std::vector<std::string> events;
  std::string message = "pending";  // the message's own status
  // Runs after the tables are reset, so it can change what the reset has just written.
  std::string setup_sql = "";       // run before the attempt
};

// An outbound attachment the receiver accepted, with none of its four chunks acknowledged.
const std::string kAttachmentToStream =
    "INSERT INTO message_attachments (id, message_id, transfer_id, direction, "
    "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, file_key_b64_encrypted, "
    "chunk_size, chunk_count, status, total_bytes, created_at, updated_at) VALUES ('a1', 'm1', "
    "'t1', 'outbound', 'x', 'image/png', 'image', 4096, 'x', 'x', 1024, 4, 'available', 4096, "
    "'x', 'x')";

// Holds one profile database, one manual clock and the records of what an attempt asked and
// emitted. A test fills in the script, calls run() and then compares the rung list, the row and
// the events.
class RouteLadderTest : public testing::ProfileStore {
 protected:
  // The message and its row are dated 60 s before the start. The job that run() builds by hand
  // uses the same ids, so the outcome finds this row.
  RouteLadderTest() {
    exec(
        "INSERT INTO messages (id, message_id, chat_id, sender_public_key, recipient_public_key, "
        "direction, encrypted_body, status, protocol_version, envelope_version, "
        "crypto_suite_version, created_at) VALUES ('m1', 'm1', 'chat-1', 'pk-self', 'pk-a', "
        "'outbound', 'x', 'pending', 'p', 2, 's', '" +
        at(-60) + "')");
    exec(
        "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, status, "
        "retry_count, next_retry_at, created_at, updated_at) VALUES ('r1', 'm1', 'chat-1', "
        "'pk-a', '{}', 'pending', 0, NULL, '" +
        at(-60) + "', '" + at(-60) + "')");
    // A second recipient's row of the same message, which no outcome of r1 may touch.
    exec(
        "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, status, "
        "retry_count, next_retry_at, created_at, updated_at) VALUES ('r2', 'm1', 'chat-1', "
        "'pk-b', '{}', 'pending', 0, NULL, '" +
        at(-60) + "', '" + at(-60) + "')");
  }

  // Counts from the fixture's start and not from the current virtual time, so the same argument
  // gives the same text after the clock has moved.
  std::string at(std::int64_t s) const { return core::format_rfc3339(start_ + seconds(s)); }
  // Whole seconds since the current attempt began; a half second is cut off.
  long elapsed() const {
    return static_cast<long>(
        std::chrono::duration_cast<seconds>(clock_.monotonic_now() - t0_).count());
  }

  // Runs one attempt to its end, moving virtual time on in half-second steps.
  void run(Case& c) {
    // The clock is never set back between attempts, so each one needs its own zero point for the
    // "@35" style marks.
    t0_ = clock_.monotonic_now();
    Script script;
    c.script(script);
    // The ladder reads this switch from the profile database, so the script's flag has to be
    // written there before the attempt starts.
    if (!script.offline_delivery) {
      exec(
          "INSERT OR REPLACE INTO app_meta (key, value, updated_at) VALUES "
          "('offline_delivery_enabled', 'false', 'x')");
    }
    std::size_t host_asks = 0;
    // Taken by copy into the links below. It writes down the rung before the script answers, so a
    // rung that turns out closed still shows up as asked.
    auto note = [this](std::string rung) {
      asked_.push_back(rung + "@" + std::to_string(elapsed()));
    };
    LadderLinks links;
    // The links refer to the script and the question counter, which are locals of run(). The
    // attempt therefore has to end before run() returns.
    links.post = [&, note](NodeCommand command) {
      if (auto* direct = std::get_if<SendDirectMessage>(&command)) {
        note("direct");
        EXPECT_EQ(direct->peer, testing::test_peer(1));
        EXPECT_EQ(direct->request.message_id, "m1");
        return script.direct(std::move(direct->reply));
      }
      if (auto* connected = std::get_if<SendDirectMessageIfConnected>(&command)) {
        note("if-connected");
        return script.if_connected(std::move(connected->reply));
      }
      // The ladder may post only the two commands above through this link; anything else fails the
      // test and is answered like a stopped node.
      ADD_FAILURE() << "unexpected command";
      return false;
    };
    links.send_webrtc_direct = [&, note](WebRtcDirectAsk ask,
                                         core::ReplySender<WebRtcDirectOutcome> r) {
      // One link serves two rungs: with existing_only it is the open-session question at the
      // start, without it the fallback after the dial.
      note(ask.existing_only ? "webrtc-open" : "webrtc-fallback");
      return ask.existing_only ? script.webrtc_open(std::move(r))
                               : script.webrtc_fallback(std::move(r));
    };
    // Without this link the ladder asks the first two rungs one after the other, through the two
    // links above.
    if (one_ask_) {
      // The node's one command for the first two rungs, over the same script: an open-session
      // rung that answers "not attempted" at once stands for a peer without an open session,
      // whose existing connection is asked then; otherwise the session has the message.
      links.send_over_open_route = [&, note](OpenRouteAsk ask,
                                             core::ReplySender<WebRtcDirectOutcome> over_webrtc,
                                             core::ReplySender<DirectAnswer> connected) {
        note("webrtc-open");
        EXPECT_EQ(ask.peer, testing::test_peer(1));
        // The script answers into a private slot first, because its answer decides which of the
        // two real senders is used.
        auto [probe, probe_slot] = core::make_reply_slot<WebRtcDirectOutcome>();
        // A closed rung refuses the whole command, as a stopped node would.
        if (!script.webrtc_open(std::move(probe)))
          return false;
        auto first = probe_slot.try_take();
        // With no open session the first sender is dropped before the connection is asked, so only
        // the second one can bring an answer.
        if (first && std::holds_alternative<WebRtcDirectOutcome::NotAttempted>(first->value)) {
          { auto unanswered = std::move(over_webrtc); }
          note("if-connected");
          return script.if_connected(std::move(connected));
        }
        // A real answer is passed on. If the script is still silent, the real sender is kept too,
        // so the ladder waits its full limit; if the script dropped its sender, the real one goes
        // as well when this function returns. In these branches the connection's sender is dropped
        // unanswered, and the ladder asks that rung later through post.
        if (first)
          over_webrtc.send(std::move(*first));
        else if (first.error() == core::ReplyError::TimedOut)
          script.held->push_back(
              std::make_shared<core::ReplySender<WebRtcDirectOutcome>>(std::move(over_webrtc)));
        return true;
      };
    }
    links.send_via_realtime_bridge = [&, note](BridgeSendAsk,
                                               core::ReplySender<BridgeSendOutcome> r) {
      note("bridge");
      return script.bridge(std::move(r));
    };
    links.query_live_lan_route = [&, note](PeerId, core::ReplySender<bool> r) {
      note("lan");
      return script.lan(std::move(r));
    };
    links.query_webrtc_route = [&, note](PeerId, core::ReplySender<std::uint8_t> r) {
      note("route-state");
      return script.route_state(std::move(r));
    };
    links.query_https_mailbox_route = [&, note](core::ReplySender<bool> r) {
      note("mailbox-host");
      // The index stops at the last entry: with {false, true} the second question gets true, and
      // with {true} each question does.
      const std::size_t i = std::min(host_asks++, script.mailbox_host.size() - 1);
      return script.mailbox_host[i](std::move(r));
    };
    links.deposit_mailbox_message = [&, note](MailboxDepositAsk ask,
                                              core::ReplySender<DepositAnswer> r) {
      // A deposit after outcome handling comes after the next job was released.
      note(std::string("deposit") + (released_ && released_->fired() ? "(released)" : "") + "(" +
           std::string(mailbox_mode_name(ask.mode)) + ")");
      return script.deposit(std::move(r));
    };

    // Shared ownership lets the coroutine keep the context for as long as it runs.
    auto ctx = std::make_shared<LadderContext>();
    ctx->profile_dir = dir_;
    ctx->clock = &clock_;
    ctx->links = std::move(links);
    // The limits run on the manual clock, so 35 s pass only when the loop below moves it. The
    // false turns off waking by the answer, which AwaitAnswerTest covers with a real clock.
    ctx->wait = AnswerWait{&clock_, false};
    ctx->stores = stores_;
    ctx->ui_events = [this](std::string_view name, std::string payload) {
      EXPECT_EQ(name, kOutboxChangedEvent);
      events_.push_back(payload);
    };
    // The job is built here instead of being read from the outbox, so its ids must match those
    // inserted by the constructor.
    OutboxJob job{.row_id = "r1",
                  .message_id = "m1",
                  .chat_id = "chat-1",
                  .envelope_json = "{}",
                  .retry_count = 0,
                  .created_at = at(-60),
                  .recipient_peer = testing::test_peer(1),
                  .recipient_addresses = {testing::ma("/ip4/192.0.2.1/tcp/4001")}};
    // When set, this is the row version the job was read with: a waiting outcome is written only
    // if the row has not changed since. Empty leaves the write unguarded.
    job.row_updated_at = job_updated_at_;
    auto completion = make_completion();
    // Kept in the fixture so that the deposit link can tell whether the next job was already
    // released when the deposit was asked.
    released_.emplace(completion.receiver);
    DeliveryAttempt attempt{c.peer_wake ? OutboxDrainKind::peer_wake(testing::test_peer(1))
                                        : OutboxDrainKind::scheduled(),
                            7, std::move(completion.sender)};
    bool done = false;
    // The inner task and the flag are parameters because a coroutine copies its parameters into
    // its own frame, while captures would stay in the lambda object.
    auto body = [](Task<void> inner, bool* finished) -> Task<void> {
      co_await std::move(inner);
      *finished = true;
    };
    auto root = body(deliver_outbox_row(ctx, std::move(job), std::move(attempt)), &done);
    core::spawn_logged(io_.get_executor(), std::move(root), core::Logger{"test"}, "attempt");
    // At most 800 steps of half a second, which is 400 virtual seconds. The longest ladder in the
    // table needs 59, so reaching the bound means the attempt hangs.
    for (int i = 0; i < 800 && !done; ++i) {
      io_.restart();  // a run that found no work left the context stopped
      io_.run_for(std::chrono::milliseconds(3));
      // Time moves only after the ready work has run, so a rung is noted at the second it was
      // asked. The clock also stops with the attempt, so a 90 s wait reads back as exactly 90.
      if (!done)
        clock_.advance(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(done);
    // The completion must have fired by the end whatever the outcome was, or the next job of the
    // drain would never be released.
    EXPECT_TRUE(released_->fired());
    // Unanswered senders are destroyed only after the attempt, so they cannot cut one of its waits
    // short. The short run that follows lets any work this causes finish while the script and the
    // links still exist.
    script.held->clear();
    io_.restart();
    io_.run_for(std::chrono::milliseconds(3));
  }

  // Reads through a connection of its own, so it sees only what the attempt has committed.
  std::string row(const std::string& id) {
    auto db = storage::open_db(dir_);
    auto got = storage::get_outbox_row(*db, id);
    EXPECT_TRUE(got && *got);
    const auto& r = **got;
    std::string next = "-";
    // A row without a retry time prints "-", which for a pending row means it is due now.
    if (r.next_retry_at) {
      const auto when = core::parse_rfc3339(*r.next_retry_at);
      // Measured from the current virtual time. A row parked 35 s into the attempt therefore shows
      // 1800, not 1835.
      next = std::to_string(std::chrono::duration_cast<seconds>(*when - clock_.wall_now()).count());
    }
    return r.status + " " + std::to_string(r.retry_count) + " " + next;
  }

  std::string message_status() {
    auto db = storage::open_db(dir_);
    auto status = db->prepare("SELECT status FROM messages WHERE message_id = 'm1'");
    EXPECT_TRUE(status && status->step().value_or(false));
    return status ? status->column_text(0).value_or("?") : "?";
  }

  std::vector<std::string> event_statuses() const {
    std::vector<std::string> out;
    // The text searched for is 10 characters long, so the value starts 10 after the match and runs
    // to the next quote. The first match is the message's own status; the diagnostic part names
    // its field "state".
    for (const auto& e : events_) {
      const auto at_status = e.find("\"status\":\"");
      out.push_back(e.substr(at_status + 10, e.find('"', at_status + 10) - at_status - 10));
    }
    return out;
  }

  boost::asio::io_context io_;
  // The clock belongs to the base class and exists before these members, so they can read it, and
  // the constructor can already use at().
  std::chrono::system_clock::time_point start_ = clock_.wall_now();
  std::chrono::steady_clock::time_point t0_ = clock_.monotonic_now();
  std::vector<std::string> asked_;
  std::vector<std::string> events_;
  std::optional<CompletionReceiver> released_;
  std::shared_ptr<storage::StorePool> stores_;  // none: each store step opens its own
  std::string job_updated_at_;                  // the job's row_updated_at; empty: unguarded
  bool one_ask_ = false;  // the first two rungs in one command, as the node's links ask them
};

TEST_F(RouteLadderTest, EachRungsAnswerLeadsToTheNextRungOrTheOutcome) {
  // The four live rungs in their fixed order, all at second 0, because scripted answers cost no
  // time.
  const std::vector<std::string> live = {"webrtc-open@0", "if-connected@0", "bridge@0", "direct@0"};
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Case> cases = {
      {"the direct request delivers",
       [](Script& s) { s.direct = Script::reply<DirectAnswer>(kReceived); },
       false,
       live,
       "delivered 0 -",
       {"delivered"},
       "delivered"},
      {"an open WebRTC session delivers: nothing else is tried",
       [](Script& s) { s.webrtc_open = Script::reply(sent(kReceived)); },
       false,
       {"webrtc-open@0"},
       "delivered 0 -",
       {"delivered"},
       "delivered"},
      {"an existing connection delivers: no bridge, no dial",
       [](Script& s) { s.if_connected = Script::reply<DirectAnswer>(kReceived); },
       false,
       {"webrtc-open@0", "if-connected@0"},
       "delivered 0 -",
       {"delivered"},
       "delivered"},
      {"an open session that does not deliver leaves the ladder climbing",
       [](Script& s) {
         // A rejection from the open session does not settle the row: the next rungs are still
         // asked, and the dial's acceptance is what gets written.
         s.webrtc_open = Script::reply(sent(outcome("rejected", "storage_unavailable")));
         s.direct = Script::reply<DirectAnswer>(kReceived);
       },
       false,
       live,
       "delivered 0 -",
       {"delivered"},
       "delivered"},
      {"the bridge queues the frame: the row waits 90 s for the receipt, no event",
       [](Script& s) { s.bridge = Script::reply(BridgeSendOutcome{BridgeSendOutcome::Queued{}}); },
       false,
       {"webrtc-open@0", "if-connected@0", "bridge@0"},
       "mailbox_wait 0 90",
       {}},
      {"a bridge's transient rejection skips the dial but runs the WebRTC fallback",
       [](Script& s) {
         // Here the peer did answer through the bridge, so it can be reached and dialling it is
         // pointless. The outcome counts as a failed try: retry count 1, due in 5 s.
         s.bridge = Script::reply(BridgeSendOutcome{
             BridgeSendOutcome::Response{outcome("rejected", "storage_unavailable")}});
       },
       false,
       {"webrtc-open@0", "if-connected@0", "bridge@0", "webrtc-fallback@0"},
       "pending 1 5",
       {"pending"}},
      {"a locked remote profile: no fallback, no mailbox, a ladder retry",
       [](Script& s) {
         // No other route can help while the profile is locked, so unlike the storage rejection
         // above this one skips the fallback.
         s.direct = Script::reply<DirectAnswer>(outcome("rejected", "profile_locked"));
       },
       false,
       live,
       "pending 1 5",
       {"pending"}},
      {"a terminal rejection fails the row",
       [](Script& s) { s.direct = Script::reply<DirectAnswer>(outcome("rejected", "blocked")); },
       false,
       live,
       "failed 0 -",
       {"failed"},
       "failed"},
      {"the WebRTC fallback delivers after a transient rejection",
       [](Script& s) {
         // A transient rejection of the dial still lets the fallback run, and its delivery
         // replaces the rejection: the retry count stays 0.
         s.direct = Script::reply<DirectAnswer>(outcome("rejected", "storage_unavailable"));
         s.webrtc_fallback = Script::reply(sent(kReceived));
       },
       false,
       plus(live, {"webrtc-fallback@0"}),
       "delivered 0 -",
       {"delivered"},
       "delivered"},
      {"no answer to the dial in 35 s; no mailbox host: parked for 1800 s",
       [](Script& s) { s.direct = s.never<DirectAnswer>(); },
       false,
       plus(live, {"webrtc-fallback@35", "lan@35", "route-state@35", "mailbox-host@35",
                   "mailbox-host@35", "if-connected@35"}),
       "pending 0 1800",
       {"pending"}},
      {"the peer connected while the attempt ran: its open connection delivers, no parking",
       [](Script& s) {
         // The dial uses up its 35 s, which gives the peer time to connect in the meantime.
         s.direct = s.never<DirectAnswer>();
         // The counter is shared because a std::function may be copied. The script runs again for
         // each pass, so the count starts at zero each time.
         auto asked = std::make_shared<int>(0);
         // The first question, at second 0, finds no connection. The second is the last check
         // before parking, at second 35, and delivers.
         s.if_connected = [asked](core::ReplySender<DirectAnswer> reply) {
           reply.send(++*asked == 1 ? outcome("no_route", "no_existing_live_route", true)
                                    : DirectAnswer(kReceived));
           return true;
         };
       },
       false,
       plus(live, {"webrtc-fallback@35", "lan@35", "route-state@35", "mailbox-host@35",
                   "mailbox-host@35", "if-connected@35"}),
       "delivered 0 -",
       {"delivered"},
       "delivered"},
      {"a peer wake gives the dial and each WebRTC step 15 s",
       [](Script& s) {
         // The dial ends at 15 and the fallback at 15 + 15 = 30, so the remaining questions come
         // at second 30. No mailbox takes the message and the row is parked as in a scheduled
         // drain.
         s.direct = s.never<DirectAnswer>();
         s.webrtc_fallback = s.never<WebRtcDirectOutcome>();
       },
       true,
       plus(live, {"webrtc-fallback@15", "lan@30", "route-state@30", "mailbox-host@30",
                   "mailbox-host@30", "if-connected@30"}),
       "pending 0 1800",
       {"pending"}},
      {"the other live rungs' waits: 15 s connected, 9 s bridge, 35 s open session",
       [](Script& s) {
         // The waits add up: the session ends at 35, the connection at 35 + 15 = 50, the bridge at
         // 50 + 9 = 59, and only then is the dial asked.
         s.webrtc_open = s.never<WebRtcDirectOutcome>();
         s.if_connected = s.never<DirectAnswer>();
         s.bridge = s.never<BridgeSendOutcome>();
         s.direct = Script::reply<DirectAnswer>(kReceived);
       },
       false,
       {"webrtc-open@0", "if-connected@35", "bridge@50", "direct@59"},
       "delivered 0 -",
       {"delivered"},
       "delivered"},
      {"no route and a LAN route to the peer: a short retry, no mailbox",
       [](Script& s) { s.lan = Script::reply(true); },
       false,
       plus(live, {"webrtc-fallback@0", "lan@0"}),
       "pending 0 30",
       {"pending"}},
      {"no route with offline delivery off: parked, no mailbox question",
       [](Script& s) { s.offline_delivery = false; },
       false,
       plus(live, {"webrtc-fallback@0", "lan@0", "route-state@0", "if-connected@0"}),
       "pending 0 1800",
       {"pending"}},
      {"an error answer and a mailbox host: the deposit ends the attempt",
       [](Script& s) {
         // An error in place of an outcome is treated like a missing route: the ladder goes on to
         // the mailbox.
         s.direct = Script::reply<DirectAnswer>(
             core::fail(core::AppError(core::AppErrorKind::PeerNotReachable)));
         s.mailbox_host = {Script::reply(true)};
       },
       false,
       plus(live, {"webrtc-fallback@0", "lan@0", "route-state@0", "mailbox-host@0",
                   "deposit(offline_store_and_forward)@0"}),
       "mailbox_wait 0 600",
       {"pending"}},
      {"an open transit window deposits in transit mode",
       [](Script& s) {
         // The route state decides the deposit mode, so it has to be asked before the deposit. Any
         // state without the transit window leads to offline store and forward, as in the case
         // above.
         s.route_state = Script::reply<std::uint8_t>(kWebRtcRouteStateHttpsTransit);
         s.mailbox_host = {Script::reply(true)};
         s.deposit = Script::reply<DepositAnswer>(MailboxDepositAnswer{0, 10});
       },
       false,
       plus(live, {"webrtc-fallback@0", "lan@0", "route-state@0", "mailbox-host@0",
                   "deposit(https_transit)@0"}),
       "mailbox_wait 0 180",
       {"pending"}},
      {"a refused deposit is not repeated: parked",
       [](Script& s) {
         // The host is there but the deposit fails. The mailbox is then done for this attempt: the
         // second host question is not asked, and the open connection is tried once more before
         // parking.
         s.mailbox_host = {Script::reply(true)};
         s.deposit = Script::reply<DepositAnswer>(core::fail(core::AppError::internal("full")));
       },
       false,
       plus(live, {"webrtc-fallback@0", "lan@0", "route-state@0", "mailbox-host@0",
                   "deposit(offline_store_and_forward)@0", "if-connected@0"}),
       "pending 0 1800",
       {"pending"}},
      {"a mailbox host found on the second question: outcome first, then the deposit",
       [](Script& s) {
         // The first no makes the ladder write the parked outcome and release the next job. The
         // later yes then brings a deposit that overwrites the park with a mailbox wait, hence two
         // events.
         s.mailbox_host = {Script::reply(false), Script::reply(true)};
       },
       false,
       plus(live, {"webrtc-fallback@0", "lan@0", "route-state@0", "mailbox-host@0",
                   "mailbox-host@0", "deposit(released)(offline_store_and_forward)@0"}),
       "mailbox_wait 0 600",
       {"pending", "pending"}},
      {"an accepted message whose attachment still needs chunks: delivered, its row pending",
       [](Script& s) { s.direct = Script::reply<DirectAnswer>(kReceived); },
       false,
       live,
       "pending 1 5",
       {"pending"},
       "delivered",
       kAttachmentToStream},
      {"a message with chunks still to stream never takes the mailbox: a short retry",
       [](Script&) {},
       false,
       plus(live, {"webrtc-fallback@0"}),
       "pending 0 30",
       {"pending"},
       "delivered",
       kAttachmentToStream + "; UPDATE messages SET status = 'delivered'"},
      {"the node stopped before the dial: the row stays as it was",
       [](Script& s) { s.direct = Script::closed<DirectAnswer>(); },
       false,
       live,
       "pending 0 -",
       {}},
      {"a node stopped from the start: every rung answers closed, the row stays",
       [](Script& s) {
         // A closed answer on an early rung does not end the ladder. It is the dial's closed
         // answer that stops it, without a write, an event or a counted retry, so the row can be
         // sent after the next start.
         s.webrtc_open = Script::closed<WebRtcDirectOutcome>();
         s.if_connected = Script::closed<DirectAnswer>();
         s.bridge = Script::closed<BridgeSendOutcome>();
         s.direct = Script::closed<DirectAnswer>();
       },
       false,
       live,
       "pending 0 -",
       {}},
      {"a dropped reply counts as no answer at once",
       [](Script& s) { s.direct = [](core::ReplySender<DirectAnswer>) { return true; }; },
       false,
       plus(live, {"webrtc-fallback@0", "lan@0", "route-state@0", "mailbox-host@0",
                   "mailbox-host@0", "if-connected@0"}),
       "pending 0 1800",
       {"pending"}},
  };
  // Every row once with each store step on a connection of its own and once on the node's
  // pooled connections; and once more with the first two rungs asked in one command, which asks
  // the same rungs at the same times and ends the same way.
  for (const auto& [pooled, one_ask] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
    // A new pool for the pooled pass, and none for the others, where each store step opens its own
    // connection.
    stores_ = pooled ? std::make_shared<storage::StorePool>() : nullptr;
    one_ask_ = one_ask;
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pooled ? " (pooled)" : "") +
                   (one_ask ? " (one ask)" : ""));
      asked_.clear();
      events_.clear();
      // Both rows are reset, since the cases share one database and the previous one may have left
      // a status, a count or a time behind.
      exec(
          "UPDATE outbox SET status = 'pending', retry_count = 0, next_retry_at = NULL, "
          "active_delivery_path = NULL");
      exec("UPDATE messages SET status = 'pending', delivered_at = NULL");
      exec("DELETE FROM app_meta WHERE key = 'offline_delivery_enabled'");
      exec("DELETE FROM message_attachments");
      // Must stay after the resets: one case sets the message to delivered here, which the reset
      // would otherwise undo.
      if (!c.setup_sql.empty())
        exec(c.setup_sql);
      run(c);
      EXPECT_EQ(asked_, c.asked);
      EXPECT_EQ(row("r1"), c.row);
      // The second recipient's row must look untouched after each case, even after a delivery of
      // the message.
      EXPECT_EQ(row("r2"), "pending 0 -");
      EXPECT_EQ(event_statuses(), c.events);
      EXPECT_EQ(message_status(), c.message);
    }
  }
  stores_.reset();
  one_ask_ = false;
}

// A delivered message proves the peer answers again: its rows parked for a network event during
// an outage are due at once; rows backing off for another reason keep their time. Its writes go
// in the one transaction of the outcome, without a warning of a second one that cannot start.
TEST_F(RouteLadderTest, ADeliveredMessageWakesThePeersParkedRows) {
  // Opened before the attempt so that it catches the warnings looked for at the end.
  testing::CapturedLog log;
  // The wake finds rows through the peer's contact and its chats, so the contact and its
  // membership in chat-1 must exist first.
  add_contact("c1", testing::test_peer(1));
  exec(
      "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) VALUES "
      "('cm1', 'chat-1', 'c1', 'pk-c1', 'member', 'x')");
  // This row is 1800 s away with no retries counted, just as the cases above leave a parked row.
  exec("UPDATE outbox SET next_retry_at = '" + at(1800) + "', updated_at = '" + at(0) +
       "' WHERE id = 'r2'");
  // This one is in the same chat but backs off for 60 s with two retries counted, so it must not
  // be woken.
  exec(
      "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, status, "
      "retry_count, next_retry_at, created_at, updated_at) VALUES ('r3', 'm3', 'chat-1', 'pk-a', "
      "'{}', 'pending', 2, '" +
      at(60) + "', '" + at(0) + "', '" + at(0) + "')");
  Case delivered{"delivered", [](Script& s) { s.direct = Script::reply<DirectAnswer>(kReceived); },
                 false,       {},
                 "",          {}};
  run(delivered);
  EXPECT_EQ(row("r1"), "delivered 0 -");
  // The parked time is cleared, which makes the row due now.
  EXPECT_EQ(row("r2"), "pending 0 -");
  EXPECT_EQ(row("r3"), "pending 2 60");
  // The lookup gives an empty string when no line matches. A match would mean that the wake tried
  // to open its own transaction inside the one already running.
  EXPECT_EQ(log.line_with("delivered-row transaction failed to start"), "") << log.text();
}

// A deposit that brings no accepted result is a warning whose result is the error in its
// diagnostic form (variant and detail).
TEST_F(RouteLadderTest, ARefusedDepositIsAWarningWithTheErrorsDiagnosticForm) {
  testing::CapturedLog log;
  Case refused{"refused",
               [](Script& s) {
                 // A mailbox host is needed, or the ladder would never get as far as the deposit.
                 s.mailbox_host = {Script::reply(true)};
                 s.deposit =
                     Script::reply<DepositAnswer>(core::fail(core::AppError::internal("full")));
               },
               false,
               {},
               "",
               {}};
  run(refused);
  const std::string line =
      log.line_with("mailbox deposit did not return an accepted result within budget");
  ASSERT_FALSE(line.empty()) << log.text();
  EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
  EXPECT_NE(line.find("message_id=m1"), std::string::npos) << line;
  // The error text holds quotes itself, so the log line shows them escaped inside the quoted
  // value.
  EXPECT_NE(line.find(R"x(result="Internal(\"full\")")x"), std::string::npos) << line;
}

// A wake of the row's peer resets its back-off (a route found, a connection opened). When it
// comes while the attempt still dials, the attempt's waiting outcome is not written over it and
// the row stays due now; when it comes after, it resets what the attempt wrote. Either way the
// row does not wait for its park or retry time.
TEST_F(RouteLadderTest, AWakeDuringTheAttemptWinsOverItsWaitingOutcome) {
  add_contact("c1", testing::test_peer(1));
  exec(
      "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) VALUES "
      "('cm1', 'chat-1', 'c1', 'pk-c1', 'member', 'x')");
  // Gives the job the row's current version, so that a change made by the wake is noticed when the
  // outcome is written.
  job_updated_at_ = at(-60);
  // Uses a connection of its own, so the attempt can learn of the wake only through the database.
  // The assertions leave just this lambda, which is allowed because it returns nothing.
  auto wake = [this] {
    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db.has_value());
    auto woken = storage::wake_outbox_for_peer(*db, testing::test_peer(1).to_string(), clock_);
    ASSERT_TRUE(woken.has_value());
    EXPECT_GE(*woken, 1);
  };
  struct Outcome {
    const char* name;
    std::function<void(Script&)> script;
    // A wake clears the retry time but keeps the count: the rejected row ends as "pending 1 -".
    std::string row_woken_after;  // the row when the wake follows the outcome
  };
  const Outcome outcomes[] = {
      {"no answer in 35 s, no mailbox host: parked",
       [](Script& s) { s.direct = s.never<DirectAnswer>(); }, "pending 0 -"},
      {"no route with a LAN route: a short retry", [](Script& s) { s.lan = Script::reply(true); },
       "pending 0 -"},
      {"a transient rejection: a ladder retry",
       [](Script& s) {
         s.direct = Script::reply<DirectAnswer>(outcome("rejected", "storage_unavailable"));
       },
       "pending 1 -"},
  };
  for (const auto& o : outcomes) {
    for (const bool during : {true, false}) {
      SCOPED_TRACE(std::string(o.name) + (during ? ", woken while dialling" : ", woken after"));
      events_.clear();
      asked_.clear();
      // The version must go back to 60 s before the start as well. After an earlier round it would
      // differ from the job's, and each outcome would look overtaken.
      exec(
          "UPDATE outbox SET status = 'pending', retry_count = 0, next_retry_at = NULL, "
          "updated_at = '" +
          at(-60) + "'");
      Case c{o.name,
             [&](Script& s) {
               o.script(s);
               if (!during)
                 return;
               // The scripted dial is wrapped, so the wake lands after the attempt has begun and
               // before the dial's outcome is known.
               auto dial = std::move(s.direct);
               s.direct = [&wake, dial](core::ReplySender<DirectAnswer> reply) {
                 wake();
                 return dial(std::move(reply));
               };
             },
             false,
             {},
             "",
             {}};
      run(c);
      if (!during)
        wake();
      // A wake during the attempt leaves the count at 0 even for the rejection, because the
      // attempt's retry was never written.
      EXPECT_EQ(row("r1"), during ? "pending 0 -" : o.row_woken_after);
      // An outcome that is not written must not be announced either.
      EXPECT_EQ(event_statuses(),
                during ? std::vector<std::string>{} : std::vector<std::string>{"pending"});
    }
  }
}

// The later rungs reach the node as commands while it runs, and answer as a stopped node once
// its command channel is gone.
TEST(NodeLadderLinksTest, LaterRungsReachTheNodeUntilItStops) {
  auto [commands, receiver] = core::make_channel<NodeCommand>();
  // Held in an optional so that the test can destroy the receiving end, which is what a stopped
  // node looks like to the links.
  std::optional<core::Receiver<NodeCommand>> node(std::move(receiver));
  const LadderLinks links = node_ladder_links(commands);
  const records::DirectRequest request;
  const PeerId peer = testing::test_peer(1);
  // The running round has to come first, since the receiver cannot be brought back once it is
  // gone.
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running);
    if (!running)
      node.reset();
    auto [webrtc, webrtc_slot] = core::make_reply_slot<WebRtcDirectOutcome>();
    // The result says only whether the question was taken; the reply slots are kept alive so that
    // the senders still have someone to answer.
    EXPECT_EQ(links.send_webrtc_direct({{}, request, peer, true}, std::move(webrtc)), running);
    auto [bridge, bridge_slot] = core::make_reply_slot<BridgeSendOutcome>();
    EXPECT_EQ(links.send_via_realtime_bridge({request, peer}, std::move(bridge)), running);
    auto [lan, lan_slot] = core::make_reply_slot<bool>();
    EXPECT_EQ(links.query_live_lan_route(peer, std::move(lan)), running);
    auto [host, host_slot] = core::make_reply_slot<bool>();
    EXPECT_EQ(links.query_https_mailbox_route(std::move(host)), running);
    auto [deposit, deposit_slot] = core::make_reply_slot<DepositAnswer>();
    EXPECT_EQ(links.deposit_mailbox_message({"m", request, peer}, std::move(deposit)), running);
    if (!running)
      continue;
    // The LAN question is answered by the link itself with false and puts no command in the
    // channel, so the commands read below skip from the bridge to the mailbox query.
    EXPECT_EQ(lan_slot.try_take(), false);
    // The WebRTC, bridge and mailbox rungs go to the node as commands, in the order posted.
    auto direct = node->try_recv();
    ASSERT_TRUE(direct.has_value());
    EXPECT_TRUE(std::holds_alternative<SendWebRtcDirect>(*direct));
    auto bridged = node->try_recv();
    ASSERT_TRUE(bridged.has_value());
    auto* bridge_command = std::get_if<SendViaRealtimeBridge>(&*bridged);
    // Stops the test here, because the next line would follow a null pointer.
    ASSERT_NE(bridge_command, nullptr);
    EXPECT_EQ(bridge_command->peer, peer);
    auto query = node->try_recv();
    ASSERT_TRUE(query.has_value());
    EXPECT_TRUE(std::holds_alternative<QueryHttpsMailboxRoute>(*query));
    auto posted = node->try_recv();
    ASSERT_TRUE(posted.has_value());
    auto* deposit_command = std::get_if<DepositMailboxMessage>(&*posted);
    ASSERT_NE(deposit_command, nullptr);
    EXPECT_EQ(deposit_command->message_id, "m");
    EXPECT_EQ(deposit_command->peer, peer);
  }
  // The live rungs go to the node as commands.
  auto [reply, slot] = core::make_reply_slot<DirectAnswer>();
  // The node was destroyed in the second round of the loop, so posting must report a closed
  // channel.
  EXPECT_FALSE(links.post(SendDirectMessageIfConnected{std::move(reply), request, peer}));
}

// A separate flag is needed because an empty answer is also a valid end of the wait.
struct Waited {
  bool finished = false;
  std::optional<int> answer;
};

// The slot and both pointers are passed by value, so the coroutine's frame owns all it uses and
// the caller's variables may go first.
Task<void> wait_for_answer(core::ReplySlot<int> slot, std::shared_ptr<const AnswerWait> wait,
                           std::shared_ptr<Waited> out) {
  auto waiting = await_answer<int>(std::move(slot), std::chrono::seconds(5), *wait);
  std::optional<int> answer = co_await std::move(waiting);
  out->answer = answer;
  out->finished = true;
}

// The program's wait: an answer already there (or a reply already dropped) is taken at once;
// one given later from another thread, or a sender dropped later, wakes the wait at once
// instead of its limit; without either the limit ends it. A context destroyed while its wait
// is pending leaves the late sender nothing to touch (the sanitizer run would see it).
TEST(AwaitAnswerTest, TheProgramsWaitEndsWithTheAnswerNotTheLimit) {
  enum class Then { AnsweredBefore, DroppedBefore, AnsweredLater, DroppedLater, Silent };
  struct Row {
    Then then;
    std::chrono::milliseconds limit;
    std::optional<int> answer;
  };
  // An hour is far beyond the test's run time, so those rows can finish only through the answer or
  // the drop. The silent row gets 20 ms and ends by its limit.
  const Row rows[] = {
      {Then::AnsweredBefore, std::chrono::hours(1), 7},
      {Then::DroppedBefore, std::chrono::hours(1), std::nullopt},
      {Then::AnsweredLater, std::chrono::hours(1), 7},
      {Then::DroppedLater, std::chrono::hours(1), std::nullopt},
      {Then::Silent, std::chrono::milliseconds(20), std::nullopt},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(static_cast<int>(c.then));
    boost::asio::io_context caller;
    // The late answer comes from another thread; the strand keeps the waiting coroutine's own
    // steps from running at the same time.
    auto strand = boost::asio::make_strand(caller);
    auto wait = std::make_shared<const AnswerWait>(
        AnswerWait{&core::SystemClock::instance(), /*woken_by_answer=*/true});
    auto [sender, slot] = core::make_reply_slot<int>();
    std::optional<core::ReplySender<int>> kept;
    if (c.then == Then::AnsweredBefore) {
      EXPECT_TRUE(sender.send(7));
    } else if (c.then == Then::DroppedBefore) {
      // Moving the sender into a local destroys it at the end of this branch, before the wait has
      // even started.
      auto dropped = std::move(sender);
    } else {
      kept.emplace(std::move(sender));
    }
    auto out = std::make_shared<Waited>();
    auto waiting = [](core::ReplySlot<int> s, std::shared_ptr<const AnswerWait> w,
                      std::shared_ptr<Waited> o, std::chrono::milliseconds limit) -> Task<void> {
      auto running = await_answer<int>(std::move(s), limit, *w);
      std::optional<int> answer = co_await std::move(running);
      o->answer = answer;
      o->finished = true;
    };
    core::spawn_logged(strand, waiting(std::move(slot), wait, out, c.limit), core::Logger{"test"},
                       "await answer");
    // Lets the coroutine reach its wait before the other thread acts. A pending wait keeps work in
    // the context, so the later run goes on without a restart.
    caller.run_for(std::chrono::milliseconds(5));
    std::thread late;
    if (c.then == Then::AnsweredLater) {
      late = std::thread([s = std::move(*kept)]() mutable { EXPECT_TRUE(s.send(7)); });
    } else if (c.then == Then::DroppedLater) {
      // The sender is moved out and destroyed on the other thread, without an answer.
      late = std::thread([s = std::move(*kept)]() mutable { auto gone = std::move(s); });
    }
    // An hour's limit: only the answer's wake can end these within the run.
    caller.run_for(std::chrono::seconds(2));
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the program.
    if (late.joinable())
      late.join();
    EXPECT_TRUE(out->finished);
    EXPECT_EQ(out->answer, c.answer);
  }
  // The context goes while its wait is pending; the sender answers afterwards.
  std::optional<core::ReplySender<int>> survivor;
  {
    boost::asio::io_context gone;
    auto wait = std::make_shared<const AnswerWait>(
        AnswerWait{&core::SystemClock::instance(), /*woken_by_answer=*/true});
    auto [sender, slot] = core::make_reply_slot<int>();
    // Moved outside the block so that the sender outlives the context and the waiting coroutine.
    survivor.emplace(std::move(sender));
    auto out = std::make_shared<Waited>();
    core::spawn_logged(boost::asio::make_strand(gone), wait_for_answer(std::move(slot), wait, out),
                       core::Logger{"test"}, "await answer");
    // Far shorter than the 5 s limit, so the wait is certainly still open when the block ends.
    gone.run_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(out->finished);
  }
  EXPECT_FALSE(survivor->send(1)) << "the waiting slot went with its context";
}

TEST(OutboxChangedTest, PayloadCarriesTheMessagesOutboxState) {
  // Without an outbox state the diagnostic key is left out altogether rather than written as null.
  EXPECT_EQ(outbox_changed_payload("c", "m", "delivered", std::nullopt),
            R"({"chatId":"c","messageId":"m","status":"delivered"})");
  // The four values are the state, the retry count, the retry time and the number of recipients
  // still pending, and each must appear in the nested object.
  const storage::OutboxStateView state{"retrying", 3, std::string("2026-03-01T10:00:05+00:00"), 2};
  EXPECT_EQ(outbox_changed_payload("c", "m", "pending", state),
            R"({"chatId":"c","messageId":"m","status":"pending","deliveryDiagnostic":)"
            R"({"state":"retrying","retry_count":3,"next_retry_at":"2026-03-01T10:00:05+00:00",)"
            R"("pending_recipient_count":2}})");
  const storage::OutboxStateView queued{"queued", 0, std::nullopt, 1};
  // Inside the diagnostic a missing retry time is written as an explicit null, so the key is
  // present there either way.
  EXPECT_NE(outbox_changed_payload("c", "m", "pending", queued).find("\"next_retry_at\":null"),
            std::string::npos);
}

}  // namespace
}  // namespace halvo::p2p
