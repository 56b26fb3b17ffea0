#include "libp2p/yamux_budget.h"

#include <algorithm>
#include <map>
#include <optional>

#include "libp2p/yamux.h"

namespace halvo::libp2p {

namespace {

void raise_peak(std::atomic<std::size_t>& peak, std::size_t now) {
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

void YamuxNodeBudget::add(std::size_t n) {
  raise_peak(peak_, held_.fetch_add(n) + n);
}

void YamuxNodeBudget::remove(std::size_t n) {
  held_.fetch_sub(n);
}

bool YamuxNodeBudget::stream_opened(const YamuxSession* opener) {
  const std::size_t now = streams_.fetch_add(1) + 1;
  raise_peak(streams_peak_, now);
  if (now <= stream_limit_)
    return false;
  auto choice = heaviest(Measure::Streams, opener);
  if (choice.opener_sheds)
    return true;
  if (choice.session && !stream_shed_pending_.exchange(true))
    choice.session->shed_for_node();
  return false;
}

void YamuxNodeBudget::shed_streams() {
  // One request at a time: the session asked sheds, then asks again while the node is over.
  if (stream_shed_pending_.exchange(true))
    return;
  if (auto choice = heaviest(Measure::Streams); choice.session)
    choice.session->shed_for_node();
  else
    stream_shed_pending_ = false;
}

void YamuxNodeBudget::stream_closed() {
  streams_.fetch_sub(1);
}

void YamuxNodeBudget::enroll(YamuxSession* session, std::string group) {
  std::lock_guard lock(mutex_);
  sessions_.push_back({session, std::move(group)});
}

void YamuxNodeBudget::withdraw(YamuxSession* session) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [session](const Enrolled& e) { return e.session == session; });
}

YamuxNodeBudget::Choice YamuxNodeBudget::heaviest(Measure measure, const YamuxSession* opener) {
  const auto weight = [measure](const YamuxSession& s) {
    return measure == Measure::Bytes ? s.buffered_bytes() : s.inbound_stream_count();
  };
  std::lock_guard lock(mutex_);
  // The group first, so that many light sessions of one group outweigh one honest session
  // elsewhere that holds more than each of them.
  struct Group {
    std::size_t held = 0;
    std::size_t sessions = 0;
  };
  std::map<std::string_view, Group> groups;
  std::optional<std::string_view> opener_group;
  for (const auto& e : sessions_) {
    auto& g = groups[e.group];
    g.held += weight(*e.session);
    ++g.sessions;
    if (e.session == opener)
      opener_group = e.group;
  }
  std::string_view group;
  const Group* most = nullptr;
  for (const auto& [key, g] : groups) {
    if (g.held > 0 && (most == nullptr || g.held > most->held)) {
      group = key;
      most = &g;
    }
  }
  Choice choice;
  if (most == nullptr)
    return choice;
  // A session of that group holding at least its group's mean gives way itself, at once: the
  // attacker's own sessions shed as fast as they open, while a light session there (an honest
  // peer beside an attacker's many) leaves it to the heaviest.
  if (opener_group == group && weight(*opener) * most->sessions >= most->held) {
    choice.opener_sheds = true;
    return choice;
  }
  std::size_t chosen_weight = 0;
  for (const auto& e : sessions_) {
    const std::size_t held = weight(*e.session);
    if (e.group != group || held <= chosen_weight)
      continue;
    // A session being destroyed has withdrawn or its weak pointer has expired.
    if (auto alive = e.session->weak_from_this().lock()) {
      choice.session = std::move(alive);
      chosen_weight = held;
    }
  }
  return choice;
}

void YamuxNodeBudget::shed() {
  // Called for every frame that finds the node over: one request at a time, as above.
  if (shed_pending_.exchange(true))
    return;
  if (auto choice = heaviest(Measure::Bytes); choice.session)
    choice.session->shed_for_node();
  else
    shed_pending_ = false;
}

void YamuxNodeBudget::shed_ran() {
  shed_pending_ = false;
  stream_shed_pending_ = false;
}

}  // namespace halvo::libp2p
