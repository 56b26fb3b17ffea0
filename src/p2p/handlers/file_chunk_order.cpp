#include "p2p/handlers/file_chunk_order.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvo::p2p {

FileChunkArrivals::Turn FileChunkArrivals::take() {
  return Turn(shared_from_this(), next_++);
}

FileChunkArrivals::Turn::~Turn() {
  end();
}

void FileChunkArrivals::Turn::end() {
  if (owner_) {
    auto owner = std::move(owner_);
    owner_.reset();
    owner->end(number_);
  }
}

boost::asio::awaitable<void> FileChunkArrivals::Turn::wait() {
  FileChunkArrivals& line = *owner_;
  while (line.serving_ < number_) {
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
  while (true) {
    auto early = ended_early_.find(serving_);
    if (early == ended_early_.end()) {
      break;
    }
    ended_early_.erase(early);
    ++serving_;
  }
  if (auto next = waiting_.find(serving_); next != waiting_.end()) {
    next->second->cancel();
  }
}

}  // namespace halvo::p2p
