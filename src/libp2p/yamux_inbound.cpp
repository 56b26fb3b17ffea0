// The Yamux session's reader: frames taken from the transport and dispatched to their streams,
// receive windows granted as streams are read, and the budgets that bound what a flooding peer
// can make the session hold.

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "libp2p/yamux.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "core/log.h"
#include "core/try.h"
#include "libp2p/detail/yamux_state.h"

namespace halvo::libp2p {

namespace {

const core::Logger kLog{"halvo::libp2p::yamux"};

Error in_yamux_read(const Error& error) {
  return error.with_context("yamux read");
}

}  // namespace

Task<void> YamuxSession::reader_loop() {
  co_await read_frames();
  // Readers woken by the last frames find the session ended.
  woken_by_frame_.run();
  release_writer_wake();
  reader_done_ = true;
  release_when_stopped();
}

Task<void> YamuxSession::read_frames() {
  std::array<std::uint8_t, kYamuxHeaderSize> raw{};
  while (!closed_) {
    // The frames of one transport read are mostly decoded already: their headers are taken
    // without a read (and its coroutine) each.
    const std::size_t held = transport_->read_now(raw);
    if (held < raw.size()) {
      // About to wait for the peer: what the frames handled so far woke runs, and what it and
      // they queued goes to the writer.
      if (!before_reader_waits())
        co_return;
      // The transport's reads straight from this loop (read_exact would add a coroutine per
      // wait); a read usually brings the rest of the header with the frames behind it.
      std::size_t have = held;
      while (have < raw.size()) {
        auto got = co_await transport_->read_some(std::span(raw).subspan(have));
        if (closed_)
          co_return;
        if (got && *got == 0) {
          got = fail(ErrorKind::ConnectionClosed,
                     fmt::format("stream ended after {} of {} bytes", have, raw.size()));
        }
        if (!got) {
          fail_session(in_yamux_read(got.error()), std::nullopt);
          co_return;
        }
        have += *got;
      }
    }
    const YamuxHeader header = decode_yamux_header(raw);
    // The readers woken by the frames before this one have not yet taken what those brought.
    // Where this frame would find no room for want of it (the queue of streams not yet accepted
    // is full, the session's received bytes are at their bound), they run first: a burst in one
    // read is refused or shed only where readers resumed after each frame would not keep up.
    if (!woken_by_frame_.empty() && frame_wants_room(header)) {
      woken_by_frame_.run();
      if (closed_)
        co_return;
    }
    // Until the reader waits again, the frames it handles and what they wake queue frames
    // without waking the writer: an exchange answered in place (a FIN's batch) then needs no
    // wake-up of the writer at all, and what is left goes with one (release_writer_wake).
    hold_writer_wake_ = true;
    // Stream frames, the most frequent, go to their handler without the dispatch's coroutine.
    const bool stream_frame =
        header.version == kYamuxVersion &&
        (header.type == YamuxType::Data || header.type == YamuxType::WindowUpdate);
    Expected<void> handled{};
    if (stream_frame) {
      // In place when nothing of the frame is to wait for: its payload is held whole (or it has
      // none), and it is not skipped.
      State* state = nullptr;
      const std::uint32_t payload_size = header.type == YamuxType::Data ? header.length : 0;
      auto keep = begin_stream_frame(header, state);
      // However the frame's handling ends, its stream is let go of with it.
      struct ReleaseInHand {
        YamuxSession& session;
        ~ReleaseInHand() { session.release_in_hand(); }
      } const let_go{*this};
      if (!keep) {
        handled = std::unexpected(keep.error());
      } else if (!*keep) {
        if (payload_size > 0)
          handled = co_await skip_payload(payload_size);
      } else if (payload_size == 0) {
        handled = end_stream_frame(header, *state, nullptr);
      } else {
        detail::YamuxChunk payload(payload_size);
        receiving_ = payload_size;
        const std::size_t payload_held = transport_->read_now(payload.span());
        if (payload_held == payload.size) {
          handled = end_stream_frame(header, *state, &payload);
        } else {
          auto shared = share_in_hand(*state);
          handled = co_await finish_stream_frame(header, std::move(shared), std::move(payload),
                                                 payload_held);
        }
      }
    } else {
      handled = co_await handle_frame(header);
    }
    // What the frame woke runs once the reader is about to wait (before_reader_waits), after
    // the frames the transport holds behind it, instead of one round of the event loop each.
    if (!handled && !closed_) {
      // Go Away tells a peer that broke the protocol why; a peer over a bound is not reading.
      const bool protocol = handled.error().kind() == ErrorKind::Protocol;
      fail_session(handled.error(),
                   protocol ? std::optional(YamuxGoAway::ProtocolError) : std::nullopt);
      co_return;
    }
  }
}

Task<Expected<void>> YamuxSession::handle_frame(const YamuxHeader& header) {
  if (header.version != kYamuxVersion) {
    co_return fail(ErrorKind::Protocol, fmt::format("yamux version {}", header.version));
  }
  switch (header.type) {
    case YamuxType::Data:
    case YamuxType::WindowUpdate:
      co_return co_await handle_stream_frame(header);
    case YamuxType::Ping: {
      const auto collecting = woken_by_frame_.collect();
      co_return handle_ping(header);
    }
    case YamuxType::GoAway: {
      const auto collecting = woken_by_frame_.collect();
      remote_go_away_ = true;
      accept_ready_.notify();
      co_return Expected<void>{};
    }
  }
  co_return fail(ErrorKind::Protocol,
                 fmt::format("yamux frame type {}", static_cast<unsigned>(header.type)));
}

bool YamuxSession::take_ping_token() {
  const auto now = clock_.monotonic_now();
  if (now >= ping_refill_at_) {
    const auto periods = static_cast<std::size_t>((now - ping_refill_at_) / kYamuxPingRefill) + 1;
    ping_tokens_ = std::min(kYamuxPingBurst, ping_tokens_ + periods);
    ping_refill_at_ += periods * kYamuxPingRefill;
  }
  if (ping_tokens_ == 0)
    return false;
  --ping_tokens_;
  return true;
}

Expected<void> YamuxSession::handle_ping(const YamuxHeader& header) {
  if ((header.flags & yamux_flag::kSyn) != 0) {
    const std::size_t unsent = ping_answers_queued_ + ping_answers_in_flight_;
    if (unsent >= kYamuxMaxUnsentPingAnswers) {
      return fail(
          ErrorKind::LimitExceeded,
          fmt::format("yamux peer keeps pinging without reading: {} answers unsent", unsent));
    }
    if (!take_ping_token()) {
      ++pings_dropped_;
      return {};
    }
    HALVO_TRY(enqueue_reply(YamuxType::Ping, yamux_flag::kAck, 0, header.length));
    ++ping_answers_queued_;
    return {};
  }
  if ((header.flags & yamux_flag::kAck) == 0)
    return {};
  if (rtt_probe_ && rtt_probe_->first == header.length) {
    rtt_ = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.monotonic_now() -
                                                                rtt_probe_->second);
    rtt_probe_.reset();
    return {};
  }
  auto it = pings_.find(header.length);
  if (it == pings_.end())
    return {};  // an answer to nothing we asked is ignored
  const auto rtt =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.monotonic_now() - it->second);
  pings_.erase(it);
  ping_results_[header.length] = rtt;
  rtt_ = rtt;
  pong_.notify();
  return {};
}

