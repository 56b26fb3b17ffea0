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

void CommandLanes::post(std::string_view lane_name, Task task) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->lanes.find(lane_name);
  if (it == state_->lanes.end()) {
    it = state_->lanes.emplace(std::string(lane_name), Lane{}).first;
  }
  it->second.queued.push_back(std::move(task));
  offer_turn(*state_, it->second);
  pump(state_);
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
      struct Done {
        const std::shared_ptr<State>& state;
        Lane* lane;
        ~Done() {
          std::lock_guard lock(state->mutex);
          --lane->running;
          --state->running;
          offer_turn(*state, *lane);
          pump(state);
        }
      } done{state, lane};
      task();
    });
  }
}

}  // namespace halvo::api
