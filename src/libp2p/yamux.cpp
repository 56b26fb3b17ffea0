/*
 * Multiplexes many byte streams over one transport. A stream handle and its session share one
 * state object: writes spend that state's send window and join the session's outgoing queue, while
 * reads drain its received chunks and report the consumed bytes so that window can be granted
 * again. start() launches the reader and writer loops and needs the session to be held by a
 * shared_ptr already. Waiting calls loop on a signal and test the state again after each wake.
 * Every ending goes through fail_session, which records the first reason, empties the tables and
 * wakes all waiters.
 */
#include "libp2p/yamux.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/detail/copy_bytes.h"
#include "libp2p/detail/yamux_state.h"

namespace halvo::libp2p {

namespace {

const core::Logger kLog{"halvo::libp2p::yamux"};

// The executor a strand runs on, or the executor itself. A turn posted to the strand from inside
// it keeps the strand locked until the turn has run, so every other completion of that round
// (an accepted stream, an answer) waits one more round behind it; posted below, the turn holds
// nothing and resumes on the strand through the coroutine's own executor.
asio::any_io_executor below_strand(const asio::any_io_executor& executor) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  // target() matches the exact type only, so a strand over anything but an io_context executor is
  // not unwrapped and comes back as it is.
  if (const auto* strand = executor.target<IoStrand>())
    return strand->get_inner_executor();
  return executor;
}

}  // namespace

// ---- YamuxStream ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session,
                         std::shared_ptr<detail::YamuxStreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

// A handle dropped before both directions are closed resets the stream, so the peer is not left
// waiting on it. On that path reset() has already forgotten the id, and forget() runs a second
// time here.
YamuxStream::~YamuxStream() {
  if (!state_->reset && !(state_->local_closed && state_->remote_closed))
    reset();
  session_->forget(state_->id);
  // Closed both ways with data left unread: it goes with the handle.
  if (state_->charged > 0)
    session_->drop_received(*state_);
}

std::uint32_t YamuxStream::id() const noexcept {
  return state_->id;
}

asio::any_io_executor YamuxStream::get_executor() {
  return session_->get_executor();
}

std::uint32_t YamuxStream::receive_window_size() const noexcept {
  return state_->window_size;
}

namespace {

// What take_buffered hands out, copied into `buffer` from its start, piece after piece.
auto copy_to(std::span<std::uint8_t> buffer) {
  // The write position lives in the closure, so each read needs a fresh one. There is no bounds
  // check: the caller must pass buffer.size() as the limit to take_buffered.
  return [buffer, at = std::size_t{0}](const std::uint8_t* bytes, std::size_t n) mutable {
    detail::copy_bytes(buffer.data() + at, bytes, n);
    at += n;
  };
}

}  // namespace

// Moves up to `max` bytes from the front chunks to `put`, leaving head_offset inside a chunk that
// is only partly read. With max 8 and a 10-byte head already read to offset 4, the first round
// hands out 6 bytes and pops the chunk, and the second takes at most 2 from the next one.
template <class Put>
std::size_t YamuxStream::take_buffered(std::size_t max, Put put) {
  auto& s = *state_;
  std::size_t done = 0;
  while (done < max && !s.chunks.empty()) {
    const detail::YamuxChunk& head = s.chunks.front();
    const std::size_t n = std::min(max - done, head.size - s.head_offset);
    put(head.data() + s.head_offset, n);
    done += n;
    s.head_offset += n;
    if (s.head_offset == head.size) {
      // The budget is charged for whole chunks plus their overhead, so nothing is given back until
      // a chunk is fully read. This comes before pop_front because `head` refers into the queue.
      session_->discharge(s, head.size + kYamuxChunkOverhead);
      s.chunks.pop_front();
      s.head_offset = 0;
    }
  }
  s.buffered -= done;
  // The stream's own window accounting sees the whole amount once, after `buffered` is up to date,
  // rather than once for each chunk.
  session_->on_consumed(s, done);
  session_->grant_withheld();
  return done;
}

// A reset wins over data still buffered, while a remote close or a closed session is reported only
// once the buffer is empty. The end of the stream is a successful 0.
Task<Expected<std::size_t>> YamuxStream::read_some(std::span<std::uint8_t> buffer) {
  auto& s = *state_;
  while (s.buffered == 0 && !s.remote_closed && !s.reset && !session_->is_closed()) {
    const bool woken = static_cast<bool>(co_await s.readable.wait());
    if (!woken)
      co_return fail(ErrorKind::Timeout, "yamux read cancelled");
  }
  if (s.reset)
    co_return fail(ErrorKind::StreamReset, fmt::format("yamux stream {} reset", s.id));
  if (s.buffered == 0) {
    if (s.remote_closed)
      co_return std::size_t{0};
    co_return std::unexpected(session_->closed_.value());
  }
  co_return take_buffered(buffer.size(), copy_to(buffer));
}