// A stream frame is handled in three parts: begin_stream_frame up to its payload, the payload
// (taken from what the transport holds, read for the rest or skipped) and end_stream_frame. The
// first and last never wait, so a frame the transport holds whole, the usual case, is handled
// by the reader without a coroutine of its own (see read_frames).
Task<Expected<void>> YamuxSession::handle_stream_frame(const YamuxHeader& header) {
  State* in_hand = nullptr;
  auto began = begin_stream_frame(header, in_hand);
  // This handling may wait: it holds a reference of its own.
  std::shared_ptr<State> state;
  if (in_hand != nullptr)
    state = share_in_hand(*in_hand);
  HALVO_CO_TRY_ASSIGN(const bool keep, std::move(began));
  const std::uint32_t payload_size = header.type == YamuxType::Data ? header.length : 0;
  if (!keep)
    co_return co_await skip_payload(payload_size);
  if (payload_size == 0)
    co_return end_stream_frame(header, *state, nullptr);
  detail::YamuxChunk payload(payload_size);
  receiving_ = payload_size;
  const std::size_t held = transport_->read_now(payload.span());
  co_return co_await finish_stream_frame(header, state, std::move(payload), held);
}

std::shared_ptr<YamuxSession::State> YamuxSession::share_in_hand(State& state) {
  // The session still holds the stream unless it let it go while the frame was in hand; either
  // way a reference is at hand (begin_stream_frame found or made it in streams_).
  std::shared_ptr<State> shared = std::move(in_hand_kept_);
  if (!shared) {
    if (auto it = streams_.find(state.id); it != streams_.end() && it->second.get() == &state)
      shared = it->second;
  }
  in_hand_ = nullptr;
  return shared;
}

