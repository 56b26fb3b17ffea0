#include "libp2p/yamux.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "core/try.h"
#include "libp2p/detail/frame_workers.h"

namespace halvo::libp2p {

namespace detail {

// One Data frame's payload. Its storage is not zeroed first: the transport overwrites all of it.
struct YamuxChunk {
  explicit YamuxChunk(std::size_t n)
      : bytes(std::make_unique_for_overwrite<std::uint8_t[]>(n)), size(n) {}
  [[nodiscard]] std::span<std::uint8_t> span() const noexcept { return {bytes.get(), size}; }
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};

struct YamuxStreamState {
  YamuxStreamState(asio::any_io_executor ex, std::uint32_t stream_id, bool is_outbound)
      : id(stream_id), outbound(is_outbound), readable(ex), writable(ex) {}

  std::uint32_t id;
  bool outbound;
  bool syn_sent = false;  // outbound: SYN went out
  bool ack_sent = false;  // inbound: ACK went out
  bool local_closed = false;
  bool remote_closed = false;
  bool reset = false;
  bool forgotten = false;  // no longer counted in the session's table

  // Received bytes not yet read, in arrival order.
  std::deque<YamuxChunk> chunks;
  std::size_t head_offset = 0;
  std::size_t buffered = 0;
  std::size_t charged = 0;  // what the chunks count against the budgets (yamux_limits.h)
  bool withheld = false;    // a window update waits for the session to be below its bound

  std::uint32_t window_size = 0;  // the receive window this side aims to grant
  std::uint32_t recv_credit = 0;  // bytes the remote may still send
  std::uint32_t consumed = 0;     // read since the last window update
  std::chrono::steady_clock::time_point last_update{};
  std::uint64_t send_window = 0;  // bytes this side may still send

  Signal readable;
  Signal writable;

  // Drops what was received and not read; the memory goes with it.
  void drop_received() {
    std::deque<YamuxChunk>().swap(chunks);
    head_offset = 0;
    buffered = 0;
  }
};

}  // namespace detail

namespace {

const core::Logger kLog{"halvo::libp2p::yamux"};

// Over a transport that seals, a Data payload of at least this size is sealed from the writer's
// buffer at once (in a transport frame of its own if need be); a smaller one is copied and
// sealed with the frames around it, in one transport frame, when the writer takes the batch.
// Sealing costs a fixed setup per frame, about what copying 2 KiB costs.
constexpr std::size_t kSealWhereItLies = 2048;

// A write of at least this much is sealed on a worker thread (seal_aside) while the strand sends
// what was sealed before, so that sealing and the transport's sending overlap; the hand-over
// costs two thread hops, about what sealing a few KiB costs.
constexpr std::size_t kSealAside = 32 * 1024;

// The seals running on workers for the sessions of one execution context. The context's
// shutdown waits for them: a seal's completion is posted to the context, which must not be gone
// when the worker posts it.
class AsideSeals final : public asio::execution_context::service {
 public:
  using key_type = AsideSeals;
  static inline asio::execution_context::id id;
  explicit AsideSeals(asio::execution_context& context) : service(context) {}

  void begin() {
    const std::lock_guard lock(mutex_);
    ++running_;
  }
  // The worker's last use of the service.
  void end() {
    const std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

Error closed_error(std::string_view why) {
  return Error(ErrorKind::ConnectionClosed, std::string(why));
}

Error in_yamux_read(const Error& error) {
  return error.with_context("yamux read");
}

// The executor a strand runs on, or the executor itself. A turn posted to the strand from inside
// it keeps the strand locked until the turn has run, so every other completion of that round
// (an accepted stream, an answer) waits one more round behind it; posted below, the turn holds
// nothing and resumes on the strand through the coroutine's own executor.
asio::any_io_executor below_strand(const asio::any_io_executor& executor) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = executor.target<IoStrand>())
    return strand->get_inner_executor();
  return executor;
}

}  // namespace

// ---- YamuxStream ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session,
                         std::shared_ptr<detail::YamuxStreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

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
  return [buffer, at = std::size_t{0}](const std::uint8_t* bytes, std::size_t n) mutable {
    std::memcpy(buffer.data() + at, bytes, n);
    at += n;
  };
}

}  // namespace