// Never waits. A 0 means nothing can be taken now and does not tell an empty buffer from a reset
// or the end of the stream; read_some makes that distinction.
std::size_t YamuxStream::read_now(std::span<std::uint8_t> buffer) {
  const auto& s = *state_;
  if (s.reset || s.buffered == 0)
    return 0;
  return take_buffered(buffer.size(), copy_to(buffer));
}

std::optional<std::size_t> YamuxStream::append_now(core::Bytes& out, std::size_t max) {
  const auto& s = *state_;
  if (s.reset || s.buffered == 0 || max == 0)
    return std::size_t{0};
  return take_buffered(max, [&out](const std::uint8_t* bytes, std::size_t n) {
    out.insert(out.end(), bytes, bytes + n);
  });
}

// Shows the unread part of the front chunk without copying or consuming it, so the view must not
// be used after a read that finishes that chunk. The second value says that nothing follows this
// piece: with two chunks left after a remote close it is false for the first and true for the
// last.
ByteStream::Held YamuxStream::peek_now() const {
  const auto& s = *state_;
  if (s.reset)
    return {};
  if (s.chunks.empty())
    return {{}, s.remote_closed};
  const detail::YamuxChunk& head = s.chunks.front();
  return {core::ByteView(head.data() + s.head_offset, head.size - s.head_offset),
          s.remote_closed && s.chunks.size() == 1};
}

// False means the stream has already ended and the waiter was not registered, so the caller must
// read at once instead of sleeping. Buffered data is not looked at here; the caller checks for it
// separately.
bool YamuxStream::wake_when_readable(detail::SignalWaiter* waiter) {
  auto& s = *state_;
  if (s.reset || s.remote_closed || session_->is_closed())
    return false;
  s.readable.wait_with(waiter);
  return true;
}

// Sends piece by piece as the window allows. With 100 bytes and a window of 60, at most 60 are
// queued at first and the rest waits on `writable` until the window grows. An error does not tell
// how much was already queued.
Task<Expected<void>> YamuxStream::write(core::ByteView data) {
  auto& s = *state_;
  if (s.local_closed)
    co_return fail(ErrorKind::InvalidInput, "write after close");
  while (!data.empty()) {
    while (s.send_window == 0 && !s.reset && !session_->is_closed()) {
      const bool woken = static_cast<bool>(co_await s.writable.wait());
      if (!woken)
        co_return fail(ErrorKind::Timeout, "yamux write cancelled");
    }
    if (s.reset)
      co_return fail(ErrorKind::StreamReset, fmt::format("yamux stream {} reset", s.id));
    if (session_->is_closed())
      co_return std::unexpected(session_->closed_.value());
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), s.send_window));
    HALVO_CO_TRY_ASSIGN(const std::size_t taken,
                        co_await session_->enqueue_data(s, data.first(n), 0));
    // The session may take less than it was offered, so only the accepted part is charged to the
    // window and the remainder goes round again.
    s.send_window -= taken;
    data = data.subspan(taken);
  }
  co_return Expected<void>{};
}

Task<Expected<void>> YamuxStream::close_write() {
  auto& s = *state_;
  if (s.local_closed)
    co_return Expected<void>{};
  if (!session_->control_space_free())
    HALVO_CO_TRY(co_await session_->wait_control_space());
  // The wait above may have suspended, and another caller may have closed the stream meanwhile;
  // without this second test a second FIN would be queued.
  if (s.local_closed)
    co_return Expected<void>{};
  if (s.reset)
    co_return fail(ErrorKind::StreamReset, fmt::format("yamux stream {} reset", s.id));
  if (session_->is_closed())
    co_return std::unexpected(session_->closed_.value());
  session_->queue_fin(s);
  co_return Expected<void>{};
}

// All or nothing: either the whole of `data` is queued or the stream is left as it was and false
// is returned. Comparing the size with send_window first also keeps the subtraction below from
// wrapping.
bool YamuxStream::try_write(core::ByteView data) {
  auto& s = *state_;
  if (s.local_closed || s.reset || session_->is_closed() || data.size() > s.send_window)
    return false;
  if (!data.empty() && !session_->try_enqueue_data(s, data))
    return false;
  s.send_window -= data.size();
  return true;
}

