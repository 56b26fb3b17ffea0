/*
 * Keeps the tickets of admitted connections in a map ordered by key, next to a count per source,
 * both changed together under one mutex. Admitting first makes room by cutting an older connection
 * when a bound is reached, then records the new one. Tickets share ownership of the state, so one
 * may be released after the caps object is gone.
 */
#include "shell/loopback/connection_caps.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace halvo::shell::detail {

ConnectionCaps::ConnectionCaps(ConnectionLimits limits) : limits_(limits) {
  // The total is raised first because clamp needs a low bound not above the high one: total 0 and
  // per_source 32 become 1 and 1.
  limits_.total = std::max<std::size_t>(limits_.total, 1);
  limits_.per_source = std::clamp<std::size_t>(limits_.per_source, 1, limits_.total);
}

void ConnectionCaps::State::erase(std::map<std::uint64_t, Entry>::iterator it) {
  // The count is handled first, as its source is read from the entry erased last.
  auto count = per_source.find(it->second.source);
  if (count != per_source.end() && --count->second == 0) {
    per_source.erase(count);
  }
  entries.erase(it);
}

ConnectionCaps::Ticket& ConnectionCaps::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = other.key_;
  }
  return *this;
}

ConnectionCaps::Ticket::~Ticket() {
  release();
}

void ConnectionCaps::Ticket::release() noexcept {
  if (!state_) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    // The entry is already gone if the ticket was taken back; keys only count up, so the search
    // does not hit another connection's entry.
    if (auto it = state_->entries.find(key_); it != state_->entries.end()) {
      state_->erase(it);
    }
  }
  // Done after the lock is dropped, because this may free the state and its mutex.
  state_.reset();
}

ConnectionCaps::Ticket ConnectionCaps::admit(const boost::asio::ip::address& source,
                                             std::function<void()> cut) {
  std::lock_guard lock(state_->mutex);
  auto take_back_oldest_of = [this](const boost::asio::ip::address& from) {
    for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
      if (it->second.source == from) {
        // Moved out first, since the erase destroys the entry that holds it.
        std::function<void()> victim = std::move(it->second.cut);
        state_->erase(it);
        if (victim) {
          victim();
        }
        return;
      }
    }
  };
  if (auto own = state_->per_source.find(source);
      own != state_->per_source.end() && own->second >= limits_.per_source) {
    take_back_oldest_of(source);
  } else if (state_->entries.size() >= limits_.total) {
    // With total 64 and sources holding 32, 31 and 1, a connection from a fourth source cuts the
    // oldest of the first.
    auto fullest =
        std::max_element(state_->per_source.begin(), state_->per_source.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (fullest != state_->per_source.end()) {
      boost::asio::ip::address from = fullest->first;
      take_back_oldest_of(from);
    }
  }
  const std::uint64_t key = state_->next_key++;
  state_->entries.emplace(key, Entry{source, std::move(cut)});
  ++state_->per_source[source];
  return Ticket(state_, key);
}

ConnectionCaps::Ticket ConnectionCaps::admit(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  boost::asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
  // A shutdown is one system call on a descriptor that stays open until the ticket is gone, so
  // it is safe from whichever thread admits the next connection.
  const int fd = socket.native_handle();
  return admit(ec ? boost::asio::ip::address() : remote.address(),
               [fd] { (void)::shutdown(fd, SHUT_RDWR); });
}

std::size_t ConnectionCaps::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace halvo::shell::detail