template <class Put>
std::size_t YamuxStream::take_buffered(std::size_t max, Put put) {
  auto& s = *state_;
  std::size_t done = 0;
  while (done < max && !s.chunks.empty()) {
    const detail::YamuxChunk& head = s.chunks.front();
    const std::size_t n = std::min(max - done, head.size - s.head_offset);
    put(head.bytes.get() + s.head_offset, n);
    done += n;
    s.head_offset += n;
    if (s.head_offset == head.size) {
      session_->discharge(s, head.size + kYamuxChunkOverhead);
      s.chunks.pop_front();
      s.head_offset = 0;
    }
  }
  s.buffered -= done;
  session_->on_consumed(s, done);
  session_->grant_withheld();
  return done;
}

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
  if (s.local_closed)
    co_return Expected<void>{};
  if (s.reset)
    co_return fail(ErrorKind::StreamReset, fmt::format("yamux stream {} reset", s.id));
  if (session_->is_closed())
    co_return std::unexpected(session_->closed_.value());
  session_->queue_fin(s);
  co_return Expected<void>{};
}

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
  s.reset = true;
  if (!session_->is_closed()) {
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
                                                   YamuxRole role, YamuxConfig config) {
  return std::shared_ptr<YamuxSession>(new YamuxSession(std::move(transport), role, config));
}

YamuxSession::YamuxSession(std::unique_ptr<ByteStream> transport, YamuxRole role,
                           YamuxConfig config)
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
    config_.node_budget->enroll(this);
}

YamuxSession::~YamuxSession() {
  if (config_.node_budget) {
    config_.node_budget->withdraw(this);
    config_.node_budget->remove(buffered_.load());
  }
}

void YamuxSession::start() {
  auto self = shared_from_this();
  auto ex = get_executor();
  // A loop that ends by an exception (cancellation included) takes the session down with it.
  core::spawn_logged(ex, reader_loop(), kLog, "yamux reader", [self] {
    self->reader_done_ = true;
    self->fail_session(closed_error("yamux reader stopped"), std::nullopt);
    self->release_when_stopped();
  });
  core::spawn_logged(ex, writer_loop(), kLog, "yamux writer", [self] {
    self->writer_done_ = true;
    self->fail_session(closed_error("yamux writer stopped"), std::nullopt);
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

std::shared_ptr<detail::YamuxStreamState> YamuxSession::new_stream(std::uint32_t id,
                                                                   bool outbound) {
  auto state = std::make_shared<State>(get_executor(), id, outbound);
  state->window_size = config_.initial_stream_window;
  state->recv_credit = config_.initial_stream_window;
  state->send_window = config_.initial_stream_window;
  state->last_update = clock_.monotonic_now();
  window_in_use_ += state->window_size;
  streams_.emplace(id, state);
  return state;
}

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
  if (closed_)
    co_return std::unexpected(*closed_);
  if (remote_go_away_ || local_go_away_) {
    co_return fail(ErrorKind::ConnectionClosed, "yamux session is going away");
  }
  if (streams_.size() >= config_.max_streams) {
    co_return fail(ErrorKind::LimitExceeded,
                   fmt::format("yamux stream limit of {} reached", config_.max_streams));
  }
  if (next_id_ > 0xfffffffdu)
    co_return fail(ErrorKind::LimitExceeded, "yamux stream ids used up");
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  auto state = new_stream(id, true);
  enqueue_control(YamuxType::WindowUpdate, take_open_flags(*state), id, 0);
  co_return std::unique_ptr<YamuxStream>(new YamuxStream(shared_from_this(), std::move(state)));
}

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
  while ((queued_bytes() > 0 || write_in_flight_) && !closed_) {
    const bool woken = static_cast<bool>(co_await queue_space_.wait());
    if (!woken)
      break;
  }
  if (!closed_) {
    (void)co_await transport_->close_write();
    fail_session(closed_error("yamux session closed"), std::nullopt);
  }
}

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
  closed_ = std::move(reason);
  for (auto& [id, state] : streams_) {
    state->forgotten = true;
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
  if (go_away_code && !local_go_away_ && !writer_done_ && !write_in_flight_ && !sealed_dropped) {
    // The writer sends this last frame and then closes the transport, so the remote learns
    // why. Not behind a write in flight: that may never end when the peer does not read.
    local_go_away_ = true;
    append_frame(
        {kYamuxVersion, YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(*go_away_code)});
  } else {
    transport_->reset();
  }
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

bool YamuxSession::control_space_free() const noexcept {
  return held_control_frames() < kYamuxLocalControlFrames || closed_;
}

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
    if (state->forgotten)
      n += state->buffered;
  }
  return n;
}