bool YamuxStream::try_close_write() {
  auto& s = *state_;
  if (s.local_closed)
    return true;
  // The closed state is tested separately from the frame limit because control_space_free()
  // reports room on a closed session.
  if (s.reset || session_->is_closed() ||
      session_->held_control_frames() >= kYamuxLocalControlFrames)
    return false;
  session_->queue_fin(s);
  return true;
}

void YamuxStream::reset() {
  auto& s = *state_;
  if (s.reset)
    return;
  // Set before the notifications, so that a woken reader or writer finds the stream reset and
  // returns StreamReset instead of waiting again.
  s.reset = true;
  if (!session_->is_closed()) {
    // The opening flag is merged in if it has not gone out yet: an inbound stream reset before any
    // answer sends ACK and RST in one frame, and later resets of opened streams carry RST alone.
    session_->enqueue_control(YamuxType::WindowUpdate,
                              session_->take_open_flags(s) | yamux_flag::kRst, s.id, 0);
  }
  session_->drop_received(s);
  s.readable.notify();
  s.writable.notify();
  session_->forget(s.id);
}

// ---- YamuxSession ----

std::shared_ptr<YamuxSession> YamuxSession::create(std::unique_ptr<ByteStream> transport,
                                                   YamuxRole role, YamuxConfig config,
                                                   std::string budget_group) {
  // The session must be owned by a shared_ptr, since start() and every new stream handle call
  // shared_from_this(). No loop runs until start() is called.
  return std::shared_ptr<YamuxSession>(
      new YamuxSession(std::move(transport), role, config, std::move(budget_group)));
}

// The executor is taken from the member because the parameter has been moved from, so transport_
// has to be initialised first. Clients number their streams 1, 3, 5 and servers 2, 4, 6, so the
// two ends never pick the same id.
YamuxSession::YamuxSession(std::unique_ptr<ByteStream> transport, YamuxRole role,
                           YamuxConfig config, std::string budget_group)
    : transport_(std::move(transport)),
      executor_(transport_->get_executor()),
      turn_executor_(below_strand(executor_)),
      role_(role),
      config_(config),
      clock_(config.clock != nullptr ? *config.clock : core::SystemClock::instance()),
      next_id_(role == YamuxRole::Client ? 1 : 2),
      ping_refill_at_(clock_.monotonic_now() + kYamuxPingRefill),
      write_ready_(executor_),
      queue_space_(executor_),
      accept_ready_(executor_),
      pong_(executor_),
      closed_signal_(executor_),
      piece_started_signal_(executor_),
      woken_by_frame_(executor_),
      watchdog_timer_(executor_, clock_),
      linger_timer_(executor_, clock_) {
  sealer_ = transport_->sealer();
  if (config_.node_budget)
    config_.node_budget->enroll(this, std::move(budget_group));
}

// fail_session empties the table, so the loop finds work only in a session that never ended. The
// budget was given a plain pointer to this object and must drop it here, along with the bytes
// still counted.
YamuxSession::~YamuxSession() {
  for (auto& [id, state] : streams_)
    uncount_inbound(*state);
  if (config_.node_budget) {
    config_.node_budget->withdraw(this);
    config_.node_budget->remove(buffered_.load());
  }
}

// The completion handlers hold `self`, so the session lives until each spawned task has ended.
// Each loop marks itself done before calling release_when_stopped, which therefore frees the
// transport only when the later of the two finishes.
void YamuxSession::start() {
  auto self = shared_from_this();
  auto ex = get_executor();
  // A loop that ends by an exception (cancellation included) takes the session down with it.
  core::spawn_logged(ex, reader_loop(), kLog, "yamux reader", [self] {
    self->reader_done_ = true;
    self->fail_session(detail::yamux_closed_error("yamux reader stopped"), std::nullopt);
    self->release_when_stopped();
  });
  core::spawn_logged(ex, writer_loop(), kLog, "yamux writer", [self] {
    self->writer_done_ = true;
    self->fail_session(detail::yamux_closed_error("yamux writer stopped"), std::nullopt);
    self->release_when_stopped();
  });
  if (config_.write_stall_timeout > std::chrono::milliseconds::zero())
    core::spawn_logged(ex, write_watchdog(), kLog, "yamux write watchdog", [self] {});
  if (config_.measure_rtt) {
    core::spawn_logged(
        ex,
        [self]() -> Task<void> {
          auto rtt = co_await self->ping();
          (void)rtt;  // recorded by the ping itself
        },
        kLog, "yamux first ping");
  }
}

