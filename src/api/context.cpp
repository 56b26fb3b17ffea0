#include "api/context.h"

namespace halvo::api {

std::uint64_t CommandContext::lock_generation() const {
  std::lock_guard guard(session_mutex_);
  return generation_;
}

void CommandContext::lock() {
  std::lock_guard guard(session_mutex_);
  ++generation_;
  port_->lock();
}

bool CommandContext::install_session(storage::UnlockedSession session, std::uint64_t generation) {
  std::lock_guard guard(session_mutex_);
  if (generation != generation_) {
    return false;
  }
  port_->set_session(std::move(session));
  return true;
}

}  // namespace halvo::api