void YamuxSession::release_when_stopped() {
  // The loops no longer use the transport or the queues: what is left goes now, not when
  // the last holder of the session lets go of it.
  if (!closed_ || !reader_done_ || !writer_done_ || flusher_running_ || sealing_)
    return;
  pending_.release();
  core::Bytes{}.swap(plain_);
  aside_.release();
  core::Bytes{}.swap(aside_plain_);
  sealer_ = nullptr;
  transport_.reset();
}

Task<Expected<std::size_t>> YamuxSession::enqueue_data(State& state, core::ByteView data,
                                                       std::uint16_t flags) {
  // A payload that would be sealed also waits while a seal runs aside: it would take nonces
  // before that seal's frames are queued.
  while ((queued_bytes() >= config_.max_write_queue ||
          (sealing_ && data.size() >= kSealWhereItLies)) &&
         !closed_) {
    const bool woken = static_cast<bool>(co_await queue_space_.wait());
    if (!woken)
      co_return fail(ErrorKind::Timeout, "yamux write cancelled");
  }
  if (closed_)
    co_return std::unexpected(*closed_);
  if (state.reset)
    co_return fail(ErrorKind::StreamReset, fmt::format("yamux stream {} reset", state.id));
  // Copied frames go one piece at a time, so the queue passes its bound by one piece at most.
  // Sealed ones take what the queue has room for: they cost no copy, and sealing more at once
  // fills whole transport frames.
  std::size_t take = std::min(data.size(), config_.max_send_piece);
  if (sealer_ != nullptr) {
    take = std::min(data.size(),
                    std::max(config_.max_send_piece, config_.max_write_queue - queued_bytes()));
  }
  // Without a free worker the write is sealed here at once (a hand-over would only add a turn).
  if (sealer_ != nullptr && take >= kSealAside && detail::idle_workers() > 0) {
    HALVO_CO_TRY(co_await seal_aside(state, data.first(take), flags));
    co_return take;
  }
  append_data(state, data.first(take), flags);
  if (closed_)
    co_return std::unexpected(*closed_);
  wake_writer();
  co_return take;
}

Task<Expected<void>> YamuxSession::seal_aside(State& state, core::ByteView data,
                                              std::uint16_t flags) {
  // The frames queued before these, then each header and its payload where it lies, as
  // append_data seals them, but into aside_ and on a worker.
  aside_plain_.swap(plain_);
  plain_.clear();
  const std::size_t total =
      lay_out_data_frames(state, aside_plain_, data, flags, aside_headers_, aside_parts_);
  aside_.clear();
  const auto out = aside_.extend(sealer_->sealed_size(total));
  sealing_ = true;
  auto sealed = co_await seal_on_worker(out);
  sealing_ = false;
  aside_plain_.clear();
  if (closed_) {
    aside_.clear();
    queue_space_.notify();
    release_when_stopped();
    co_return std::unexpected(*closed_);
  }
  if (!sealed) {
    aside_.clear();
    fail_session(sealed.error().with_context("yamux seal"), std::nullopt);
    co_return std::unexpected(*closed_);
  }
  // Everything in pending_ was sealed before these frames, everything in plain_ is sealed after.
  if (pending_.empty()) {
    pending_.swap(aside_);
  } else {
    pending_.append(aside_.span());
  }
  aside_.clear();
  // Writers that waited for the seal's turn, and the writer for the frames.
  queue_space_.notify();
  write_ready_.notify();
  co_return Expected<void>{};
}