// Both directions start with the configured initial window, and the receive side is added to the
// session-wide total. The table holds the state from here on, so the caller must have checked the
// stream limit.
std::shared_ptr<detail::YamuxStreamState> YamuxSession::new_stream(std::uint32_t id,
                                                                   bool outbound) {
  auto state = std::make_shared<State>(executor_, id, outbound);
  state->window_size = config_.initial_stream_window;
  state->recv_credit = config_.initial_stream_window;
  state->send_window = config_.initial_stream_window;
  state->last_update = clock_.monotonic_now();
  state->order = next_order_++;
  window_in_use_ += state->window_size;
  // The map node of an earlier stream is reused when one is kept, which saves an allocation for
  // each stream; inserting it leaves the spare empty.
  if (spare_stream_node_.empty()) {
    streams_.emplace(id, state);
  } else {
    spare_stream_node_.key() = id;
    spare_stream_node_.mapped() = state;
    streams_.insert(std::move(spare_stream_node_));
  }
  return state;
}

// Hands out the opening flag once and records it as sent. The result must go into a frame that is
// really queued, or the peer never sees the flag: the first call for an inbound stream gives ACK,
// later ones give 0.
std::uint16_t YamuxSession::take_open_flags(State& state) {
  // The first frame of an outbound stream carries SYN, of an inbound one ACK.
  if (state.outbound && !state.syn_sent) {
    state.syn_sent = true;
    return yamux_flag::kSyn;
  }
  if (!state.outbound && !state.ack_sent) {
    state.ack_sent = true;
    return yamux_flag::kAck;
  }
  return 0;
}

Task<Expected<std::unique_ptr<YamuxStream>>> YamuxSession::open_stream() {
  if (!control_space_free())
    HALVO_CO_TRY(co_await wait_control_space());
  co_return open_stream_with_room();
}

// A null pointer without an error means there is no room for a control frame now. A closed session
// counts as having room, so its error still comes out of open_stream_with_room.
Expected<std::unique_ptr<YamuxStream>> YamuxSession::open_stream_now() {
  if (!control_space_free())
    return std::unique_ptr<YamuxStream>{};
  return open_stream_with_room();
}

Expected<std::unique_ptr<YamuxStream>> YamuxSession::open_stream_with_room() {
  if (closed_)
    return std::unexpected(*closed_);
  if (remote_go_away_ || local_go_away_) {
    return fail(ErrorKind::ConnectionClosed, "yamux session is going away");
  }
  if (streams_.size() >= config_.max_streams) {
    return fail(ErrorKind::LimitExceeded,
                fmt::format("yamux stream limit of {} reached", config_.max_streams));
  }
  // Ids advance by 2 and must not wrap round to ones already used. The last client id is
  // 0xfffffffd and the last server id 0xfffffffc; the next value of either exceeds the limit.
  if (next_id_ > 0xfffffffdu)
    return fail(ErrorKind::LimitExceeded, "yamux stream ids used up");
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  auto state = new_stream(id, true);
  // A window update that adds 0 bytes announces the stream to the peer at once, before any data is
  // written.
  enqueue_control(YamuxType::WindowUpdate, take_open_flags(*state), id, 0);
  return std::unique_ptr<YamuxStream>(new YamuxStream(shared_from_this(), std::move(state)));
}

// Streams already queued are handed out before a close is reported. The loop ends with an empty
// queue only when closed_ is set, which makes reading it below valid.
Task<Expected<std::unique_ptr<YamuxStream>>> YamuxSession::accept_stream() {
  while (pending_inbound_.empty() && !closed_) {
    const bool woken = static_cast<bool>(co_await accept_ready_.wait());
    if (!woken)
      co_return fail(ErrorKind::Timeout, "accept cancelled");
  }
  if (pending_inbound_.empty())
    co_return std::unexpected(*closed_);
  auto state = std::move(pending_inbound_.front());
  pending_inbound_.pop_front();
  co_return std::unique_ptr<YamuxStream>(new YamuxStream(shared_from_this(), std::move(state)));
}

