#include "libp2p/address_watch.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "libp2p/net/swarm_fixture.h"
#include "libp2p/swarm.h"

namespace halvo::libp2p {
namespace {

// Runs in a child process inside a fresh network namespace, so that adding an address touches
// nothing outside the test. Returns 0 when the swarm followed both changes.
int follow_changes_in_namespace() {
  if (::unshare(CLONE_NEWNET) != 0)
    return 77;  // not allowed here
  if (std::system("ip link set lo up") != 0)
    return 78;
  asio::io_context io;
  SwarmConfig config;
  config.ping.enabled = false;
  auto swarm = Swarm::create(io, Keypair::generate(), config);
  if (!swarm->listen_on(Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value()))
    return 2;
  auto seen = [&](auto want_new, const std::string& ip) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      io.run_one_for(std::chrono::milliseconds(50));
      while (auto e = swarm->poll_event()) {
        if constexpr (want_new) {
          if (auto* n = std::get_if<NewListenAddr>(&*e); n && n->address.to_string().find(ip) == 5)
            return true;
        } else {
          if (auto* x = std::get_if<ExpiredListenAddr>(&*e);
              x && x->address.to_string().find(ip) == 5)
            return true;
        }
      }
    }
    return false;
  };
  if (std::system("ip addr add 192.0.2.1/32 dev lo") != 0)
    return 3;
  if (!seen(std::true_type{}, "192.0.2.1/"))
    return 4;
  if (std::system("ip addr del 192.0.2.1/32 dev lo") != 0)
    return 5;
  if (!seen(std::false_type{}, "192.0.2.1/"))
    return 6;
  swarm->close();
  io.run_for(std::chrono::milliseconds(50));
  return 0;
}

TEST(AddressWatch, KernelAddressChangesReachTheListener) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    ::_exit(follow_changes_in_namespace());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
    GTEST_SKIP() << "no network namespace for this test here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed (see the child's return codes)";
}

}  // namespace
}  // namespace halvo::libp2p
