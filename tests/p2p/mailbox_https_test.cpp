// Mailbox requests over signed HTTPS against a loopback server: the helper fixture's own
// "/mailbox" endpoint (which checks the signatures with its own code) and hostile hosts that
// answer garbage, too much, too late, a redirect or an error status. Then the worker pool
// (queue bound, order, one callback per job, thread names) over a scripted sender.
#include "p2p/link/mailbox_https.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/time.h"
#include "p2p/https_server_fixture.h"
#include "p2p/link/mailbox_https_workers.h"
#include "p2p/mailbox/mailbox_https_jobs.h"
#include "p2p/mailbox_request_builders.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;

// The recipient comes first and the sender second. Both are PeerId, so swapped arguments would
// compile without a warning. The message id "m-1" expected below comes from the builder.
records::WebRtcMailboxRequest put_for(const PeerId& recipient, const PeerId& sender,
                                      std::string blob) {
  return testing::signal_put(recipient, sender, std::move(blob));
}

records::WebRtcMailboxRequest get_for(const PeerId& requester) {
  return testing::signal_get(requester);
}

// One server process serves the whole suite and may keep items between tests. Each test draws new
// key pairs, so its mailbox starts out empty and needs no clearing on the server.
class MailboxHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::LocalHttpsServer>("mailbox_https_server.mjs");
  }
  static void TearDownTestSuite() { server_.reset(); }
  // The server object exists even when its process could not start, so ready() is what decides.
  // Skipping here keeps the test body from running at all.
  void SetUp() override {
    if (!server_->ready())
      GTEST_SKIP() << "node or openssl unavailable";
    settings_.ca_file = server_->ca_file();
  }

  // Static because the suite hooks run without a fixture instance.
  static std::unique_ptr<testing::LocalHttpsServer> server_;
  HttpsSettings settings_;
  libp2p::Keypair sender_ = libp2p::Keypair::generate();
  libp2p::Keypair recipient_ = libp2p::Keypair::generate();
};

std::unique_ptr<testing::LocalHttpsServer> MailboxHttpsTest::server_;

TEST_F(MailboxHttpsTest, AHelperTakesASignedPutAndHandsTheItemToItsRecipientOnly) {
  const auto put = put_for(recipient_.peer_id(), sender_.peer_id(), "sealed");
  auto ack = send_mailbox_https_request_to(server_->url("/mailbox"), sender_, put, settings_);
  ASSERT_TRUE(ack.has_value()) << ack.error().debug();
  EXPECT_EQ(ack->value, (records::WebRtcMailboxResponse{records::MailboxPutAck{true, {}}}.value));

  // A put in another peer's name is refused by the helper: the signer is the sender.
  auto forged = send_mailbox_https_request_to(
      server_->url("/mailbox"), recipient_,
      put_for(recipient_.peer_id(), sender_.peer_id(), "forged"), settings_);
  // A refusal arrives as a normal answer with accepted set to false, so has_value() holds; an
  // error would mean that the exchange itself failed.
  ASSERT_TRUE(forged.has_value()) << forged.error().debug();
  const auto* refused = std::get_if<records::MailboxPutAck>(&forged->value);
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->accepted);

  // Only the recipient's own signed get drains the item, byte for byte.
  auto foreign = send_mailbox_https_request_to(server_->url("/mailbox"), sender_,
                                               get_for(recipient_.peer_id()), settings_);
  // Asking for someone else's mailbox likewise succeeds as an exchange and yields an empty list.
  ASSERT_TRUE(foreign.has_value()) << foreign.error().debug();
  EXPECT_TRUE(std::get<records::MailboxSignals>(foreign->value).items.empty());
  auto drained = send_mailbox_https_request_to(server_->url("/mailbox"), recipient_,
                                               get_for(recipient_.peer_id()), settings_);
  ASSERT_TRUE(drained.has_value()) << drained.error().debug();
  const auto& items = std::get<records::MailboxSignals>(drained->value).items;
  // Exactly one item proves two things at once: the forged put was not stored, and the foreign get
  // did not drain the genuine one.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].sender_peer_id, sender_.peer_id().to_string());
  EXPECT_EQ(items[0].message_id, "m-1");
  EXPECT_EQ(items[0].signal_blob, core::Bytes({'s', 'e', 'a', 'l', 'e', 'd'}));
}