// A null pointer without an error means no stream is waiting, as opposed to a closed session,
// which returns its reason.
Expected<std::unique_ptr<YamuxStream>> YamuxSession::accept_stream_now() {
  if (pending_inbound_.empty()) {
    if (closed_)
      return std::unexpected(*closed_);
    return std::unique_ptr<YamuxStream>{};
  }
  auto state = std::move(pending_inbound_.front());
  pending_inbound_.pop_front();
  return std::unique_ptr<YamuxStream>(new YamuxStream(shared_from_this(), std::move(state)));
}

bool YamuxSession::wake_when_acceptable(detail::SignalWaiter* waiter) {
  if (closed_)
    return false;
  accept_ready_.wait_with(waiter);
  return true;
}

// All pings wait on the same signal, so each looks for its own number among the results and sleeps
// again if another was answered. Closing clears the results, so a missing entry after the loop
// means the session ended.
Task<Expected<std::chrono::nanoseconds>> YamuxSession::ping() {
  HALVO_CO_TRY(co_await wait_control_space());
  if (closed_)
    co_return std::unexpected(*closed_);
  const std::uint32_t opaque = next_ping_++;
  pings_[opaque] = clock_.monotonic_now();
  enqueue_control(YamuxType::Ping, yamux_flag::kSyn, 0, opaque);
  while (!ping_results_.contains(opaque) && !closed_) {
    const bool woken = static_cast<bool>(co_await pong_.wait());
    if (!woken) {
      // The start time is removed with the cancelled ping, since nobody will collect its result.
      pings_.erase(opaque);
      co_return fail(ErrorKind::Timeout, "yamux ping cancelled");
    }
  }
  auto it = ping_results_.find(opaque);
  if (it == ping_results_.end())
    co_return std::unexpected(*closed_);
  const auto rtt = it->second;
  ping_results_.erase(it);
  co_return rtt;
}

// Queued at most once. Afterwards open_stream_with_room refuses new streams, while those already
// open are left alone.
void YamuxSession::go_away(YamuxGoAway code) {
  if (local_go_away_ || closed_)
    return;
  local_go_away_ = true;
  enqueue_control(YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(code));
}

Task<void> YamuxSession::close() {
  go_away(YamuxGoAway::Normal);
  flush_requested_ = true;
  write_ready_.notify();
  // An empty queue is not enough: the last batch may have left it and still be on its way to the
  // transport. A cancelled wait stops the draining but still closes the session below.
  while ((queued_bytes() > 0 || write_in_flight_) && !closed_) {
    const bool woken = static_cast<bool>(co_await queue_space_.wait());
    if (!woken)
      break;
  }
  // Must be tested before touching transport_: if the session failed during the wait,
  // release_when_stopped may already have freed it.
  if (!closed_) {
    (void)co_await transport_->close_write();
    fail_session(detail::yamux_closed_error("yamux session closed"), std::nullopt);
  }
}

// Ends the session without a Go Away and without waiting for queued data, unlike close().
void YamuxSession::abort(Error reason) {
  fail_session(std::move(reason), std::nullopt);
}

Task<Error> YamuxSession::wait_closed() {
  while (!closed_) {
    const bool woken = static_cast<bool>(co_await closed_signal_.wait());
    if (!woken)
      co_return Error(ErrorKind::Timeout, "wait cancelled");
  }
  co_return *closed_;
}