Expected<bool> YamuxSession::begin_stream_frame(const YamuxHeader& header, State*& state) {
  const bool is_data = header.type == YamuxType::Data;
  const std::uint32_t payload_size = is_data ? header.length : 0;
  // A frame larger than the sender may send is refused before any of it is read: the stream's
  // remaining credit when it is open, a fresh window for a new stream, and never more than
  // max_stream_window. Every payload is then read (or skipped) before the next header, so the
  // transport stays in step.
  if (auto it = streams_.find(header.stream_id); it != streams_.end()) {
    state = it->second.get();
    in_hand_ = state;
  }
  if (payload_size > 0) {
    std::uint64_t allowed = config_.max_stream_window;
    if (state) {
      allowed = state->recv_credit;
    } else if ((header.flags & yamux_flag::kSyn) != 0) {
      allowed = config_.initial_stream_window;
    }
    if (payload_size > allowed) {
      return fail(ErrorKind::Protocol,
                  fmt::format("yamux stream {} sent {} bytes beyond its window of {}",
                              header.stream_id, payload_size, allowed));
    }
  }

  if ((header.flags & yamux_flag::kSyn) != 0) {
    if (state) {
      return fail(ErrorKind::Protocol,
                  fmt::format("yamux SYN for open stream {}", header.stream_id));
    }
    const bool remote_parity =
        role_ == YamuxRole::Client ? header.stream_id % 2 == 0 : header.stream_id % 2 == 1;
    if (header.stream_id == 0 || !remote_parity) {
      return fail(ErrorKind::Protocol,
                  fmt::format("yamux SYN with stream id {} of the wrong side", header.stream_id));
    }
    if (local_go_away_ || streams_.size() >= config_.max_streams ||
        pending_inbound_.size() >= config_.max_pending_inbound) {
      HALVO_TRY(enqueue_reply(YamuxType::WindowUpdate, yamux_flag::kRst, header.stream_id, 0));
      return false;
    }
    // The ACK goes out at once so the remote knows the stream was taken, with the larger window
    // an inbound stream is granted where the connection's budgets leave room for it.
    const auto collecting = woken_by_frame_.collect();
    const std::uint32_t extra = inbound_window_extra();
    HALVO_TRY(enqueue_reply(YamuxType::WindowUpdate, yamux_flag::kAck, header.stream_id, extra));
    std::shared_ptr<State> created = new_stream(header.stream_id, false);
    state = created.get();
    in_hand_ = state;
    state->window_size += extra;
    state->recv_credit += extra;
    window_in_use_ += extra;
    state->ack_sent = true;
    pending_inbound_.push_back(std::move(created));
    accept_ready_.notify_one();
    count_inbound(*state);
  }
  // Frames for streams that are gone (reset or closed here) are dropped, their payload unread
  // into memory.
  if (!state)
    return false;
  if (is_data)
    state->recv_credit -= payload_size;
  return true;
}

