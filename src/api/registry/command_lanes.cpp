#include "api/registry/command_lanes.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

namespace halvo::api {

CommandLanes::CommandLanes(boost::asio::thread_pool& pool, std::size_t slots,
                           std::size_t per_lane) {
  state_->pool = &pool;
  state_->slots = std::max<std::size_t>(slots, 1);
  state_->per_lane = std::clamp<std::size_t>(per_lane, 1, state_->slots);
}

void CommandLanes::offer_turn(State& state, Lane& lane) {
  if (!lane.in_turn && !lane.queued.empty() && lane.running < state.per_lane) {
    lane.in_turn = true;
    state.turns.push_back(&lane);
  }
}

CommandLanes::Lane& CommandLanes::lane_of(State& state, std::string_view name) {
  auto it = state.lanes.find(name);
  if (it == state.lanes.end()) {
    it = state.lanes.emplace(std::string(name), Lane{}).first;
  }
  return it->second;
}

void CommandLanes::finished(const std::shared_ptr<State>& state, Lane& lane) {
  std::lock_guard lock(state->mutex);
  --lane.running;
  --state->running;
  offer_turn(*state, lane);
  pump(state);
}

void CommandLanes::post(std::string_view lane_name, Task task) {
  std::lock_guard lock(state_->mutex);
  Lane& lane = lane_of(*state_, lane_name);
  lane.queued.push_back(std::move(task));
  offer_turn(*state_, lane);
  pump(state_);
}

void CommandLanes::run_here_or_post(std::string_view lane_name, Task task) {
  const std::shared_ptr<State> state = state_;
  Lane* lane = nullptr;
  {
    std::lock_guard lock(state->mutex);
    Lane& found = lane_of(*state, lane_name);
    // Anything waiting (a task of this lane, or another lane's turn) goes first: then this
    // one waits in its lane like any other.
    if (!found.queued.empty() || found.running >= state->per_lane ||
        state->running >= state->slots || !state->turns.empty()) {
      found.queued.push_back(std::move(task));
      offer_turn(*state, found);
      pump(state);
      return;
    }
    ++found.running;
    ++state->running;
    lane = &found;
  }
  FinishOnExit done{state, *lane};
  task();
}

void CommandLanes::pump(const std::shared_ptr<State>& state) {
  while (state->running < state->slots && !state->turns.empty()) {
    Lane* lane = state->turns.front();
    state->turns.pop_front();
    lane->in_turn = false;
    Task task = std::move(lane->queued.front());
    lane->queued.pop_front();
    ++lane->running;
    ++state->running;
    // Back at the end of the turns when it may start another: the other lanes go first.
    offer_turn(*state, *lane);
    boost::asio::post(*state->pool, [state, lane, task = std::move(task)]() mutable {
      // Frees the slot however the task ends, and hands it on.
      FinishOnExit done{state, *lane};
      task();
    });
  }
}

}  // namespace halvo::api