Task<Expected<void>> YamuxSession::seal_on_worker(std::span<std::uint8_t> out) {
  auto& seals = asio::use_service<AsideSeals>(asio::query(executor_, asio::execution::context));
  FrameSealer* sealer = sealer_;
  const std::span<const core::ByteView> parts(aside_parts_);
  // The session (its aside_ buffer and transport, which the worker uses) stays until the seal's
  // completion has run on the strand, even when its last other holder lets go meanwhile; the
  // reference goes with the completion, so the session is never destroyed on the worker.
  // The initiation is a named local, not a temporary inside the co_await: GCC 12 destroys such a
  // temporary twice, which the session reference it holds does not survive.
  auto initiate = [&seals, sealer, parts, out, self = shared_from_this()](auto handler) mutable {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    seals.begin();
    // How long the worker, and the strand after it, took to come tells the pool whether the
    // machine has more runnable threads than cores (then the next writes are sealed here).
    const auto handed = std::chrono::steady_clock::now();
    std::move_only_function<void()> task = [&seals, sealer, parts, out, handed,
                                            self = std::move(self), handler = std::move(handler),
                                            work = std::move(work)]() mutable {
      detail::note_hand_over(std::chrono::steady_clock::now() - handed);
      Expected<void> result = sealer->seal(parts, out);
      asio::post(work.get_executor(),
                 [self = std::move(self), handler = std::move(handler), result = std::move(result),
                  sealed = std::chrono::steady_clock::now()]() mutable {
                   detail::note_hand_over(std::chrono::steady_clock::now() - sealed);
                   std::move(handler)(std::move(result));
                 });
      work.reset();
      seals.end();
    };
    // Every worker busy (other connections sealing): the seal is made here, as it was
    // without workers, and the write goes on after one turn of the strand.
    if (!detail::run_on_idle_worker(task))
      task();
  };
  Expected<void> sealed =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(Expected<void>)>(
          std::move(initiate), asio::use_awaitable);
  co_return sealed;
}

bool YamuxSession::try_enqueue_data(State& state, core::ByteView data) {
  if (closed_ || state.reset || queued_bytes() >= config_.max_write_queue ||
      (sealing_ && data.size() >= kSealWhereItLies))
    return false;
  // What enqueue_data would take in one step: one piece when frames are copied.
  const std::size_t take = sealer_ != nullptr ? std::max(config_.max_send_piece,
                                                         config_.max_write_queue - queued_bytes())
                                              : config_.max_send_piece;
  if (data.size() > take)
    return false;
  append_data(state, data, 0);
  if (closed_)
    return false;
  wake_writer();
  return true;
}

void YamuxSession::queue_fin(State& state) {
  state.local_closed = true;
  // Always a window update of its own, never a flag on the stream's last queued Data frame:
  // js-libp2p's Yamux loses the payload of a Data frame that carries FIN (requests and answers
  // it took that way arrived empty).
  enqueue_control(YamuxType::WindowUpdate, take_open_flags(state) | yamux_flag::kFin, state.id, 0);
  fin_queued_ = true;
  maybe_forget(state);
  flush_fin();
}

void YamuxSession::wake_writer() {
  if (hold_writer_wake_) {
    writer_wake_held_ = true;
    return;
  }
  write_ready_.notify();
}

bool YamuxSession::before_reader_waits() {
  // What the frames handled since the last wait woke runs now, in place: a stream's reader then
  // finds every frame of the transport's read that was for it, not the first one alone. Resumed
  // readers may end their stream or the session; the reader goes on only if the session is open.
  woken_by_frame_.run();
  if (closed_)
    return false;
  release_writer_wake();
  return true;
}

bool YamuxSession::frame_wants_room(const YamuxHeader& header) const noexcept {
  // A new stream is refused where the open streams or those not yet accepted are at their
  // bound; a woken reader that ends its stream, or an acceptor, makes room.
  if ((header.flags & yamux_flag::kSyn) != 0 &&
      (streams_.size() >= config_.max_streams ||
       pending_inbound_.size() >= config_.max_pending_inbound))
    return true;
  if (header.type != YamuxType::Data || header.length == 0)
    return false;
  // The node's budget needs no such care: the session it asks to shed does so later, through its
  // executor, and only if the node is still over the budget then.
  return buffered_.load() + header.length + kYamuxChunkOverhead > config_.max_buffered_bytes;
}

void YamuxSession::release_writer_wake() {
  hold_writer_wake_ = false;
  // A FIN's batch may have taken the frames meanwhile: then there is nobody to wake.
  if (std::exchange(writer_wake_held_, false) && writable_bytes() > 0)
    write_ready_.notify();
}

std::span<std::uint8_t> YamuxSession::WireBuffer::extend(std::size_t n) {
  if (size_ + n > capacity_) {
    // A large buffer keeps room for the small frames that follow its frames (the window update
    // of a stream's FIN behind its sealed request): sized exactly, it was copied whole into a
    // fresh buffer of twice its size, a page fault for every page, for those few bytes.
    const std::size_t slack = size_ + n >= kWireSlackFrom ? kWireSlack : 0;
    const std::size_t grown = std::max(size_ + n + slack, 2 * capacity_);
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    // memcpy takes no null pointer, not even for zero bytes.
    if (size_ > 0)
      std::memcpy(fresh.get(), bytes_.get(), size_);
    bytes_ = std::move(fresh);
    capacity_ = grown;
  }
  const std::span<std::uint8_t> room(bytes_.get() + size_, n);
  size_ += n;
  return room;
}

