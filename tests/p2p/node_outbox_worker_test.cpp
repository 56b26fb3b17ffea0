// The outbox worker inside a real node runtime: a queued row of an unlocked profile is drained
// through the node's commands and its outcome reaches the store and the UI; a locked profile's
// drains collect nothing.
#include "p2p/delivery/node_outbox_worker.h"

#include <condition_variable>
#include <mutex>

#include <pthread.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/signature.h"
#include "node_fixture.h"
#include "p2p/node/runtime.h"
#include "storage/db.h"
#include "storage/outbox.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;

class SessionProfile : public ProfileRuntimeView {
 public:
  core::Result<bool> unlocked() const override { return !locked; }
  core::Result<bool> in_call() const override { return false; }
  core::Result<std::optional<storage::UnlockedSession>> session() const override {
    if (locked)
      return std::optional<storage::UnlockedSession>{};
    return std::optional<storage::UnlockedSession>(
        storage::UnlockedSession{"Me", "pid", core::base64_encode(key_.public_key()), "fp",
                                 key_.clone(), crypto::SecretBytes(32)});
  }
  std::atomic<bool> locked{false};

 private:
  crypto::Ed25519KeyPair key_ = crypto::Ed25519KeyPair::generate();
};

class NodeOutboxWorkerTest : public testing::ProfileStore {
 protected:
  // A direct chat with a contact the node knows no address of, and one queued message to it.
  NodeOutboxWorkerTest() {
    const std::string now = core::format_rfc3339(std::chrono::system_clock::now());
    add_contact("c1", testing::test_peer(1));
    exec(
        "INSERT INTO chats (id, chat_type, created_at, updated_at) VALUES ('chat-1', 'direct', "
        "'x', 'x')");
    exec(
        "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) VALUES "
        "('m1', 'chat-1', 'c1', 'pk-c1', 'member', 'x')");
    exec(
        "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, status, "
        "retry_count, next_retry_at, created_at, updated_at) VALUES ('r1', 'msg-1', 'chat-1', "
        "'pk-c1', '{}', 'pending', 0, NULL, '" +
        now + "', '" + now + "')");
  }

  std::string status() {
    auto db = storage::open_db(dir_);
    auto row = storage::get_outbox_row(*db, "r1");
    return row && *row ? (*row)->status + " " + std::to_string((*row)->retry_count) : "?";
  }

  void collect_with_and_without_a_session(bool in_place);

  std::shared_ptr<SessionProfile> profile_ = std::make_shared<SessionProfile>();
};

// The node answers "no route" for a peer without candidates; with no mailbox host the row waits
// for a network event, and the UI hears of it. The outcome is written, and its event raised, on
// the worker's own thread: none of the node's threads, which carry its connections, waits
// behind the worker's store steps.
TEST_F(NodeOutboxWorkerTest, ARunningNodeDrainsAQueuedRow) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<std::string> threads;
  NodeRuntimeOptions options;
  options.profile_dir = dir_;
  options.profile = profile_;
  options.ui_events = [&](std::string_view name, std::string payload) {
    std::lock_guard lock(mutex);
    if (name == "outbox-changed") {
      events.push_back(std::move(payload));
      char thread[16] = {};
      pthread_getname_np(pthread_self(), thread, sizeof thread);
      threads.emplace_back(thread);
    }
    changed.notify_all();
  };
  auto node = start_node_runtime(std::move(options));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !events.empty(); }));
    EXPECT_NE(events[0].find(R"("chatId":"chat-1","messageId":"msg-1","status":"pending")"),
              std::string::npos)
        << events[0];
    EXPECT_EQ(threads[0], "halvo-outbox");
  }
  EXPECT_TRUE(node->stop(5s));
  auto db = storage::open_db(dir_);
  auto row = storage::get_outbox_row(*db, "r1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "pending");
  EXPECT_EQ((*row)->retry_count, 0);  // parked, not counted as a failed attempt
  ASSERT_TRUE((*row)->next_retry_at);
  const auto next = core::parse_rfc3339(*(*row)->next_retry_at);
  EXPECT_GT(*next, std::chrono::system_clock::now() + 1700s);
}

// A locked profile collects nothing; an unlocked one collects its row, and the job carries the
// node's listen addresses as they are at the collection, in text order: with the collection on
// the blocking pool and in place on the worker's executor alike.
TEST_F(NodeOutboxWorkerTest, ALockedProfileCollectsNothingAndJobsCarryTheListenAddresses) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "on the pool");
    collect_with_and_without_a_session(in_place);
  }
}

void NodeOutboxWorkerTest::collect_with_and_without_a_session(bool in_place) {
  auto [commands, receiver] = core::make_channel<NodeCommand>();
  boost::asio::thread_pool pool(1);
  auto listen = std::make_shared<ListenAddressSet>("listen addresses lock poisoned");
  NodeOutboxWorkerInputs inputs{dir_,    profile_, {},    commands, testing::test_peer(9),
                                &clock_, &pool,    listen};
  inputs.store_steps_in_place = in_place;
  const auto hooks = node_outbox_worker_hooks(inputs);
  boost::asio::io_context io;
  std::vector<std::string> carried;
  auto count = [&](bool locked) {
    profile_->locked = locked;
    std::optional<std::size_t> jobs;
    auto run = [&]() -> Task<void> {
      auto collecting = hooks.collect_jobs(OutboxDrainKind::scheduled());
      auto got = co_await std::move(collecting);
      if (!got) {
        ADD_FAILURE() << got.error().message();
        co_return;
      }
      jobs = got->size();
      if (!got->empty())
        carried = got->front().sender_listen_addresses;
    };
    boost::asio::co_spawn(io, run(), [](std::exception_ptr e) {
      if (e)
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          ADD_FAILURE() << x.what();
        }
    });
    io.restart();
    for (int i = 0; i < 2000 && !jobs; ++i)
      io.run_for(1ms);
    return jobs.value_or(998);
  };
  EXPECT_EQ(count(true), 0u);
  EXPECT_EQ(count(false), 1u);
  EXPECT_TRUE(carried.empty());  // the node listens nowhere yet
  {
    auto set = listen->lock();
    ASSERT_TRUE(set);
    (*set)->insert("/ip4/198.51.100.7/tcp/4001");
    (*set)->insert("/ip4/192.0.2.10/tcp/4001");
  }
  EXPECT_EQ(count(false), 1u);
  EXPECT_EQ(carried,
            (std::vector<std::string>{"/ip4/192.0.2.10/tcp/4001", "/ip4/198.51.100.7/tcp/4001"}));
  pool.join();
}

}  // namespace
}  // namespace halvo::p2p