// Each hostile answer is refused with a clear error of its own class, within the time limit.
TEST_F(MailboxHttpsTest, HostileHostsAreRefusedWithAClearError) {
  struct Case {
    std::string path;
    std::string text;  // part of the error text
    std::string_view failure_class;
  };
  const std::vector<Case> cases = {
      {"/garbage", "error decoding response body", "body_decode_error"},
      {"/big", "larger than 65536 bytes", "request_transport_error"},
      {"/slow", "timeout=true, connect=false, status=0]", "request_timeout"},
      {"/redirect", "redirect (status 302), which is not followed", "http_status_error"},
      {"/unavailable", "[timeout=false, connect=false, status=503]", "http_status_error"},
      {"/missing", "status=404]", "http_status_error"},
  };
  // A tightened copy: 64 * 1024 gives the 65536 bytes named in the "/big" text, and 1500 ms bounds
  // how long "/slow" can hold the test.
  HttpsSettings settings = settings_;
  settings.max_answer_bytes = 64 * 1024;
  settings.total_timeout = 1500ms;
  const auto put = put_for(recipient_.peer_id(), sender_.peer_id(), "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = send_mailbox_https_request_to(server_->url(c.path), sender_, put, settings);
    ASSERT_FALSE(answer.has_value());
    // All these failures share the kind Internal, so the kind cannot tell them apart. The class is
    // drawn from the error text, which makes its wording part of the contract: rewording a message
    // can move it to another class.
    ASSERT_EQ(answer.error().kind(), core::AppErrorKind::Internal);
    EXPECT_NE(answer.error().detail().find(c.text), std::string::npos) << answer.error().detail();
    EXPECT_EQ(mailbox_failure_class(answer.error(), 2), c.failure_class);
  }
}

// Neither the /wss address on port 4443 nor the bare tcp address yields an endpoint, so the call
// fails without a server. That is why this test needs no fixture and runs even where node or
// openssl is absent.
TEST(MailboxHttpsEndpoint, AHelperWithoutAnHttpsEndpointIsNotReachable) {
  const auto identity = libp2p::Keypair::generate();
  const auto addrs = testing::mas({"/ip4/192.0.2.1/tcp/4443/wss", "/dns4/h.test/tcp/4001"});
  auto answer = send_mailbox_https_request(addrs, identity, get_for(identity.peer_id()), {});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), core::AppErrorKind::PeerNotReachable);
  EXPECT_EQ(mailbox_failure_class(answer.error(), 2), "no_wss_endpoint");
}

