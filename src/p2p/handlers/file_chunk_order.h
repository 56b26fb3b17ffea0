// Arrival order for inbound attachment chunks whose checks run side by side.
//
// Each chunk takes a turn number when it arrives; its cryptography may finish before an earlier
// chunk's, but it waits for its turn before its store step, so the store sees the chunks in the
// order they came (a chunk looked at before its predecessor was stored would be answered with a
// gap that is not there). A turn ends when its holder is destroyed, whatever the chunk's fate, so
// a failed chunk never holds up the ones behind it.
//
// Lives on the strand it is given: every member is called there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace halvo::p2p {

class FileChunkArrivals : public std::enable_shared_from_this<FileChunkArrivals> {
 public:
  // One chunk's place in the line; ends its turn (taken or not) when destroyed.
  class Turn {
   public:
    Turn(std::shared_ptr<FileChunkArrivals> owner, std::uint64_t number)
        : owner_(std::move(owner)), number_(number) {}
    Turn(Turn&& other) noexcept : owner_(std::move(other.owner_)), number_(other.number_) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

    [[nodiscard]] std::uint64_t number() const noexcept { return number_; }
    // Resumes once every earlier turn has ended.
    boost::asio::awaitable<void> wait();
    // Ends the turn before the holder goes.
    void end();

   private:
    std::shared_ptr<FileChunkArrivals> owner_;
    std::uint64_t number_;
  };

  explicit FileChunkArrivals(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

  // The next turn, in arrival order.
  [[nodiscard]] Turn take();

  // The first turn that has not ended (for tests).
  [[nodiscard]] std::uint64_t serving() const noexcept { return serving_; }

 private:
  void end(std::uint64_t number);

  boost::asio::any_io_executor strand_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  // Turns that ended before their predecessors (a chunk dropped early) and the timers of the
  // turns that wait.
  std::set<std::uint64_t> ended_early_;
  std::map<std::uint64_t, boost::asio::steady_timer*> waiting_;
};

}  // namespace halvo::p2p
