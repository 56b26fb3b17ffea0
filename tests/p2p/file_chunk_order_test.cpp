// The arrival order of inbound chunks whose checks finish out of order: each store step starts
// only after every earlier chunk's turn has ended, and a chunk dropped early holds up nobody.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/handlers/file_chunk_order.h"

namespace halvo::p2p::testing {
namespace {

using Turn = FileChunkArrivals::Turn;

struct Line {
  boost::asio::io_context io;
  std::shared_ptr<FileChunkArrivals> arrivals =
      std::make_shared<FileChunkArrivals>(io.get_executor());
  std::vector<std::uint64_t> stored;
  std::vector<std::optional<Turn>> held;  // turns the test ends by hand

  // A chunk that waits for its turn, "stores" and ends its turn at once.
  void store_when_due(Turn turn) {
    boost::asio::co_spawn(
        io,
        [this, turn = std::move(turn)]() mutable -> boost::asio::awaitable<void> {
          auto waiting = turn.wait();
          co_await std::move(waiting);
          stored.push_back(turn.number());
        },
        boost::asio::detached);
  }
};

TEST(FileChunkArrivals, StoresFollowArrivalWhateverOrderTheChecksFinishIn) {
  struct Case {
    const char* name;
    // For each of five arrivals in turn: 'w' waits for its turn and stores, 'd' is dropped
    // (its chunk failed early), 'h' is held and ended by hand at the end.
    const char* fates;
    std::vector<std::uint64_t> stored_before_release;
    std::vector<std::uint64_t> stored_after_release;
  };
  const Case cases[] = {
      {"all in order", "wwwww", {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
      {"the first held up", "hwwww", {}, {1, 2, 3, 4}},
      {"dropped ones are skipped", "wdwdw", {0, 2, 4}, {0, 2, 4}},
      {"a drop behind a held turn", "hdww", {}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    std::vector<Turn> taken;
    for (const char* fate = c.fates; *fate != '\0'; ++fate) {
      taken.push_back(line.arrivals->take());
    }
    // The checks finish last arrival first: the waits are started in reverse.
    for (std::size_t i = taken.size(); i-- > 0;) {
      const char fate = c.fates[i];
      if (fate == 'w') {
        line.store_when_due(std::move(taken[i]));
      } else if (fate == 'd') {
        Turn dropped = std::move(taken[i]);
      } else {
        line.held.emplace_back(std::move(taken[i]));
      }
    }
    // poll, not run: a turn still waiting keeps its timer armed.
    line.io.poll();
    EXPECT_EQ(line.stored, c.stored_before_release);
    line.held.clear();
    line.io.restart();
    line.io.poll();
    EXPECT_EQ(line.stored, c.stored_after_release);
    EXPECT_EQ(line.arrivals->serving(), taken.size());
  }
}

}  // namespace
}  // namespace halvo::p2p::testing