TEST(MailboxFailureClass, SortsFailureTextsInOrder) {
  struct Case {
    core::AppError error;
    std::uint8_t route;
    std::string_view expected;
  };
  // The rows pin precedence. With both timeout and connect true, timeout wins. Route 3 turns a
  // text with neither flag into crypto_http_failed, yet PeerNotReachable on route 3 still gives
  // no_wss_endpoint, so the error kind is looked at before the route.
  const std::vector<Case> cases = {
      {core::AppError::internal("x [timeout=true, connect=true, status=0]"), 2, "request_timeout"},
      {core::AppError::internal("x [timeout=false, connect=true, status=0]"), 2,
       "request_connect_error"},
      {core::AppError::internal("x [timeout=false, connect=false, status=0]"), 3,
       "crypto_http_failed"},
      {core::AppError::internal("SSL certificate problem [timeout=false, connect=false, status=0]"),
       2, "request_tls_error"},
      {core::AppError::internal("something else"), 2, "internal_request_error"},
      {core::AppError(core::AppErrorKind::PeerNotReachable), 3, "no_wss_endpoint"},
      {core::AppError(core::AppErrorKind::ProfileLocked), 2, "unexpected_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(mailbox_failure_class(c.error, c.route), c.expected);
  }
}

// ---- the worker pool ----

// A sender that holds every job until released, noting the worker thread's name.
struct Gate {
  std::mutex mutex;  // guards open, running and names
  // Used in both directions: workers announce that they have arrived, and release() lets them go.
  // Waiters with different predicates share it, hence notify_all throughout.
  std::condition_variable changed;
  // Never set back to false, so after release() later jobs pass straight through.
  bool open = false;
  // Counts the jobs that have entered the sender so far and is never lowered, so it is a running
  // total and not the number held right now.
  int running = 0;
  std::set<std::string> names;

  // The returned sender captures this, so the Gate must outlive every call made by a worker.
  MailboxHttpsWorkers::Sender sender() {
    return [this](const MailboxHttpsJob&) -> core::Result<records::WebRtcMailboxResponse> {
      // Linux limits a thread name to 16 bytes with its terminator; "halvo-mbhttps-0" has 15
      // characters and just fits.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::unique_lock lock(mutex);
      names.insert(name);
      ++running;
      changed.notify_all();
      // The wait gives up the mutex, so a second worker can enter and wait_running can read the
      // count while this job is held. The predicate also covers a release() that came first.
      changed.wait(lock, [&] { return open; });
      return records::WebRtcMailboxResponse{records::MailboxPutAck{true, {}}};
    };
  }
  // Returns false if n jobs have not entered within 30 s, so a stuck pool fails the test instead
  // of hanging it.
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return running >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Collects outcomes in the order they arrive, from worker threads as well as from a thread whose
// submission is refused. The job number is stored beside each one because arrival order need not
// match submission order.
struct Done {
  std::mutex mutex;  // guards outcomes
  std::condition_variable changed;
  std::vector<std::pair<int, MailboxHttpsOutcome>> outcomes;

  // Nothing here filters repeats: a callback run twice leaves two entries with the same n, which
  // is how a test can notice it. The callback holds this, so Done must outlive the jobs.
  std::move_only_function<void(MailboxHttpsOutcome)> for_job(int n) {
    return [this, n](MailboxHttpsOutcome outcome) {
      std::lock_guard lock(mutex);
      outcomes.emplace_back(n, std::move(outcome));
      changed.notify_all();
    };
  }
  // A lower bound only; a test that needs an exact number has to compare the size afterwards.
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return outcomes.size() >= n; });
  }
};

// Gate's sender ignores the job it is given, so an empty first member and a throwaway identity are
// enough.
MailboxHttpsJob job_for(std::move_only_function<void(MailboxHttpsOutcome)> done) {
  const auto identity = libp2p::Keypair::generate();
  return MailboxHttpsJob{
      {}, identity.peer_id(), identity.clone(), get_for(identity.peer_id()), std::move(done)};
}