Task<Expected<void>> YamuxSession::finish_stream_frame(const YamuxHeader& header,
                                                       std::shared_ptr<State> state,
                                                       detail::YamuxChunk payload,
                                                       std::size_t held) {
  Expected<void> got{};
  if (held < payload.size) {
    if (!before_reader_waits()) {
      receiving_ = 0;
      co_return Expected<void>{};
    }
    got = co_await read_exact(*transport_, payload.span().subspan(held));
    hold_writer_wake_ = true;
  }
  receiving_ = 0;
  HALVO_CO_TRY_MAP(std::move(got), in_yamux_read);
  co_return end_stream_frame(header, *state, &payload);
}

Expected<void> YamuxSession::end_stream_frame(const YamuxHeader& header, State& state,
                                              detail::YamuxChunk* payload) {
  if (payload != nullptr) {
    receiving_ = 0;
    if (closed_)
      return {};
    const auto collecting = woken_by_frame_.collect();
    // The stream may have been reset here while its payload was read.
    if (!state.reset) {
      const std::size_t size = payload->size;
      state.buffered += size;
      state.chunks.push_back(std::move(*payload));
      charge(state, size + kYamuxChunkOverhead);
      state.readable.notify();
      enforce_budgets();
    }
  } else if (header.type == YamuxType::WindowUpdate && header.length > 0) {
    const auto collecting = woken_by_frame_.collect();
    state.send_window += header.length;
    if (state.send_window > 0xffffffffull) {
      return fail(ErrorKind::Protocol, fmt::format("yamux stream {} window above 4 GiB", state.id));
    }
    state.writable.notify();
  }
  // The rest of the frame's handling does not wait: what it wakes is resumed after it.
  const auto collecting = woken_by_frame_.collect();
  if ((header.flags & yamux_flag::kFin) != 0) {
    state.remote_closed = true;
    state.readable.notify();
    maybe_forget(state);
  }
  if ((header.flags & yamux_flag::kRst) != 0) {
    state.reset = true;
    // A reset stream's reads fail from now on: its data is of no use.
    drop_received(state);
    state.readable.notify();
    state.writable.notify();
    forget(state.id);
    // Nobody took it yet: nobody will want it, and it would keep a place in the queue.
    if (!state.outbound)
      std::erase_if(pending_inbound_, [&](const auto& p) { return p.get() == &state; });
  }
  return {};
}

Task<Expected<void>> YamuxSession::skip_payload(std::uint32_t length) {
  if (length > 0 && !before_reader_waits())  // it may wait for the peer
    co_return Expected<void>{};
  std::array<std::uint8_t, kYamuxDiscardPiece> piece;
  receiving_ = length > 0 ? piece.size() : 0;
  while (length > 0 && !closed_) {
    const std::size_t n = std::min<std::size_t>(length, piece.size());
    auto got = co_await read_exact(*transport_, std::span(piece).first(n));
    if (!got) {
      receiving_ = 0;
      co_return std::unexpected(in_yamux_read(got.error()));
    }
    length -= static_cast<std::uint32_t>(n);
  }
  receiving_ = 0;
  co_return Expected<void>{};
}

std::uint32_t YamuxSession::inbound_window_extra() const noexcept {
  if (config_.inbound_stream_window <= config_.initial_stream_window)
    return 0;
  if (config_.node_budget && config_.node_budget->pressed())
    return 0;
  const std::uint64_t wanted = config_.inbound_stream_window - config_.initial_stream_window;
  // The new stream's own initial window counts against the budget first.
  const std::uint64_t in_use = window_in_use_ + config_.initial_stream_window;
  const std::uint64_t window_room =
      config_.max_connection_window > in_use ? config_.max_connection_window - in_use : 0;
  const std::uint64_t buffered = buffered_.load();
  const std::uint64_t buffer_room =
      config_.max_buffered_bytes > buffered ? config_.max_buffered_bytes - buffered : 0;
  return static_cast<std::uint32_t>(std::min({wanted, window_room, buffer_room}));
}

