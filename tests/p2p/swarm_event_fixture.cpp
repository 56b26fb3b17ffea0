#include "p2p/swarm_event_fixture.h"

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "p2p/node/swarm_events.h"

namespace halvo::p2p::testing {

using namespace std::chrono_literals;

SwarmEventFixture::SwarmEventFixture() : NodeContextFixture(1) {
  make_node({});
}

void SwarmEventFixture::make_node(const std::vector<PeerId>& bootstrap) {
  make_context(profile_, bootstrap);
}

void SwarmEventFixture::run(libp2p::SwarmEvent event) {
  run_task([&] { return handle_swarm_event(*ctx_, std::move(event)); });
}

void SwarmEventFixture::run_task(const std::function<Task<void>()>& make) {
  bool done = false;
  boost::asio::co_spawn(swarm_->executor(), make(), [&](std::exception_ptr error) {
    EXPECT_FALSE(error) << "handler threw";
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < limit) {
    if (io_.stopped())
      io_.restart();  // an idle swarm leaves the context without work between events
    io_.run_for(200us);
  }
  ASSERT_TRUE(done) << "handler did not finish";
}

std::vector<PeerId> SwarmEventFixture::wakes() {
  std::vector<PeerId> out;
  while (auto wake = wake_receiver_->try_recv())
    out.push_back(wake->peer);
  return out;
}

void SwarmEventFixture::add_pending_row(const std::string& contact, const std::string& chat) {
  exec(
      "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) "
      "VALUES ('m-" +
      chat + "', '" + chat + "', '" + contact + "', 'pk-" + contact +
      "', 'member', '2026-03-01T10:00:00+00:00')");
  exec(
      "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, "
      "status, retry_count, next_retry_at, created_at, updated_at) VALUES ('o-" +
      chat + "', 'msg', '" + chat + "', 'pk-" + contact +
      "', '{}', 'pending', 2, '2026-03-01T11:00:00+00:00', '2026-03-01T09:00:00+00:00', "
      "'2026-03-01T09:00:00+00:00')");
}

}  // namespace halvo::p2p::testing