TEST(MailboxHttpsWorkersTest, SeventeenthJobIsRefusedAtOnceAndEveryJobEndsOnce) {
  Gate gate;
  Done done;
  auto workers = MailboxHttpsWorkers::start_with(gate.sender());
  workers->submit(job_for(done.for_job(0)));
  workers->submit(job_for(done.for_job(1)));
  // Both workers must have taken jobs 0 and 1 before the queue is filled. Otherwise those two
  // could still occupy waiting places and the refusal would hit an earlier job than 18.
  ASSERT_TRUE(gate.wait_running(2));
  // Both workers are held: 16 jobs wait, the next one is refused on this thread.
  for (int i = 2; i < 18; ++i)
    workers->submit(job_for(done.for_job(i)));
  const auto submitter = std::this_thread::get_id();
  std::thread::id refused_on;
  // The wrapper owns inner, which can only be moved, so the lambda is move-only too, and mutable
  // because calling inner needs non-const access.
  workers->submit(job_for([&, inner = done.for_job(18)](MailboxHttpsOutcome outcome) mutable {
    refused_on = std::this_thread::get_id();
    inner(std::move(outcome));
  }));
  {
    // The scope ends this lock before the gate opens. Holding it longer would block the workers'
    // callbacks, and wait_count would lock the same mutex again on this thread.
    std::lock_guard lock(done.mutex);
    // Read without waiting: submit has to run the refused job's callback before it returns. The
    // other 18 jobs are held or queued and cannot have ended yet.
    ASSERT_EQ(done.outcomes.size(), 1u);
    const auto& [n, outcome] = done.outcomes[0];
    EXPECT_EQ(n, 18);
    EXPECT_EQ(refused_on, submitter);
    EXPECT_EQ(outcome.path, MailboxJobPath::Refused);
    EXPECT_FALSE(outcome.sequence.has_value());
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), core::AppError::internal("mailbox HTTPS request queue full"));
  }
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.names, (std::set<std::string>{"halvo-mbhttps-0", "halvo-mbhttps-1"}));
  }
  gate.release();
  // 2 running, 16 waiting and 1 refused make 19 outcomes.
  ASSERT_TRUE(done.wait_count(19));
  std::lock_guard lock(done.mutex);
  EXPECT_EQ(done.outcomes.size(), 19u);
  std::set<int> jobs;
  for (const auto& [n, outcome] : done.outcomes) {
    EXPECT_TRUE(jobs.insert(n).second) << "job " << n << " ended twice";
    // Job 18 never entered the queue and has no sequence number, so it is left out of this check.
    if (n < 18) {
      // Jobs are numbered in the order they were queued.
      ASSERT_TRUE(outcome.sequence.has_value());
      // Numbering starts at 0 and jobs 0 to 17 were submitted from one thread, so the sequence
      // equals n.
      EXPECT_EQ(*outcome.sequence, static_cast<std::uint64_t>(n));
      EXPECT_TRUE(outcome.result.has_value());
    }
  }
}

// The single worker is held by job 0, so jobs 1 and 2 can only be waiting when the pool is
// destroyed.
TEST(MailboxHttpsWorkersTest, WaitingJobsEndAsUnavailableWhenThePoolGoes) {
  Gate gate;
  Done done;
  auto workers = MailboxHttpsWorkers::start_with(gate.sender(), 1, 4);
  workers->submit(job_for(done.for_job(0)));
  ASSERT_TRUE(gate.wait_running(1));
  workers->submit(job_for(done.for_job(1)));
  workers->submit(job_for(done.for_job(2)));
  // The gate is still closed here, so destroying the pool must not wait for the running job; if it
  // did, the release() below would never be reached.
  workers.reset();
  // Two outcomes before the gate opens show that the waiting jobs are ended without needing job 0
  // to finish.
  ASSERT_TRUE(done.wait_count(2));
  gate.release();
  ASSERT_TRUE(done.wait_count(3));
  std::lock_guard lock(done.mutex);
  for (const auto& [n, outcome] : done.outcomes) {
    SCOPED_TRACE(n);
    if (n == 0) {
      EXPECT_TRUE(outcome.result.has_value());  // the running job still ends normally
    } else {
      // The path is the same as for a full queue; only the error text tells the two refusals
      // apart.
      EXPECT_EQ(outcome.path, MailboxJobPath::Refused);
      EXPECT_EQ(outcome.result.error(),
                core::AppError::internal("mailbox HTTPS request queue unavailable"));
    }
  }
}

