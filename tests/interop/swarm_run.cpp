#include "swarm_run.h"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 reports coroutine frames started from inside std::function targets as a
// new/delete mismatch (the frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::test {

using namespace halvo::libp2p;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int run_swarm(SwarmConfig config, std::chrono::milliseconds limit,
              const std::function<void(Swarm&)>& start,
              const std::function<std::optional<int>(Swarm&, const SwarmEvent&)>& on_event,
              std::chrono::milliseconds linger) {
  asio::io_context io;
  auto swarm = Swarm::create(io, Keypair::generate(), std::move(config));
  int exit_code = 1;
  asio::post(swarm->executor(), [&] {
    say("PEER " + swarm->local_peer_id().to_string());
    start(*swarm);
  });
  asio::co_spawn(
      swarm->executor(),
      [&]() -> Task<void> {
        for (;;) {
          SwarmEvent event = co_await swarm->next_event();
          auto done = on_event(*swarm, event);
          if (done) {
            exit_code = *done;
            if (linger.count() > 0) {
              asio::steady_timer pause(swarm->executor(), linger);
              (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            swarm->close();
            io.stop();
            co_return;
          }
        }
      },
      asio::detached);
  io.run_for(limit);
  return exit_code;
}

}  // namespace halvo::test
