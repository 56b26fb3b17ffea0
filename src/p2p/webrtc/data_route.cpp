/*
 * Keeps the route's sessions and its waiters for answers, and the gate through which the stack's
 * threads post events. The strand uses WebRtcRoute without a lock, while EventPoster and
 * WebRtcWaiters guard themselves with a mutex because the stack's threads call them too. A waiter
 * leaves the table when it is taken, replaced or expired. webrtc_route makes the route on first
 * use and lends its queries to the mailbox and node state.
 */
#include "p2p/webrtc/data_route.h"

#include <algorithm>

#include "p2p/webrtc/webrtc_workers.h"

namespace halvo::p2p {
namespace {

// A UUID's text has no newline, so the first newline ends the session part and equal message ids
// in two sessions get different keys.
std::string direct_key(const core::Uuid& session, const std::string& message_id) {
  return session.to_string() + "\n" + message_id;
}

std::string chunk_key(const core::Uuid& session, const std::string& transfer_id,
                      std::int64_t index) {
  return session.to_string() + "\n" + transfer_id + "\n" + std::to_string(index);
}

}  // namespace

// Sending under the lock means that once close has returned, no post is still under way and later
// ones do nothing.
void EventPoster::post(NodeCommand command) {
  std::lock_guard lock(mutex_);
  if (commands_) {
    (void)commands_->send(std::move(command));
  }
}

void EventPoster::close() {
  std::lock_guard lock(mutex_);
  commands_.reset();
}

// The caller must hold mutex_. A waiter registered 60 s ago goes, one registered 59 s ago stays.
// There is no timer: an old waiter remains until the next registration or until it is taken.
void WebRtcWaiters::expire(Instant now) {
  std::erase_if(direct_, [&](const auto& e) {
    return now - e.second.registered_at >= kWebRtcWaiterLifetime;
  });
  std::erase_if(chunks_, [&](const auto& e) {
    return now - e.second.registered_at >= kWebRtcWaiterLifetime;
  });
}

bool WebRtcWaiters::add_direct(const core::Uuid& session, const std::string& message_id,
                               DirectWaiter& reply, Instant now) {
  std::lock_guard lock(mutex_);
  expire(now);
  // Both maps share one limit: 4000 direct waiters and 96 chunk waiters fill it. The test follows
  // expire, so stale entries do not take up room.
  if (direct_.size() + chunks_.size() >= kMaxWebRtcWaiters) {
    return false;
  }
  auto [it, added] = direct_.try_emplace(direct_key(session, message_id),
                                         Entry<DirectWaiter>{std::move(reply), now});
  return added;
}

std::optional<WebRtcWaiters::DirectWaiter> WebRtcWaiters::take_direct(
    const core::Uuid& session, const std::string& message_id) {
  std::lock_guard lock(mutex_);
  // Extracting under the lock removes the entry, so of two threads taking the same key one gets
  // the reply and the other an empty node.
  auto node = direct_.extract(direct_key(session, message_id));
  if (node.empty()) {
    return std::nullopt;
  }
  return std::move(node.mapped().reply);
}

bool WebRtcWaiters::add_chunk(const core::Uuid& session, const std::string& transfer_id,
                              std::int64_t index, ChunkWaiter& reply, Instant now) {
  // The replaced waiter goes after the lock: its caller sees a closed slot. A chunk is sent again
  // on the same session only when its stream rewound, so the older send is not waited for.
  std::optional<Entry<ChunkWaiter>> replaced;
  std::lock_guard lock(mutex_);
  expire(now);
  const std::string key = chunk_key(session, transfer_id, index);
  auto held = chunks_.find(key);
  // A replacement leaves the table's size as it was, so it comes before the limit check and
  // succeeds even when the table is full.
  if (held != chunks_.end()) {
    replaced.emplace(std::move(held->second));
    held->second = Entry<ChunkWaiter>{std::move(reply), now};
    return true;
  }
  if (direct_.size() + chunks_.size() >= kMaxWebRtcWaiters) {
    return false;
  }
  chunks_.emplace(key, Entry<ChunkWaiter>{std::move(reply), now});
  return true;
}

std::optional<WebRtcWaiters::ChunkWaiter> WebRtcWaiters::take_chunk(const core::Uuid& session,
                                                                    const std::string& transfer_id,
                                                                    std::int64_t index) {
  std::lock_guard lock(mutex_);
  auto node = chunks_.extract(chunk_key(session, transfer_id, index));
  if (node.empty()) {
    return std::nullopt;
  }
  return std::move(node.mapped().reply);
}

std::size_t WebRtcWaiters::size() const {
  std::lock_guard lock(mutex_);
  return direct_.size() + chunks_.size();
}

WebRtcRoute::WebRtcRoute(core::Sender<NodeCommand> commands,
                         std::shared_ptr<core::BoundedWorkers> kit)
    : workers(kit ? std::move(kit) : make_webrtc_workers()),
      poster(std::make_shared<EventPoster>(std::move(commands))),
      waiters(std::make_shared<WebRtcWaiters>()) {}

// The poster is closed before the connections, so that events set off by their closing are no
// longer posted to the node.
WebRtcRoute::~WebRtcRoute() {
  probe_stop.request_stop();
  poster->close();
  for (auto& [id, s] : sessions) {
    if (s.connection) {
      s.connection->close();
    }
  }
}

// Of two open sessions created at 10 s and 20 s the second is returned. The pointer is valid until
// that session is erased from the map; inserting others does not move it.
DataSession* WebRtcRoute::open_session_for(const PeerId& peer) {
  DataSession* best = nullptr;
  for (auto& [id, s] : sessions) {
    if (s.shared->peer == peer && s.shared->channel_open.load() &&
        (!best || s.created_at >= best->created_at)) {
      best = &s;
    }
  }
  return best;
}

DataSession* WebRtcRoute::session(const core::Uuid& id) {
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : &it->second;
}

bool WebRtcRoute::has_opening_session(const PeerId& peer) const {
  return preparing.contains(peer) ||
         std::any_of(sessions.begin(), sessions.end(), [&](const auto& e) {
           return e.second.shared->peer == peer && !e.second.shared->channel_open.load();
         });
}

// A session aged 389 s still counts and one aged 390 s does not. That is the age at which
// failed_session_class starts to report an open time-out.
bool WebRtcRoute::signalling_in_progress(Instant now) const {
  if (!signal_requests.empty() || !queued.empty()) {
    return true;
  }
  for (const auto& [id, session] : sessions) {
    const auto ice = session.shared->ice_state.load();
    const bool ended = ice == webrtc::IceState::Failed || ice == webrtc::IceState::Closed;
    if (!session.shared->channel_open.load() && !ended &&
        now - session.created_at < kWebRtcOpenTimeout) {
      return true;
    }
  }
  return false;
}

bool WebRtcRoute::signals_in_flight() const {
  return !signal_requests.empty() || !signal_deposits.empty();
}

bool WebRtcRoute::busy() const {
  return signals_in_flight() || !sessions.empty() || !queued.empty() || !preparing.empty() ||
         !answers_awaiting_turn.empty() || !pending_signals.empty();
}

// Sessions, queued sends and signals under way are kept; the reset just lets peers in cool-down or
// out of attempts be tried again.
void WebRtcRoute::start_network_epoch() {
  cooldowns.clear();
  open_attempts.clear();
}

WebRtcRoute& webrtc_route(NodeContext& ctx) {
  // The hooks are installed together with the route, once. They capture it weakly, so they do not
  // prolong its life, and the two queries answer false after it is gone.
  if (!ctx.state.webrtc.route) {
    ctx.state.webrtc.route = std::make_shared<WebRtcRoute>(ctx.commands, ctx.webrtc_kit);
    // The mailbox drains and the node state ask the route through what it lends them, as both
    // sit below WebRTC. The route lives as long as the state that holds it.
    const std::weak_ptr<WebRtcRoute> route = ctx.state.webrtc.route;
    ctx.state.mailbox.signalling_in_progress = [route](Instant now) {
      auto held = route.lock();
      return held && held->signalling_in_progress(now);
    };
    ctx.state.webrtc.route_hooks = WebRtcRouteHooks{
        .signals_in_flight =
            [route] {
              auto held = route.lock();
              return held && held->signals_in_flight();
            },
        .busy =
            [route] {
              auto held = route.lock();
              return held && held->busy();
            },
        .start_epoch =
            [route] {
              if (auto held = route.lock()) {
                held->start_network_epoch();
              }
            },
    };
  }
  return *ctx.state.webrtc.route;
}

}  // namespace halvo::p2p
