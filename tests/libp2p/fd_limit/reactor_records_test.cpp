// Reserving the reactor's descriptor records opens sockets only for a moment: it stops where the
// descriptor limit is, and leaves every descriptor closed.
#include <sys/resource.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libp2p/reactor_records.h"

namespace halvo::libp2p {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(ReactorRecords, StopsAtTheDescriptorLimitAndClosesEverySocket) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(128, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  boost::asio::io_context io;
  // The reactor's own descriptors (epoll, its wake-up and timer descriptors) come with its first
  // socket and stay.
  ASSERT_EQ(reserve_reactor_records(io.get_executor(), 1), 1U);
  const std::size_t before = open_descriptors();
  struct Case {
    std::size_t asked;
    bool all_made;
  };
  for (const Case c : {Case{16, true}, Case{1000, false}}) {
    const std::size_t made = reserve_reactor_records(io.get_executor(), c.asked);
    EXPECT_EQ(made == c.asked, c.all_made) << c.asked;
    EXPECT_LE(made, static_cast<std::size_t>(lowered.rlim_cur)) << c.asked;
    EXPECT_EQ(open_descriptors(), before) << c.asked;
  }
  // A socket opened afterwards works as usual (its record comes from the reserve).
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  EXPECT_FALSE(ec) << ec.message();
  acceptor.close(ec);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace halvo::libp2p