void YamuxSession::WireBuffer::append(core::ByteView bytes) {
  if (!bytes.empty())
    std::memcpy(extend(bytes.size()).data(), bytes.data(), bytes.size());
}

void YamuxSession::append_frame(const YamuxHeader& header, core::ByteView payload) {
  const auto h = encode_yamux_header(header);
  std::size_t at = 0;
  std::size_t end = 0;
  if (sealer_ != nullptr) {
    at = plain_.size();
    plain_.insert(plain_.end(), h.begin(), h.end());
    plain_.insert(plain_.end(), payload.begin(), payload.end());
    end = plain_.size();
  } else {
    at = pending_.size();
    pending_.append(h);
    pending_.append(payload);
    end = pending_.size();
  }
  const bool ends = (header.flags & (yamux_flag::kFin | yamux_flag::kRst)) != 0;
  // A window update that only opens or accepts a stream says nothing a Data frame with the
  // same flags would not; one that grants window must stay one.
  const bool bare_open = header.type == YamuxType::WindowUpdate && header.length == 0 &&
                         header.stream_id != 0 &&
                         (header.flags & (yamux_flag::kSyn | yamux_flag::kAck)) != 0;
  if ((header.type == YamuxType::Data || bare_open) && !ends) {
    open_data_frame_ = OpenDataFrame{at, end, header.stream_id};
  } else {
    open_data_frame_.reset();
  }
}

bool YamuxSession::join_open_data_frame(const State& state, core::ByteView data) {
  if (!open_data_frame_ || open_data_frame_->stream_id != state.id)
    return false;
  std::uint8_t* const buffer = sealer_ != nullptr ? plain_.data() : pending_.data();
  const std::size_t size = sealer_ != nullptr ? plain_.size() : pending_.size();
  if (size != open_data_frame_->end) {
    open_data_frame_.reset();
    return false;
  }
  std::uint8_t* const at = buffer + open_data_frame_->at;
  const YamuxHeader open = decode_yamux_header(core::ByteView(at, kYamuxHeaderSize));
  const std::size_t length = open.type == YamuxType::Data ? open.length : 0;
  if (length + data.size() > config_.max_send_piece)
    return false;
  // The header is rewritten before the buffer grows: growing may move it.
  const auto joined =
      encode_yamux_header({open.version, YamuxType::Data, open.flags, open.stream_id,
                           static_cast<std::uint32_t>(length + data.size())});
  std::memcpy(at, joined.data(), joined.size());
  if (sealer_ != nullptr) {
    plain_.insert(plain_.end(), data.begin(), data.end());
    open_data_frame_->end = plain_.size();
  } else {
    pending_.append(data);
    open_data_frame_->end = pending_.size();
  }
  return true;
}

std::size_t YamuxSession::lay_out_data_frames(State& state, core::ByteView queued,
                                              core::ByteView data, std::uint16_t flags,
                                              std::vector<HeaderBytes>& headers,
                                              std::vector<core::ByteView>& parts) {
  const std::size_t piece = std::max<std::size_t>(config_.max_send_piece, 1);
  const std::size_t pieces = (data.size() + piece - 1) / piece;
  headers.resize(pieces);
  parts.clear();
  parts.push_back(queued);
  std::size_t total = queued.size();
  for (std::size_t i = 0; i < pieces; ++i) {
    const core::ByteView part = data.subspan(i * piece, std::min(piece, data.size() - i * piece));
    headers[i] = encode_yamux_header({kYamuxVersion, YamuxType::Data,
                                      static_cast<std::uint16_t>(flags | take_open_flags(state)),
                                      state.id, static_cast<std::uint32_t>(part.size())});
    parts.push_back(headers[i]);
    parts.push_back(part);
    total += kYamuxHeaderSize + part.size();
  }
  return total;
}

