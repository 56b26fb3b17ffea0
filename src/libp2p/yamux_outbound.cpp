// The Yamux session's writer: data and control frames queued, sealed (aside on a worker for
// large writes), laid out in batches and written one at a time, and the watchdog that ends a
// session whose peer stops reading.
#include "libp2p/yamux.h"

#include <algorithm>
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
#include "libp2p/detail/frame_workers.h"
#include "libp2p/detail/yamux_state.h"

namespace halvo::libp2p {

namespace {

const core::Logger kLog{"halvo::libp2p::yamux"};

// Over a transport that seals, a Data payload of at least this size is sealed from the writer's
// buffer at once (in a transport frame of its own if need be); a smaller one is copied and
// sealed with the frames around it, in one transport frame, when the writer takes the batch.
// Sealing costs a fixed setup per frame, about what copying 2 KiB costs.
constexpr std::size_t kSealWhereItLies = 2048;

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

// Runs `work` on a frame worker that is free (here, at once, when every worker is busy) and
// resumes the caller on the session's strand with its result. The session (whose buffers and
// transport the work uses) stays until that completion has run on the strand, even when its
// last other holder lets go meanwhile; the reference goes with the completion, so the session is
// never destroyed on the worker. `note_resume`: whether the wait for the strand after the work
// tells the pool about the machine's load (not when the strand is meant to be busy meanwhile).
template <class Result, class Work>
Task<Result> run_on_worker(const asio::any_io_executor& executor,
                           std::shared_ptr<YamuxSession> self, bool note_resume, Work work) {
  auto& seals = asio::use_service<AsideSeals>(asio::query(executor, asio::execution::context));
  // The initiation is a named local, not a temporary inside the co_await: GCC 12 destroys such a
  // temporary twice, which the session reference it holds does not survive.
  auto initiate = [&seals, note_resume, work = std::move(work),
                   self = std::move(self)](auto handler) mutable {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    seals.begin();
    // How long the worker, and the strand after it, took to come tells the pool whether the
    // machine has more runnable threads than cores (then the next writes are sealed here).
    const auto handed = std::chrono::steady_clock::now();
    std::move_only_function<void()> task = [&seals, handed, note_resume, work = std::move(work),
                                            self = std::move(self), handler = std::move(handler),
                                            guard = std::move(guard)]() mutable {
      detail::note_hand_over(std::chrono::steady_clock::now() - handed);
      Result result = work();
      asio::post(guard.get_executor(),
                 [self = std::move(self), handler = std::move(handler), result = std::move(result),
                  note_resume, done = std::chrono::steady_clock::now()]() mutable {
                   if (note_resume)
                     detail::note_hand_over(std::chrono::steady_clock::now() - done);
                   std::move(handler)(std::move(result));
                 });
      guard.reset();
      seals.end();
    };
    // Every worker busy (other connections sealing): the work is done here, as it was without
    // workers, and the caller goes on after one turn of the strand.
    if (!detail::run_on_idle_worker(task))
      task();
  };
  Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      std::move(initiate), asio::use_awaitable);
  co_return result;
}

}  // namespace

Task<Expected<std::size_t>> YamuxSession::enqueue_data(State& state, core::ByteView data,
                                                       std::uint16_t flags) {
  // A payload that would be sealed also waits while a seal runs aside: it would take nonces
  // before that seal's frames are queued.
  while ((queued_bytes() >= config_.max_write_queue ||
          (sealing_ && data.size() >= kSealWhereItLies)) &&
         !closed_) {
    const bool full = queued_bytes() >= config_.max_write_queue;
    room_waiters_ += full ? 1 : 0;
    const bool woken = static_cast<bool>(co_await queue_space_.wait());
    room_waiters_ -= full ? 1 : 0;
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
  if (sealer_ != nullptr && take >= kYamuxSealAsideFrom && detail::idle_workers() > 0) {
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
  FrameSealer* sealer = sealer_;
  const std::span<const core::ByteView> parts(aside_parts_);
  Expected<void> sealed = co_await run_on_worker<Expected<void>>(
      executor_, shared_from_this(), /*note_resume=*/true,
      [sealer, parts, out] { return sealer->seal(parts, out); });
  co_return sealed;
}

bool YamuxSession::send_aside_suits() const {
  return batch_.size() >= kYamuxSendAsideFrom && room_waiters_ > 0 && sealer_ != nullptr &&
         sealer_->sends_now_from_any_thread() && transport_ && !closed_ &&
         detail::idle_workers() > 0;
}

Task<Expected<std::size_t>> YamuxSession::send_on_worker() {
  FrameSealer* sealer = sealer_;
  const core::ByteView wire = batch_.span();
  sending_aside_ = true;
  ++batches_sent_aside_;
  // The strand seals the writers' next writes meanwhile, so the send's completion waits for it
  // by design: that wait says nothing about the machine's load.
  Expected<std::size_t> sent = co_await run_on_worker<Expected<std::size_t>>(
      executor_, shared_from_this(), /*note_resume=*/false,
      [sealer, wire] { return sealer->write_sealed_now(wire); });
  sending_aside_ = false;
  // A session that failed meanwhile left its transport open for the worker: it is closed now.
  if (closed_ && transport_)
    transport_->reset();
  co_return sent;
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
  Expected<std::size_t> now{std::size_t{0}};
  if (send_aside_suits()) {
    // The queue is empty now: its writers go on sealing their next writes into it while a
    // worker sends this batch (which they no longer touch).
    queue_space_.notify();
    now = co_await send_on_worker();
  } else {
    now = write_batch_now();
  }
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
        self->fail_session(detail::yamux_closed_error("yamux fin flush stopped"), std::nullopt);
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

}  // namespace halvo::libp2p
