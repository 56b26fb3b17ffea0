// Arrival order for inbound attachment chunks whose checks run side by side.
//
// Each chunk takes a turn number when it arrives; its cryptography may finish before an earlier
// chunk's, but it waits for its turn before its store step, so the store sees the chunks in the
// order they came (a chunk looked at before its predecessor was stored would be answered with a
// gap that is not there). A turn ends when its holder is destroyed, whatever the chunk's fate, so
// a failed chunk never holds up the ones behind it.
//
// Arrival is not always the order of the chunks' indices: a stream's chunks travel side by side
// on streams of one connection, and the one sent after may be read whole first. Such a chunk
// would meet the gap its predecessor is about to fill, be answered with a rewind, and take the
// rest of the sender's flight with it. So the line also knows, for each transfer it stored a
// chunk of, the index that comes next; a chunk ahead of it gives up its turn and waits (a
// bounded time, a bounded number of them per transfer) until the chunks before it are stored,
// then goes straight to its store step. A chunk whose predecessor never comes is looked at
// after the wait and answered as it would have been at once.
//
// Lives on the strand it is given: every member is called there, but for reserve(), the end of a
// reservation that was never adopted, and the listing of waiting chunks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace halvo::p2p {

// An opened chunk that waits on the line for its turn (handlers/file_chunk.cpp).
struct WaitingFileChunk;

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

  // A turn's number taken in arrival order where the chunk arrives, on any thread, before the
  // chunk's checks run and long before it reaches the line's strand: made a Turn there by
  // adopt(). One that goes without being adopted (its chunk was lost on the way) ends its turn
  // on the strand, so it holds up nobody.
  class Reservation {
   public:
    Reservation(std::shared_ptr<FileChunkArrivals> owner, std::uint64_t number)
        : owner_(std::move(owner)), number_(number) {}
    Reservation(Reservation&& other) noexcept
        : owner_(std::move(other.owner_)), number_(other.number_) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();

    [[nodiscard]] std::uint64_t number() const noexcept { return number_; }
    // The turn, on the line's strand (once).
    [[nodiscard]] Turn adopt() &&;

   private:
    std::shared_ptr<FileChunkArrivals> owner_;
    std::uint64_t number_;
  };

  // How long a chunk ahead of its transfer's next index waits for the chunks before it, and how
  // many may wait at once for one transfer (each holds its opened chunk in memory); a chunk over
  // that number is looked at at once. The sender keeps far fewer than that many in flight.
  static constexpr std::chrono::milliseconds kPatience{1000};
  static constexpr std::size_t kMaxWaitingPerTransfer = 32;
  // Transfers whose next index is kept; the oldest is forgotten past this (its next chunk is then
  // looked at in arrival order, as the first one of a transfer is).
  static constexpr std::size_t kMaxTransfers = 64;

  explicit FileChunkArrivals(boost::asio::any_io_executor strand,
                             std::chrono::milliseconds patience = kPatience)
      : strand_(std::move(strand)), patience_(patience) {}

  // The next turn, in arrival order.
  [[nodiscard]] Turn take();
  // The same from any thread, as a number that becomes its turn on the strand.
  [[nodiscard]] Reservation reserve();

  // Whether chunk `index` of the transfer is ahead of the index that transfer needs next, and
  // may wait for it (fewer than kMaxWaitingPerTransfer wait already). Its caller then ends its
  // turn and awaits wait_for_predecessors.
  [[nodiscard]] bool should_wait(std::string_view transfer_id, std::int64_t index) const;
  // Resumes once the transfer's next index has reached `index`, or after the patience.
  boost::asio::awaitable<void> wait_for_predecessors(std::string transfer_id, std::int64_t index);
  // After a chunk's store step: the transfer holds every chunk before `next` (a chunk stored is
  // next = its index + 1; a rewind answer names the first missing one). Never moves backwards,
  // except for a rewind, which tells the store's own view.
  void stored(std::string_view transfer_id, std::int64_t index);
  void rewound(std::string_view transfer_id, std::int64_t next);

  // The opened chunks that wait for their turn, by turn number: the chunk whose turn it is may
  // store those right behind it along with itself (their rows in one transaction), leaving them
  // only their answers to give when their turns come. A chunk is listed where it was opened, on
  // any thread, as soon as it is (before its task reaches the strand, where it would queue behind
  // the store step that could take it), and unlisted when its Listing goes.
  class Listing {
   public:
    Listing() = default;
    Listing(std::shared_ptr<FileChunkArrivals> owner, std::uint64_t number)
        : owner_(std::move(owner)), number_(number) {}
    Listing(Listing&& other) noexcept : owner_(std::move(other.owner_)), number_(other.number_) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    Listing& operator=(Listing&&) = delete;
    ~Listing();

   private:
    std::shared_ptr<FileChunkArrivals> owner_;
    std::uint64_t number_ = 0;
  };
  [[nodiscard]] Listing list_waiting(std::uint64_t number, std::shared_ptr<WaitingFileChunk> chunk);
  // The chunk listed under `number`, or null.
  [[nodiscard]] std::shared_ptr<WaitingFileChunk> waiting_chunk(std::uint64_t number) const;

  // A chunk that gave its turn away to wait for its predecessors (should_wait), opened and
  // staged: the store step that stores its predecessor may take it along in its run, as it takes
  // the listed chunks behind it, and leave it only its answer to give when it resumes. Parked on
  // the strand before the wait and unparked after it.
  void park(std::string_view transfer_id, std::int64_t index,
            std::shared_ptr<WaitingFileChunk> chunk);
  // Unparks `chunk` (not a copy of the same index parked after it).
  void unpark(std::string_view transfer_id, std::int64_t index, const WaitingFileChunk* chunk);
  // The chunk parked for that index of the transfer, or null.
  [[nodiscard]] std::shared_ptr<WaitingFileChunk> parked_chunk(std::string_view transfer_id,
                                                               std::int64_t index) const;

  // The first turn that has not ended (for tests).
  [[nodiscard]] std::uint64_t serving() const noexcept { return serving_; }
  // The next index known for the transfer, or -1 (for tests).
  [[nodiscard]] std::int64_t next_index(std::string_view transfer_id) const;
  // How many chunks wait for their predecessors, over all transfers (for tests).
  [[nodiscard]] std::size_t waiting_for_predecessors() const noexcept;

 private:
  struct Transfer {
    std::int64_t next = 0;
    std::uint64_t touched = 0;  // when last set, in updates of the line, to forget the oldest
    std::multimap<std::int64_t, boost::asio::steady_timer*> waiting;
    std::map<std::int64_t, std::shared_ptr<WaitingFileChunk>> parked;
  };

  void end(std::uint64_t number);
  void set_next(std::string_view transfer_id, std::int64_t next);

  boost::asio::any_io_executor strand_;
  std::chrono::milliseconds patience_;
  std::map<std::string, Transfer, std::less<>> transfers_;
  std::uint64_t updates_ = 0;
  std::atomic<std::uint64_t> next_{0};  // the only member taken off the strand (reserve)
  std::uint64_t serving_ = 0;
  // Turns that ended before their predecessors (a chunk dropped early) and the timers of the
  // turns that wait.
  std::set<std::uint64_t> ended_early_;
  std::map<std::uint64_t, boost::asio::steady_timer*> waiting_;
  // The listed chunks, taken off the strand too (list_waiting).
  mutable std::mutex listed_mutex_;
  std::map<std::uint64_t, std::shared_ptr<WaitingFileChunk>> listed_;
};

}  // namespace halvo::p2p