void YamuxSession::append_data(State& state, core::ByteView data, std::uint16_t flags) {
  if (sealer_ == nullptr || data.size() < kSealWhereItLies) {
    // One frame (enqueue_data takes at most one piece unless the frames are sealed), copied:
    // onto the stream's own Data frame when that is the last one queued (a negotiation's
    // messages and the request or answer behind them then reach the peer as one frame).
    if (flags == 0 && join_open_data_frame(state, data)) {
      if (sealer_ != nullptr && plain_.size() >= sealer_->frame_plaintext())
        seal_plain();
      return;
    }
    append_frame(
        {kYamuxVersion, YamuxType::Data, static_cast<std::uint16_t>(flags | take_open_flags(state)),
         state.id, static_cast<std::uint32_t>(data.size())},
        data);
    if (sealer_ != nullptr && plain_.size() >= sealer_->frame_plaintext())
      seal_plain();
    return;
  }
  // The frames queued before these, then each header and its payload where it lies, sealed at
  // once: the last transport frame may be short, which costs less than copying its bytes.
  const std::size_t total =
      lay_out_data_frames(state, plain_, data, flags, seal_headers_, seal_parts_);
  auto out = pending_.extend(sealer_->sealed_size(total));
  auto done = sealer_->seal(seal_parts_, out);
  plain_.clear();
  if (!done)
    fail_session(done.error().with_context("yamux seal"), std::nullopt);
}

bool YamuxSession::seal_plain() {
  // While a seal runs aside, these frames come after its frames: they wait for it.
  if (sealer_ == nullptr || plain_.empty() || sealing_)
    return true;
  const core::ByteView all(plain_);
  auto out = pending_.extend(sealer_->sealed_size(all.size()));
  auto done = sealer_->seal(std::span(&all, 1), out);
  plain_.clear();
  if (!done) {
    fail_session(done.error().with_context("yamux seal"), std::nullopt);
    return false;
  }
  return true;
}

bool YamuxSession::idle_with_large_buffers() const noexcept {
  // A seal running aside writes into aside_ from a frame worker: not idle, whatever is queued.
  return queued_bytes() == 0 && !write_in_flight_ && !sealing_ &&
         write_buffer_bytes() > kYamuxIdleWriteBuffers;
}

void YamuxSession::release_write_buffers() {
  batch_.release();
  pending_.release();
  core::Bytes().swap(plain_);
  aside_.release();
  core::Bytes().swap(aside_plain_);
}

void YamuxSession::release_idle_buffers() {
  if (!idle_with_large_buffers())
    return;
  if (closed_) {
    release_write_buffers();
    return;
  }
  // Nothing to write, so the writer may wait long; but inside a burst it finds more to write
  // within microseconds, and buffers released now would be grown again (copied and faulted in
  // afresh) for the next batch. They go once the writer has stayed idle for the linger.
  idle_since_ = clock_.monotonic_now();
  if (std::exchange(lingering_, true))
    return;
  core::spawn_logged(executor_, linger_then_release(shared_from_this()), kLog,
                     "yamux idle buffers");
}

Task<void> YamuxSession::linger_then_release(std::shared_ptr<YamuxSession> session) {
  // Each time the writer ran out of work again meanwhile, idle_since_ moved on: the deadline
  // follows it, so a connection that stays busy wakes this once per linger at most.
  while (!session->closed_) {
    const auto deadline = session->idle_since_ + kYamuxIdleBufferLinger;
    session->linger_timer_.expires_at(deadline);
    if (!co_await session->linger_timer_.wait())
      break;  // cancelled: the session closed, and its buffers go with its loops
    if (session->closed_ || session->idle_since_ + kYamuxIdleBufferLinger <= deadline)
      break;
  }
  session->lingering_ = false;
  // Busy again at the deadline: the writer's next idle turn starts another linger.
  if (!session->closed_ && session->idle_with_large_buffers())
    session->release_write_buffers();
}

Task<void> YamuxSession::writer_loop() {
  while (true) {
    release_idle_buffers();
    while ((writable_bytes() == 0 || write_in_flight_) && !closed_) {
      // A batch a stream's FIN started in place (flush_fin) is in flight: its end wakes the
      // queue-space waiters.
      bool woken = false;
      if (write_in_flight_) {
        woken = co_await queue_space_.wait();
      } else {
        woken = co_await write_ready_.wait();
      }
      if (!woken)
        break;
    }
    if (writable_bytes() == 0 || write_in_flight_)
      break;
    co_await gather_queued_frames();
    if (write_in_flight_ || writable_bytes() == 0)
      continue;  // a FIN's batch left while the writer gathered
    if (!co_await write_batch())
      break;
  }
  while (write_in_flight_) {
    const bool woken = co_await queue_space_.wait();
    if (!woken)
      break;
  }
  if (!write_in_flight_)
    batch_.release();
  writer_done_ = true;
  if (closed_ && transport_)
    transport_->reset();
  release_when_stopped();
}