void YamuxSession::on_consumed(State& state, std::size_t n) {
  state.consumed += static_cast<std::uint32_t>(n);
  if (state.remote_closed || state.reset || closed_)
    return;
  if (state.consumed < state.window_size / 2)
    return;
  const auto now = clock_.monotonic_now();
  std::uint32_t grow = 0;
  // The window was used up within two round trips: it, not the path, limits the throughput,
  // so it doubles within the per-stream and connection limits.
  // Not while the node holds more than half its budget of unread bytes: more credit would only
  // let peers send faster than the node reads.
  const bool node_pressed = config_.node_budget && config_.node_budget->pressed();
  if (config_.window_auto_tuning && rtt_ && now - state.last_update < 2 * *rtt_ && !node_pressed) {
    const std::uint64_t budget = config_.max_connection_window > window_in_use_
                                     ? config_.max_connection_window - window_in_use_
                                     : 0;
    const std::uint64_t target =
        std::min<std::uint64_t>(std::uint64_t{state.window_size} * 2, config_.max_stream_window);
    grow = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        target > state.window_size ? target - state.window_size : 0, budget));
  }
  const std::uint32_t delta = state.consumed + grow;
  // What the update lets the peer send would take the session past its bound: it waits until
  // reads (or resets) make room (grant_withheld).
  if (buffered_.load() + delta > config_.max_buffered_bytes) {
    if (!state.withheld) {
      state.withheld = true;
      withheld_.push_back(state.id);
    }
    return;
  }
  state.window_size += grow;
  window_in_use_ += grow;
  state.recv_credit += delta;
  state.consumed = 0;
  state.last_update = now;
  enqueue_control(YamuxType::WindowUpdate, take_open_flags(state), state.id, delta);
  // A round trip measured on an idle connection is too short for a loaded one; measuring
  // again while the window is in use keeps the doubling rule above honest.
  if (config_.window_auto_tuning && config_.measure_rtt && !rtt_probe_) {
    rtt_probe_.emplace(next_ping_++, now);
    enqueue_control(YamuxType::Ping, yamux_flag::kSyn, 0, rtt_probe_->first);
  }
}

