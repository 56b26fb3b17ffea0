/*
 * Orders work in two ways: a line of numbered turns served one at a time, and for each transfer
 * the next index it wants, with chunks ahead of it held back for a limited time. A number drawn
 * for the line must end, as a turn or as a dropped reservation, or the line stops there. Storing
 * or rewinding moves a transfer's next index and wakes the waits it reaches. Only the number
 * counter and the listed chunks are guarded for use from several threads; the other state has no
 * lock and belongs on the strand.
 */
#include "p2p/handlers/file_chunk_order.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <tuple>

namespace halvo::p2p {

FileChunkArrivals::Turn FileChunkArrivals::take() {
  return Turn(shared_from_this(), next_.fetch_add(1, std::memory_order_relaxed));
}

FileChunkArrivals::Reservation FileChunkArrivals::reserve() {
  return Reservation(shared_from_this(), next_.fetch_add(1, std::memory_order_relaxed));
}

FileChunkArrivals::Reservation::~Reservation() {
  if (!owner_) {
    return;
  }
  try {
    // Copied first, because building the handler below empties owner_. The end is posted since a
    // reservation may be dropped off the strand.
    const boost::asio::any_io_executor strand = owner_->strand_;
    boost::asio::post(strand,
                      [owner = std::move(owner_), number = number_] { owner->end(number); });
  } catch (...) {
    // No memory for the post: the line cannot be told, as when the node goes.
  }
}

FileChunkArrivals::Turn FileChunkArrivals::Reservation::adopt() && {
  // Emptying owner_ makes the reservation's destructor do nothing, so the number ends once,
  // through the turn.
  return Turn(std::move(owner_), number_);
}

FileChunkArrivals::Turn::~Turn() {
  end();
}

void FileChunkArrivals::Turn::end() {
  if (owner_) {
    // Taken out first, so a second call or the destructor finds nothing to end; the local pointer
    // keeps the line alive meanwhile.
    auto owner = std::move(owner_);
    owner_.reset();
    owner->end(number_);
  }
}

boost::asio::awaitable<void> FileChunkArrivals::Turn::wait() {
  FileChunkArrivals& line = *owner_;
  while (line.serving_ < number_) {
    // Never expires in practice, so only a cancel wakes it. Nothing suspends between the check of
    // serving_ and the listing, so on the strand no end can slip in between.
    boost::asio::steady_timer timer(line.strand_, boost::asio::steady_timer::time_point::max());
    line.waiting_[number_] = &timer;
    // The entry goes with the timer, also when the wait is torn down with the node.
    struct Unlist {
      FileChunkArrivals& line;
      std::uint64_t number;
      ~Unlist() { line.waiting_.erase(number); }
    } unlist{line, number_};
    // Cancelled by the end of the turn before this one; the error it brings is the signal.
    auto waited = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(waited);
  }
}

void FileChunkArrivals::end(std::uint64_t number) {
  if (number != serving_) {
    // A turn dropped before its predecessors ended (its chunk failed early): it is skipped when
    // the line reaches it.
    ended_early_.insert(number);
    return;
  }
  ++serving_;
  // With 5 being served and 6 and 7 ended early, the end of 5 moves serving_ to 8 and wakes turn
  // 8.
  while (true) {
    auto early = ended_early_.find(serving_);
    if (early == ended_early_.end()) {
      break;
    }
    ended_early_.erase(early);
    ++serving_;
  }
  // A turn that is not waiting yet needs no signal: its wait() sees that serving_ has reached it.
  if (auto next = waiting_.find(serving_); next != waiting_.end()) {
    next->second->cancel();
  }
}

bool FileChunkArrivals::should_wait(std::string_view transfer_id, std::int64_t index) const {
  auto it = transfers_.find(transfer_id);
  // With next at 4, index 4 goes on and index 6 waits. An unknown transfer or a full waiting list
  // holds nothing back.
  return it != transfers_.end() && index > it->second.next &&
         it->second.waiting.size() < kMaxWaitingPerTransfer;
}

boost::asio::awaitable<void> FileChunkArrivals::wait_for_predecessors(std::string transfer_id,
                                                                      std::int64_t index) {
  // Fixed once, so being woken and waiting again does not extend the patience.
  const auto give_up = boost::asio::steady_timer::clock_type::now() + patience_;
  for (;;) {
    // Looked up anew each round, as the transfer may be erased during the suspension.
    auto it = transfers_.find(transfer_id);
    // A transfer forgotten meanwhile has no next index to wait for.
    if (it == transfers_.end() || index <= it->second.next) {
      co_return;
    }
    boost::asio::steady_timer timer(strand_, give_up);
    it->second.waiting.emplace(index, &timer);
    // The entry goes with the timer, also when the wait is torn down with the node. A transfer
    // forgotten meanwhile took its entries along.
    struct Unlist {
      FileChunkArrivals& line;
      const std::string& transfer;
      const boost::asio::steady_timer* timer;
      ~Unlist() {
        auto t = line.transfers_.find(transfer);
        if (t == line.transfers_.end()) {
          return;
        }
        auto& waiting = t->second.waiting;
        for (auto w = waiting.begin(); w != waiting.end(); ++w) {
          // Matched by timer rather than index, so another wait for the same index keeps its
          // entry.
          if (w->second == timer) {
            waiting.erase(w);
            break;
          }
        }
      }
    } unlist{*this, transfer_id, &timer};
    // Cancelled when the next index moves; expiry ends the wait.
    auto waited = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const std::tuple<boost::system::error_code> result = co_await std::move(waited);
    // No error means the time ran out, so returning does not prove that the predecessors were
    // stored.
    if (!std::get<0>(result)) {
      co_return;
    }
  }
}

void FileChunkArrivals::stored(std::string_view transfer_id, std::int64_t index) {
  auto it = transfers_.find(transfer_id);
  // Only moves forward: with next at 8, storing index 5 again changes nothing, while index 8 makes
  // it 9.
  if (it == transfers_.end() || index + 1 > it->second.next) {
    set_next(transfer_id, index + 1);
  }
}

void FileChunkArrivals::rewound(std::string_view transfer_id, std::int64_t next) {
  // Unlike stored(), this may lower the next index.
  set_next(transfer_id, next);
}

FileChunkArrivals::Listing FileChunkArrivals::list_waiting(
    std::uint64_t number, std::shared_ptr<WaitingFileChunk> chunk) {
  std::lock_guard guard(listed_mutex_);
  listed_[number] = std::move(chunk);
  return Listing(shared_from_this(), number);
}

FileChunkArrivals::Listing::~Listing() {
  if (!owner_) {
    return;
  }
  // Declared before the guard, so it is destroyed after the unlock.
  std::shared_ptr<WaitingFileChunk> chunk;  // let go outside the lock
  std::lock_guard guard(owner_->listed_mutex_);
  if (auto it = owner_->listed_.find(number_); it != owner_->listed_.end()) {
    chunk = std::move(it->second);
    owner_->listed_.erase(it);
  }
}

std::shared_ptr<WaitingFileChunk> FileChunkArrivals::waiting_chunk(std::uint64_t number) const {
  std::lock_guard guard(listed_mutex_);
  auto it = listed_.find(number);
  return it == listed_.end() ? nullptr : it->second;
}

void FileChunkArrivals::park(std::string_view transfer_id, std::int64_t index,
                             std::shared_ptr<WaitingFileChunk> chunk) {
  auto it = transfers_.find(transfer_id);
  // A chunk of a transfer without an entry is not kept here.
  if (it != transfers_.end()) {
    it->second.parked[index] = std::move(chunk);
  }
}

void FileChunkArrivals::unpark(std::string_view transfer_id, std::int64_t index,
                               const WaitingFileChunk* chunk) {
  auto it = transfers_.find(transfer_id);
  if (it == transfers_.end()) {
    return;
  }
  auto p = it->second.parked.find(index);
  // A later chunk parked under the same index has replaced this one and must stay.
  if (p != it->second.parked.end() && p->second.get() == chunk) {
    it->second.parked.erase(p);
  }
}

std::shared_ptr<WaitingFileChunk> FileChunkArrivals::parked_chunk(std::string_view transfer_id,
                                                                  std::int64_t index) const {
  auto it = transfers_.find(transfer_id);
  if (it == transfers_.end()) {
    return nullptr;
  }
  auto p = it->second.parked.find(index);
  return p == it->second.parked.end() ? nullptr : p->second;
}

std::int64_t FileChunkArrivals::next_index(std::string_view transfer_id) const {
  auto it = transfers_.find(transfer_id);
  return it == transfers_.end() ? -1 : it->second.next;
}

std::size_t FileChunkArrivals::waiting_for_predecessors() const noexcept {
  std::size_t count = 0;
  for (const auto& [id, transfer] : transfers_) {
    count += transfer.waiting.size();
  }
  return count;
}

void FileChunkArrivals::set_next(std::string_view transfer_id, std::int64_t next) {
  auto it = transfers_.find(transfer_id);
  if (it == transfers_.end()) {
    if (transfers_.size() >= kMaxTransfers) {
      // The one touched longest ago goes, and its waiting chunks are looked at now.
      auto oldest = transfers_.begin();
      for (auto t = transfers_.begin(); t != transfers_.end(); ++t) {
        if (t->second.touched < oldest->second.touched) {
          oldest = t;
        }
      }
      // The timers belong to the suspended waits. Cancelled, these find the transfer gone and
      // return; otherwise they would sleep until their patience ends.
      for (auto& [waiting_index, timer] : oldest->second.waiting) {
        timer->cancel();
      }
      transfers_.erase(oldest);
    }
    it = transfers_.emplace(std::string(transfer_id), Transfer{}).first;
  }
  it->second.next = next;
  it->second.touched = ++updates_;
  // Relies on the entries being sorted by index: with 5, 6 and 9 waiting and next at 6, 5 and 6
  // wake and 9 stays. Each wait removes its own entry later, so the loop's iterator stays valid.
  for (auto w = it->second.waiting.begin(); w != it->second.waiting.end() && w->first <= next;
       ++w) {
    w->second->cancel();
  }
}

}  // namespace halvo::p2p