bool YamuxSession::take_batch() {
  if (!seal_plain())
    return false;
  batch_.clear();
  batch_.swap(pending_);
  fin_queued_ = false;
  control_in_flight_ = std::exchange(control_queued_, 0);
  ping_answers_in_flight_ = std::exchange(ping_answers_queued_, 0);
  in_flight_bytes_ = batch_.size();
  write_in_flight_ = true;
  return true;
}

Expected<std::size_t> YamuxSession::write_batch_now() {
  // A batch the socket's send buffer takes whole (every small exchange) is sent here, without a
  // completion to wait for; what it leaves goes through the asynchronous pieces.
  if (!transport_)
    return std::size_t{0};
  return sealer_ != nullptr ? sealer_->write_sealed_now(batch_.span())
                            : transport_->write_some_now(batch_.span());
}

Task<Expected<void>> YamuxSession::write_batch_rest(std::size_t at) {
  // In pieces, so that the watchdog measures progress, not the time a whole batch takes.
  Expected<void> written{};
  while (at < batch_.size() && written && transport_) {
    const std::size_t n = std::min(kYamuxWritePiece, batch_.size() - at);
    piece_started_ = clock_.monotonic_now();
    ++pieces_written_;
    piece_in_flight_ = true;
    piece_started_signal_.notify();
    const core::ByteView piece = batch_.span().subspan(at, n);
    if (sealer_ != nullptr)
      written = co_await sealer_->write_sealed(piece);
    else
      written = co_await transport_->write(piece);
    piece_in_flight_ = false;
    at += n;
  }
  co_return written;
}

bool YamuxSession::end_batch(const Expected<void>& written) {
  write_in_flight_ = false;
  control_in_flight_ = 0;
  ping_answers_in_flight_ = 0;
  in_flight_bytes_ = 0;
  queue_space_.notify();
  if (!written) {
    if (!closed_)
      fail_session(written.error().with_context("yamux write"), std::nullopt);
    return false;
  }
  return !(closed_ && writable_bytes() == 0);
}

Task<bool> YamuxSession::write_batch() {
  if (!take_batch())
    co_return false;
  auto now = write_batch_now();
  Expected<void> written{};
  if (!now)
    written = std::unexpected(now.error());
  else if (*now < batch_.size())
    written = co_await write_batch_rest(*now);
  co_return end_batch(written);
}

void YamuxSession::flush_fin() {
  // Nothing is in flight: the batch this FIN completes leaves now, its write started here,
  // instead of after the writer's wake-up and gathering turns. A writer that is waiting or
  // gathering finds the batch gone and takes the frames queued later, after this one.
  if (write_in_flight_ || closed_ || !transport_ || flusher_running_ || writable_bytes() == 0)
    return;
  if (!take_batch())
    return;
  auto now = write_batch_now();
  if (!now || *now == batch_.size()) {
    // Sent whole (or failed) here: no coroutine to start, and nothing left to complete.
    (void)end_batch(now ? Expected<void>{} : Expected<void>(std::unexpected(now.error())));
    release_idle_buffers();
    release_when_stopped();
    return;
  }
  flusher_running_ = true;
  auto self = shared_from_this();
  core::spawn_logged(
      executor_,
      [](std::shared_ptr<YamuxSession> session, std::size_t at) -> Task<void> {
        auto written = co_await session->write_batch_rest(at);
        (void)session->end_batch(written);
        session->flusher_running_ = false;
        // The writer, waiting for frames, does not pass its own release after this batch.
        session->release_idle_buffers();
        session->release_when_stopped();
      }(self, *now),
      kLog, "yamux fin flush",
      [self] {
        self->flusher_running_ = false;
        self->fail_session(closed_error("yamux fin flush stopped"), std::nullopt);
        self->release_when_stopped();
      });
}

Task<void> YamuxSession::gather_queued_frames() {
  int idle = 0;
  for (int turn = 0; turn < kYamuxMaxCoalesceTurns && idle < kYamuxIdleCoalesceTurns; ++turn) {
    // A FIN's batch took the frames meanwhile (flush_fin): nothing is left to gather for.
    if (closed_ || fin_queued_ || queued_bytes() >= kYamuxWritePiece || writable_bytes() == 0 ||
        write_in_flight_)
      co_return;
    const std::size_t before = queued_bytes();
    co_await asio::post(turn_executor_, asio::use_awaitable);
    idle = queued_bytes() == before ? idle + 1 : 0;
  }
}