void YamuxSession::charge(State& state, std::size_t n) {
  state.charged += n;
  buffered_.store(buffered_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  if (config_.node_budget)
    config_.node_budget->add(n);
}

void YamuxSession::discharge(State& state, std::size_t n) {
  n = std::min(n, state.charged);
  state.charged -= n;
  buffered_.store(buffered_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  if (config_.node_budget)
    config_.node_budget->remove(n);
}

void YamuxSession::drop_received(State& state) {
  const std::size_t n = state.charged;
  discharge(state, n);
  state.drop_received();
  if (n > 0 && config_.node_budget)
    config_.node_budget->released(n);
}

bool YamuxSession::shed_heaviest_stream() {
  std::shared_ptr<State> victim;
  for (const auto& [id, state] : streams_) {
    if (state->charged == 0)
      continue;
    if (!victim || state->charged > victim->charged ||
        (state->charged == victim->charged && state->order < victim->order))
      victim = state;
  }
  if (!victim)
    return false;
  log_debug(kLog, "yamux stream reset: received data over the budget",
            {{"stream", static_cast<std::int64_t>(victim->id)},
             {"stream_bytes", static_cast<std::int64_t>(victim->charged)},
             {"session_bytes", static_cast<std::int64_t>(buffered_.load())}});
  reset_for_budget(*victim);
  return true;
}

bool YamuxSession::shed_oldest_inbound() {
  std::shared_ptr<State> victim;
  for (const auto& [id, state] : streams_) {
    if (state->node_counted && (!victim || state->order < victim->order))
      victim = state;
  }
  if (!victim)
    return false;
  log_debug(kLog, "yamux stream reset: inbound streams over the node's budget",
            {{"stream", static_cast<std::int64_t>(victim->id)},
             {"session_streams", static_cast<std::int64_t>(inbound_streams_.load())}});
  reset_for_budget(*victim);
  return true;
}

void YamuxSession::reset_for_budget(State& victim) {
  // Held by the caller's pointer: forget() erases the table's.
  victim.reset = true;
  enqueue_control(YamuxType::WindowUpdate, take_open_flags(victim) | yamux_flag::kRst, victim.id,
                  0);
  drop_received(victim);
  victim.readable.notify();
  victim.writable.notify();
  forget(victim.id);
  if (!victim.outbound)
    std::erase_if(pending_inbound_, [&](const auto& p) { return p.get() == &victim; });
  ++streams_shed_;
}

void YamuxSession::enforce_budgets() {
  while (buffered_.load() > config_.max_buffered_bytes && shed_heaviest_stream()) {
  }
  if (config_.node_budget && config_.node_budget->over())
    config_.node_budget->shed();
}

void YamuxSession::count_inbound(State& state) {
  if (!config_.node_budget || state.node_counted)
    return;
  state.node_counted = true;
  inbound_streams_.store(inbound_streams_.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
  // This session is the one to give way: its oldest streams go now, in this turn.
  if (config_.node_budget->stream_opened(this))
    shed_streams_for_node();
}

void YamuxSession::uncount_inbound(State& state) {
  if (!state.node_counted)
    return;
  state.node_counted = false;
  inbound_streams_.store(inbound_streams_.load(std::memory_order_relaxed) - 1,
                         std::memory_order_relaxed);
  config_.node_budget->stream_closed();
}

void YamuxSession::shed_streams_for_node() {
  const auto& budget = config_.node_budget;
  while (budget->streams_over() && shed_oldest_inbound())
    budget->count_shed();
}

void YamuxSession::shed_for_node() {
  if (shed_posted_.exchange(true))
    return;
  asio::post(executor_, [self = shared_from_this()] {
    self->shed_posted_ = false;
    const auto& budget = self->config_.node_budget;
    if (!budget)
      return;
    budget->shed_ran();
    if (self->closed_)
      return;
    // As much as the node is over, from this session, the heaviest when it was asked; whatever
    // is left over goes to the next heaviest.
    while (budget->over() && self->shed_heaviest_stream())
      budget->count_shed();
    self->shed_streams_for_node();
    if (budget->over())
      budget->shed();
    if (budget->streams_over())
      budget->shed_streams();
  });
}

void YamuxSession::grant_withheld() {
  if (withheld_.empty() || closed_ || buffered_.load() >= config_.max_buffered_bytes)
    return;
  for (const std::uint32_t id : std::exchange(withheld_, {})) {
    auto it = streams_.find(id);
    if (it == streams_.end())
      continue;
    it->second->withheld = false;
    on_consumed(*it->second, 0);
  }
}

void YamuxSession::maybe_forget(State& state) {
  if (state.local_closed && state.remote_closed)
    forget(state.id);
}

void YamuxSession::forget(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end())
    return;
  auto& state = *it->second;
  if (!state.forgotten) {
    state.forgotten = true;
    window_in_use_ -= std::min<std::uint64_t>(window_in_use_, state.window_size);
  }
  uncount_inbound(state);
  auto node = streams_.extract(it);
  if (node.mapped().get() == in_hand_)
    in_hand_kept_ = std::move(node.mapped());  // its frame is still being handled
  else
    node.mapped().reset();
  spare_stream_node_ = std::move(node);
}

}  // namespace halvo::libp2p