// Two hosts that never answer hold both workers only until the time limit: the job queued
// behind them still reaches the good host.
TEST_F(MailboxHttpsTest, SlowHostsDoNotStallThePool) {
  HttpsSettings settings = settings_;
  settings.total_timeout = 1000ms;
  const std::string good = server_->url("/mailbox");
  // The settings and both URLs are captured by value, so the worker threads do not refer to this
  // test's locals.
  auto workers = MailboxHttpsWorkers::start_with(
      [settings, slow = server_->url("/slow"), good](const MailboxHttpsJob& job) {
        // Relies on the get being the second alternative of the request variant; reordering the
        // variant would send jobs to the wrong host.
        const bool to_good = job.request.value.index() == 1;  // the get goes to the good host
        return send_mailbox_https_request_to(to_good ? good : slow, job.identity, job.request,
                                             settings);
      });
  Done done;
  auto put = [&](int n) {
    workers->submit(MailboxHttpsJob{{},
                                    sender_.peer_id(),
                                    sender_.clone(),
                                    put_for(recipient_.peer_id(), sender_.peer_id(), "x"),
                                    done.for_job(n)});
  };
  put(0);
  put(1);
  // Queued behind both puts, so with two workers it cannot start until one of the slow requests
  // has timed out after 1000 ms.
  workers->submit(MailboxHttpsJob{{},
                                  recipient_.peer_id(),
                                  recipient_.clone(),
                                  get_for(recipient_.peer_id()),
                                  done.for_job(2)});
  ASSERT_TRUE(done.wait_count(3));
  std::lock_guard lock(done.mutex);
  for (const auto& [n, outcome] : done.outcomes) {
    SCOPED_TRACE(n);
    if (n == 2) {
      // A response is enough here. Nothing was ever stored for this recipient, so the item list is
      // not examined.
      EXPECT_TRUE(outcome.result.has_value()) << outcome.result.error().debug();
    } else {
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_EQ(mailbox_failure_class(outcome.result.error(), 2), "request_timeout");
    }
  }
}

// ---- answering a waiting depositor ----

TEST(ReplyHttpsPutAccepted, AnswersOnlyAnAcceptedPutWithItsDeliveryPath) {
  using Response = records::WebRtcMailboxResponse;
  struct Case {
    std::string name;
    core::Result<Response> result;
    MailboxJobPath path;
    MailboxMode mode;
    std::optional<std::size_t> path_index;  // none: the reply is handed back unused
  };
  const Response accepted{records::MailboxPutAck{true, {}}};
  // The index depends on the mode as well as the path: https gives 10 for an offline deposit but 8
  // for transit, and the c-http signal gives 9. The last three rows cover a refusal, a response of
  // the wrong type and a failed exchange.
  const std::vector<Case> cases = {
      {"stored offline over https", accepted, MailboxJobPath::Https,
       MailboxMode::OfflineStoreAndForward, 10},
      {"transit over https", accepted, MailboxJobPath::Https, MailboxMode::HttpsTransit, 8},
      {"signal over c-http", accepted, MailboxJobPath::CryptoHttp, MailboxMode::SignalingEphemeral,
       9},
      {"refused", Response{records::MailboxPutAck{false, "full"}}, MailboxJobPath::Https,
       MailboxMode::HttpsTransit, std::nullopt},
      {"answered with items", Response{records::MailboxSignals{}}, MailboxJobPath::Https,
       MailboxMode::HttpsTransit, std::nullopt},
      {"failed", std::unexpected(core::AppError::internal("x")), MailboxJobPath::Https,
       MailboxMode::HttpsTransit, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, slot] = core::make_reply_slot<core::Result<MailboxDepositAck>>();
    const MailboxHttpsOutcome outcome{0, c.result, c.path};
    // An accepted put uses up the sender and returns nothing. In the other cases the sender comes
    // back unanswered, and the caller decides what becomes of it.
    auto unused = reply_https_put_accepted(outcome, std::move(sender), 900, c.mode);
    EXPECT_EQ(unused.has_value(), !c.path_index.has_value());
    // Destroys a handed-back sender, which closes the slot. If it stayed alive, the wait below
    // would run its full 30 s and not report SenderDropped.
    unused.reset();
    auto answer = slot.wait_for(30s);
    if (c.path_index) {
      // Two layers are checked: the slot received an answer, and the Result inside it is a
      // success.
      ASSERT_TRUE(answer.has_value());
      ASSERT_TRUE(answer->has_value());
      // The 900 passed in as the lifetime has to reach the depositor unchanged.
      EXPECT_EQ(**answer, (MailboxDepositAck{900, *c.path_index}));
    } else {
      // The depositor sees its slot closed: its outbox row stays queued for a later attempt.
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), core::ReplyError::SenderDropped);
    }
  }
}

}  // namespace
}  // namespace halvo::p2p