Task<void> YamuxSession::write_watchdog() {
  // Wakes once per piece that starts while it is idle, and otherwise once per time-out at most:
  // a piece that ends and the next that starts only move the deadline it wakes up to.
  const auto limit = config_.write_stall_timeout;
  while (!closed_) {
    if (!piece_in_flight_) {
      if (!co_await piece_started_signal_.wait())
        co_return;
      continue;
    }
    const std::uint64_t piece = pieces_written_;
    const auto deadline = piece_started_ + limit;
    watchdog_timer_.expires_at(deadline);
    if (!co_await watchdog_timer_.wait())
      continue;  // cancelled: closed (the loop ends) or woken early
    if (!closed_ && piece_in_flight_ && pieces_written_ == piece &&
        clock_.monotonic_now() >= deadline) {
      // Resetting the transport ends the write in flight; every writer learns why.
      fail_session(Error(ErrorKind::Timeout,
                         fmt::format("yamux write made no progress for {} ms: the peer does not "
                                     "read",
                                     limit.count())),
                   std::nullopt);
    }
  }
}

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
      std::shared_ptr<State> state;
      const std::uint32_t payload_size = header.type == YamuxType::Data ? header.length : 0;
      auto keep = begin_stream_frame(header, state);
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
        if (payload_held == payload.size)
          handled = end_stream_frame(header, *state, &payload);
        else
          handled = co_await finish_stream_frame(header, state, std::move(payload), payload_held);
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
  std::shared_ptr<State> state;
  HALVO_CO_TRY_ASSIGN(const bool keep, begin_stream_frame(header, state));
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

Expected<bool> YamuxSession::begin_stream_frame(const YamuxHeader& header,
                                                std::shared_ptr<State>& state) {
  const bool is_data = header.type == YamuxType::Data;
  const std::uint32_t payload_size = is_data ? header.length : 0;
  // A frame larger than the sender may send is refused before any of it is read: the stream's
  // remaining credit when it is open, a fresh window for a new stream, and never more than
  // max_stream_window. Every payload is then read (or skipped) before the next header, so the
  // transport stays in step.
  if (auto it = streams_.find(header.stream_id); it != streams_.end())
    state = it->second;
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
    state = new_stream(header.stream_id, false);
    state->window_size += extra;
    state->recv_credit += extra;
    window_in_use_ += extra;
    state->ack_sent = true;
    pending_inbound_.push_back(state);
    accept_ready_.notify_one();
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
  if (config_.window_auto_tuning && rtt_ && now - state.last_update < 2 * *rtt_) {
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
  buffered_.store(buffered_.load() + n);
  if (config_.node_budget)
    config_.node_budget->add(n);
}

void YamuxSession::discharge(State& state, std::size_t n) {
  n = std::min(n, state.charged);
  state.charged -= n;
  buffered_.store(buffered_.load() - n);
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
    if (state->charged > (victim ? victim->charged : 0))
      victim = state;
  }
  if (!victim)
    return false;
  log_debug(kLog, "yamux stream reset: received data over the budget",
            {{"stream", static_cast<std::int64_t>(victim->id)},
             {"stream_bytes", static_cast<std::int64_t>(victim->charged)},
             {"session_bytes", static_cast<std::int64_t>(buffered_.load())}});
  victim->reset = true;
  enqueue_control(YamuxType::WindowUpdate, take_open_flags(*victim) | yamux_flag::kRst, victim->id,
                  0);
  drop_received(*victim);
  victim->readable.notify();
  victim->writable.notify();
  forget(victim->id);
  if (!victim->outbound)
    std::erase(pending_inbound_, victim);
  ++streams_shed_;
  return true;
}

void YamuxSession::enforce_budgets() {
  while (buffered_.load() > config_.max_buffered_bytes && shed_heaviest_stream()) {
  }
  if (config_.node_budget && config_.node_budget->over())
    config_.node_budget->shed();
}

void YamuxSession::shed_for_node() {
  if (shed_posted_.exchange(true))
    return;
  asio::post(executor_, [self = shared_from_this()] {
    self->shed_posted_ = false;
    const auto& budget = self->config_.node_budget;
    if (self->closed_ || !budget || !budget->over())
      return;
    if (!self->shed_heaviest_stream())
      return;
    budget->count_shed();
    if (budget->over())
      budget->shed();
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
  streams_.erase(it);
}

}  // namespace halvo::libp2p
