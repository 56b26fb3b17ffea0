// The arrival order of inbound chunks whose checks finish out of order: each store step starts
// only after every earlier chunk's turn has ended, and a chunk dropped early holds up nobody.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// One chunk of a transfer as the handler runs it: its turn, then (ahead of the transfer's next
// index) the wait for the chunks before it, then its store step, which moves the next index on.
struct Chunk {
  std::string transfer;
  std::int64_t index;
};

void store_chunk_when_due(Line& line, Turn turn, Chunk chunk, std::vector<std::int64_t>& stored) {
  boost::asio::co_spawn(
      line.io,
      [&line, &stored, turn = std::move(turn), chunk]() mutable -> boost::asio::awaitable<void> {
        auto waiting = turn.wait();
        co_await std::move(waiting);
        if (line.arrivals->should_wait(chunk.transfer, chunk.index)) {
          turn.end();
          auto before = line.arrivals->wait_for_predecessors(chunk.transfer, chunk.index);
          co_await std::move(before);
        }
        stored.push_back(chunk.index);
        // The store takes a chunk only at the index it lacks first.
        const std::int64_t next = line.arrivals->next_index(chunk.transfer);
        if (next < 0 || chunk.index <= next) {
          line.arrivals->stored(chunk.transfer, chunk.index);
        }
        turn.end();
      },
      boost::asio::detached);
}

TEST(FileChunkArrivals, AChunkReadBeforeItsPredecessorIsStoredAfterIt) {
  struct Case {
    const char* name;
    std::int64_t stored_before;  // the transfer's last stored index in this run, -1: none yet
    std::vector<std::int64_t> arrivals;
    std::vector<std::int64_t> stored;
  };
  const Case cases[] = {
      {"in order", 4, {5, 6, 7}, {5, 6, 7}},
      {"two swapped", 4, {6, 5, 7}, {5, 6, 7}},
      {"one far ahead", 4, {8, 5, 6, 7}, {5, 6, 7, 8}},
      {"a repeat goes at once", 4, {3, 5}, {3, 5}},
      // Nothing stored yet in this run: arrival order, as after a restart.
      {"first chunks of a transfer", -1, {6, 5}, {6, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    if (c.stored_before >= 0) {
      line.arrivals->stored("t", c.stored_before);
    }
    std::vector<std::int64_t> stored;
    for (std::int64_t index : c.arrivals) {
      store_chunk_when_due(line, line.arrivals->take(), Chunk{"t", index}, stored);
    }
    line.io.poll();
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(line.arrivals->serving(), c.arrivals.size());
  }
}

TEST(FileChunkArrivals, WaitsForPredecessorsAreBounded) {
  // A predecessor that never comes: the chunk is looked at once the patience is over.
  {
    Line line;
    line.arrivals =
        std::make_shared<FileChunkArrivals>(line.io.get_executor(), std::chrono::milliseconds(0));
    line.arrivals->stored("t", 4);
    std::vector<std::int64_t> stored;
    store_chunk_when_due(line, line.arrivals->take(), Chunk{"t", 7}, stored);
    line.io.run();
    EXPECT_EQ(stored, (std::vector<std::int64_t>{7}));
  }
  // At most kMaxWaitingPerTransfer wait for one transfer; other transfers are not held up.
  {
    Line line;
    line.arrivals->stored("t", 0);
    line.arrivals->stored("u", 0);
    std::vector<std::int64_t> stored;
    for (std::size_t i = 0; i < FileChunkArrivals::kMaxWaitingPerTransfer; ++i) {
      store_chunk_when_due(line, line.arrivals->take(),
                           Chunk{"t", 10 + static_cast<std::int64_t>(i)}, stored);
    }
    line.io.poll();
    EXPECT_TRUE(stored.empty());
    EXPECT_FALSE(line.arrivals->should_wait("t", 100));
    EXPECT_TRUE(line.arrivals->should_wait("u", 100));
    // A rewind to where the transfer stands releases nobody; the chunks before arriving does.
    line.arrivals->rewound("t", 1);
    line.io.poll();
    EXPECT_TRUE(stored.empty());
    line.arrivals->rewound("t", 10);
    line.io.poll();
    EXPECT_EQ(stored.size(), FileChunkArrivals::kMaxWaitingPerTransfer);
    EXPECT_EQ(line.arrivals->next_index("t"), 10 + static_cast<std::int64_t>(stored.size()));
  }
  // Past kMaxTransfers the transfer touched longest ago is forgotten, and its waiting chunk goes.
  {
    Line line;
    line.arrivals->stored("old", 0);
    std::vector<std::int64_t> stored;
    store_chunk_when_due(line, line.arrivals->take(), Chunk{"old", 5}, stored);
    line.io.poll();
    EXPECT_TRUE(stored.empty());
    for (std::size_t i = 0; i < FileChunkArrivals::kMaxTransfers; ++i) {
      line.arrivals->stored("t" + std::to_string(i), 0);
    }
    line.io.poll();
    EXPECT_EQ(stored, (std::vector<std::int64_t>{5}));
  }
}

// The handler reserves each chunk's turn as its request arrives and adopts it on the line's
// strand only after the chunk was opened on the pool, where the chunks finish in any order, or
// loses the reservation there when the chunk goes astray.
TEST(FileChunkArrivals, ReservedTurnsKeepArrivalOrderAndALostOneHoldsUpNobody) {
  struct Case {
    const char* name;
    // For each arrival in turn: 'a' is adopted and stores, 'l' is lost off the strand.
    const char* fates;
    std::vector<std::uint64_t> stored;
  };
  const Case cases[] = {
      {"all adopted", "aaaa", {0, 1, 2, 3}},
      {"the first lost", "laaa", {1, 2, 3}},
      {"every other lost", "alala", {0, 2, 4}},
      {"the last lost", "aal", {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    std::vector<std::optional<FileChunkArrivals::Reservation>> reserved;
    for (const char* fate = c.fates; *fate != '\0'; ++fate) {
      reserved.emplace_back(line.arrivals->reserve());
    }
    // The chunks are done with last arrival first; the lost ones go on a thread of their own.
    for (std::size_t i = reserved.size(); i-- > 0;) {
      if (c.fates[i] == 'a') {
        line.store_when_due(std::move(*reserved[i]).adopt());
      } else {
        std::thread([r = std::move(reserved[i])]() mutable { r.reset(); }).join();
      }
      reserved[i].reset();
    }
    line.io.poll();
    EXPECT_EQ(line.stored, c.stored);
    EXPECT_EQ(line.arrivals->serving(), reserved.size());
  }
}

TEST(FileChunkArrivals, TurnsReservedOnManyThreadsAtOnceAreEachTakenOnce) {
  Line line;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::vector<std::uint64_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto reservation = line.arrivals->reserve();
        numbers[t].push_back(reservation.number());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<std::uint64_t> all;
  for (const auto& some : numbers) {
    all.insert(some.begin(), some.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach - 1));
  // Every one of them went unadopted: the line passes them all once the strand runs.
  line.io.poll();
  EXPECT_EQ(line.arrivals->serving(), static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace halvo::p2p::testing