void YamuxSession::fail_session(Error reason, std::optional<YamuxGoAway> go_away_code) {
  if (closed_)
    return;
  // Set before anything is torn down, so that a nested call returns at once and enqueue_control
  // queues nothing more. Later reasons are ignored.
  closed_ = std::move(reason);
  for (auto& [id, state] : streams_) {
    if (state.get() == in_hand_)
      in_hand_kept_ = state;  // its frame is still being handled
    state->forgotten = true;
    uncount_inbound(*state);
    // Received data goes at once; only a stream the remote finished keeps its data, which is
    // whole and which its reader is about to take.
    if (!state->remote_closed)
      drop_received(*state);
    state->readable.notify();
    state->writable.notify();
  }
  streams_ = {};
  pending_inbound_ = {};
  withheld_ = {};
  if (config_.node_budget)
    config_.node_budget->released(kYamuxSessionFootprint);
  window_in_use_ = 0;
  // Sealed bytes cannot be taken back: dropping them leaves a gap in the transport's frame
  // numbers, after which the peer could not read a Go Away.
  const bool sealed_dropped = (!pending_.empty() || sealing_) && sealer_ != nullptr;
  pending_.release();
  core::Bytes{}.swap(plain_);
  control_queued_ = 0;
  ping_answers_queued_ = 0;
  pings_ = {};
  ping_results_ = {};
  rtt_probe_.reset();
  // A Go Away is possible only while the writer still runs, none was sent before, no write is
  // under way and no sealed frame was dropped. Otherwise the transport is reset, at once or by the
  // worker that is using it.
  if (go_away_code && !local_go_away_ && !writer_done_ && !write_in_flight_ && !sealed_dropped) {
    // The writer sends this last frame and then closes the transport, so the remote learns
    // why. Not behind a write in flight: that may never end when the peer does not read.
    local_go_away_ = true;
    // Appended directly because enqueue_control drops every frame once closed_ is set.
    append_frame(
        {kYamuxVersion, YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(*go_away_code)});
  } else if (!sending_aside_) {
    // (A worker sending a batch has the transport reset when it is done: send_on_worker.)
    transport_->reset();
  }
  // Every kind of waiter is woken, since each loop tests closed_ and leaves; one left out would
  // sleep on with nothing further to wake it.
  write_ready_.notify();
  queue_space_.notify();
  accept_ready_.notify();
  pong_.notify();
  closed_signal_.notify();
  piece_started_signal_.notify();
  watchdog_timer_.cancel();
  linger_timer_.cancel();
}

void YamuxSession::enqueue_control(YamuxType type, std::uint16_t flags, std::uint32_t id,
                                   std::uint32_t length) {
  if (closed_)
    return;
  // Frames queued here do not wait: the reader answers without blocking, and a local caller
  // that cannot wait (a dropped stream, a read that frees window) queues a bounded few per
  // stream. What the peer makes us queue is bounded by enqueue_reply, what waiting local
  // callers queue by wait_control_space.
  append_frame({kYamuxVersion, type, flags, id, length});
  ++control_queued_;
  wake_writer();
}

// For answers the peer provokes. The limit is tested before queueing, and reaching it is an error
// rather than a wait, because the reader would otherwise stall on a peer that does not read. On a
// closed session the frame is dropped and the call may still succeed.
Expected<void> YamuxSession::enqueue_reply(YamuxType type, std::uint16_t flags, std::uint32_t id,
                                           std::uint32_t length) {
  if (held_control_frames() >= kYamuxMaxControlFrames) {
    return fail(
        ErrorKind::LimitExceeded,
        fmt::format("yamux peer does not read: {} control frames unsent", held_control_frames()));
  }
  enqueue_control(type, flags, id, length);
  return {};
}

// A closed session reports room so that waiters stop waiting; callers must then check closed_
// themselves.
bool YamuxSession::control_space_free() const noexcept {
  return held_control_frames() < kYamuxLocalControlFrames || closed_;
}

// The room is tested again after each wake, because another caller woken by the same signal may
// have used it. Success reserves nothing and does not mean that the session is open.
Task<Expected<void>> YamuxSession::wait_control_space() {
  while (!control_space_free()) {
    const bool woken = static_cast<bool>(co_await queue_space_.wait());
    if (!woken)
      co_return fail(ErrorKind::Timeout, "yamux control frame wait cancelled");
  }
  co_return Expected<void>{};
}

std::size_t YamuxSession::held_bytes() const noexcept {
  std::size_t n = queued_bytes() + in_flight_bytes_ + receiving_;
  for (const auto& [id, state] : streams_)
    n += state->buffered;
  // Streams reset before they were accepted are no longer in the table but still queued.
  for (const auto& state : pending_inbound_) {
    // Streams still in the table were counted by the first loop. One with 500 bytes that waits to
    // be accepted adds 500 there and is skipped here, while a forgotten one is counted only here.
    if (state->forgotten)
      n += state->buffered;
  }
  return n;
}

// Does nothing until the session is closed and both loops, the flusher, sealing and the worker
// have finished, so whichever stops last has to call it.
void YamuxSession::release_when_stopped() {
  // The loops no longer use the transport or the queues: what is left goes now, not when
  // the last holder of the session lets go of it.
  if (!closed_ || !reader_done_ || !writer_done_ || flusher_running_ || sealing_ || sending_aside_)
    return;
  pending_.release();
  core::Bytes{}.swap(plain_);
  aside_.release();
  core::Bytes{}.swap(aside_plain_);
  // The sealer was obtained from the transport, so the pointer is cleared before the transport is
  // destroyed.
  sealer_ = nullptr;
  transport_.reset();
}

}  // namespace halvo::libp2p
