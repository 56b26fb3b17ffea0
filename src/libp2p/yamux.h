// Yamux stream multiplexing (yamux specification) over a secured byte stream.
//
// A YamuxSession owns the transport below it and runs two coroutines on the transport's
// executor (the connection's strand): a reader that dispatches frames to streams and a writer
// that sends queued frames, one write in flight. A stream's FIN ends what that side has to say
// on it, so the batch it completes is handed to the transport at once, when no write is in
// flight, instead of after the writer's wake-up. Every public member must be called on that
// strand. Streams are YamuxStream handles; dropping a handle that is not closed both ways
// resets the stream.
//
// Receive windows start at 256 KiB per stream; an inbound stream is granted more at once with its
// ACK (inbound_stream_window), within the connection's window budget. They grow (auto-tuning)
// when a window is used up in less than two round trips, up to max_stream_window per stream and
// max_connection_window for all streams together; the round trip is measured with a Yamux ping when
// the session starts. A peer that sends more than the window it was granted breaks the protocol and
// the session ends with Go Away (protocol error).
//
// Against a peer that floods or stops reading, the session holds bounded memory (the values
// and their reasons are in yamux_limits.h): data writers wait for write-queue space, control
// frames have their own bound, ping answers a budget, frames for unknown streams are skipped
// without being buffered, and a peer that keeps asking for answers it does not read ends the
// session with LimitExceeded. Received data is bounded per session (max_buffered_bytes) and, with
// a node budget, over all sessions of the node (yamux_budget.h): a frame over either resets the
// most-buffered stream (of this session, or of the session holding the most), and a window
// update that would take the session past its bound waits until its streams are read. A write to
// the transport that makes no progress (a piece of kYamuxWritePiece bytes) within
// write_stall_timeout, on the session's clock, ends the session with Timeout: a peer that neither
// reads nor closes cannot hold its writers. Once the session has ended it releases its queues,
// received data (except for streams the remote finished, whose data stays readable) and, when its
// loops have stopped, the transport, however long others keep the session object.
//
// Over a transport that encrypts in frames (a FrameSealer, byte_stream.h) the session seals its
// frames itself as it queues them, a writer's larger payloads straight from the writer's buffer,
// and hands the sealed bytes to the transport unchanged. A large write is sealed on a worker
// thread while one is free (detail/frame_workers.h), so that sealing the next batch overlaps the
// transport's sending of the last.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "libp2p/byte_stream.h"
#include "libp2p/clock_timer.h"
#include "libp2p/detail/signal.h"
#include "libp2p/yamux_budget.h"
#include "libp2p/yamux_frame.h"
#include "libp2p/yamux_limits.h"

namespace halvo::libp2p {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

struct YamuxConfig {
  std::uint32_t initial_stream_window = 256 * 1024;  // fixed by the protocol
  // The receive window an inbound stream is granted with its ACK, while the connection's window
  // budget and its bound on received bytes allow (yamux_limits.h); the initial window otherwise.
  std::uint32_t inbound_stream_window = kYamuxInboundStreamWindow;
  // Receive windows grow while all of them together stay within this (yamux_limits.h).
  std::uint64_t max_connection_window = kYamuxGrownWindowsPerConnection;
  // Received bytes held unread over all streams (yamux_limits.h).
  std::size_t max_buffered_bytes = kYamuxBufferedPerConnection;
  // Shared by the sessions of one node; none when null.
  std::shared_ptr<YamuxNodeBudget> node_budget;
  std::uint32_t max_stream_window = 16 * 1024 * 1024;
  std::size_t max_streams = 512;          // open streams, both directions
  std::size_t max_send_piece = 16384;     // largest Data payload sent
  std::size_t max_write_queue = 1 << 20;  // queued bytes before writers wait
  std::size_t max_pending_inbound = 128;  // inbound streams not yet accepted
  bool window_auto_tuning = true;
  bool measure_rtt = true;  // ping once at start
  // A piece of a write to the transport taking longer ends the session (yamux_limits.h).
  std::chrono::milliseconds write_stall_timeout{kYamuxWriteStallTimeout};
  const core::Clock* clock = nullptr;  // SystemClock when null; must outlive the session
};

enum class YamuxRole { Client, Server };  // the dialer is the client (odd stream ids)

class YamuxSession;
namespace detail {
struct YamuxStreamState;
struct YamuxChunk;
}  // namespace detail

class YamuxStream final : public ByteStream {
 public:
  ~YamuxStream() override;
  YamuxStream(const YamuxStream&) = delete;
  YamuxStream& operator=(const YamuxStream&) = delete;

  [[nodiscard]] std::uint32_t id() const noexcept;
  [[nodiscard]] asio::any_io_executor get_executor() override;
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Expected<void>> write(core::ByteView data) override;
  Task<Expected<void>> close_write() override;
  void reset() override;
  bool try_write(core::ByteView data) override;
  bool try_close_write() override;
  std::size_t read_now(std::span<std::uint8_t> buffer) override;
  std::optional<std::size_t> append_now(core::Bytes& out, std::size_t max) override;
  [[nodiscard]] Held peek_now() const override;
  bool wake_when_readable(detail::SignalWaiter* waiter) override;

  // The receive window currently granted to the remote for this stream (for diagnostics).
  [[nodiscard]] std::uint32_t receive_window_size() const noexcept;

 private:
  friend class YamuxSession;
  YamuxStream(std::shared_ptr<YamuxSession> session,
              std::shared_ptr<detail::YamuxStreamState> state);
  // Hands up to `max` received bytes to `put` (a pointer and a count, in order) and credits them
  // to the window.
  template <class Put>
  std::size_t take_buffered(std::size_t max, Put put);
  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<detail::YamuxStreamState> state_;
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  // `budget_group` is the key of the remote's address group (address_group_key), which the node
  // budget weighs sessions by.
  [[nodiscard]] static std::shared_ptr<YamuxSession> create(std::unique_ptr<ByteStream> transport,
                                                            YamuxRole role, YamuxConfig config = {},
                                                            std::string budget_group = {});
  ~YamuxSession();

  // Starts the reader and writer (and the first ping); call once.
  void start();

  [[nodiscard]] asio::any_io_executor get_executor() { return executor_; }

  // Opens an outbound stream (SYN sent at once). LimitExceeded at max_streams, ConnectionClosed
  // after the session ended or the remote sent Go Away.
  Task<Expected<std::unique_ptr<YamuxStream>>> open_stream();
  // The same without waiting: null when open_stream would first wait for room among the
  // control frames.
  Expected<std::unique_ptr<YamuxStream>> open_stream_now();
  // Waits for the next inbound stream. ConnectionClosed once the session ended.
  Task<Expected<std::unique_ptr<YamuxStream>>> accept_stream();
  // The same without waiting: null when no stream waits; and a wake-up for when one may (false
  // once the session has ended).
  Expected<std::unique_ptr<YamuxStream>> accept_stream_now();
  bool wake_when_acceptable(detail::SignalWaiter* waiter);
  // Sends a ping and waits for its answer; the round-trip time.
  Task<Expected<std::chrono::nanoseconds>> ping();
  // Sends Go Away (no new streams either way; open streams go on).
  void go_away(YamuxGoAway code = YamuxGoAway::Normal);
  // Sends Go Away, flushes what is queued and closes the transport.
  Task<void> close();
  // Closes the transport at once; every stream fails.
  void abort(Error reason);
  // Waits until the session has ended and returns why.
  Task<Error> wait_closed();

  [[nodiscard]] bool is_closed() const noexcept { return closed_.has_value(); }
  [[nodiscard]] std::size_t stream_count() const noexcept { return streams_.size(); }
  [[nodiscard]] std::optional<std::chrono::nanoseconds> rtt() const noexcept { return rtt_; }
  [[nodiscard]] bool remote_went_away() const noexcept { return remote_go_away_; }
  [[nodiscard]] std::uint64_t granted_receive_window() const noexcept { return window_in_use_; }

  // What the session holds for its peer (for diagnostics and the bounds' tests): bytes queued or
  // in flight to the transport, received and not yet read by open or pending streams, and the
  // payload being read; control frames held unsent; wake-ups of writers waiting for queue space.
  [[nodiscard]] std::size_t held_bytes() const noexcept;
  [[nodiscard]] std::size_t held_control_frames() const noexcept {
    return control_queued_ + control_in_flight_;
  }
  [[nodiscard]] std::uint64_t queue_space_wakeups() const noexcept {
    return queue_space_.wakeups();
  }
  [[nodiscard]] std::uint64_t pings_dropped() const noexcept { return pings_dropped_; }
  // Received bytes held unread, each chunk with kYamuxChunkOverhead (the budgets' measure).
  // Readable from any thread.
  [[nodiscard]] std::size_t buffered_bytes() const noexcept { return buffered_.load(); }
  // Streams reset because the session or the node was over its budget.
  [[nodiscard]] std::uint64_t streams_shed() const noexcept { return streams_shed_; }
  // Inbound streams open, as counted against the node's stream budget. Readable from any thread.
  [[nodiscard]] std::size_t inbound_stream_count() const noexcept {
    return inbound_streams_.load();
  }
  // Asks the session (from any thread) to reset its most-buffered stream if the node is still
  // over its byte budget, and its oldest inbound stream if it is still over its stream budget;
  // the node budget calls it.
  void shed_for_node();
  // The batches a frame worker handed to the transport (send_on_worker), for diagnostics.
  [[nodiscard]] std::uint64_t batches_sent_aside() const noexcept { return batches_sent_aside_; }
  // The bytes the writer's buffers hold allocated, used or not.
  [[nodiscard]] std::size_t write_buffer_bytes() const noexcept {
    return pending_.capacity() + batch_.capacity() + plain_.capacity() + aside_.capacity() +
           aside_plain_.capacity();
  }

 private:
  friend class YamuxStream;
  using State = detail::YamuxStreamState;
  YamuxSession(std::unique_ptr<ByteStream> transport, YamuxRole role, YamuxConfig config,
               std::string budget_group);

  Task<void> reader_loop();
  Task<void> read_frames();
  Task<void> writer_loop();
  // Called where the writer may have run out of work: when nothing is queued or in flight and
  // the buffers a burst grew are large, they are released kYamuxIdleBufferLinger later if the
  // writer stays idle that long (at once when the session is closed).
  void release_idle_buffers();
  [[nodiscard]] bool idle_with_large_buffers() const noexcept;
  void release_write_buffers();
  // Waits until the writer has been idle for the linger, then releases its buffers; ends
  // early when the writer is busy again at the deadline or the session closes.
  static Task<void> linger_then_release(std::shared_ptr<YamuxSession> session);
  // Lets the handlers queued on the executor add their frames before a batch is taken
  // (kYamuxIdleCoalesceTurns, yamux_limits.h).
  Task<void> gather_queued_frames();
  // Seals what is queued and writes it as one batch; false when the writer should stop.
  Task<bool> write_batch();
  // The parts of a batch's write: take what is queued as the batch in flight (false when
  // sealing failed), hand the transport what it takes at once, write the rest from `at` in
  // pieces, and end the batch (what write_batch returns).
  bool take_batch();
  Expected<std::size_t> write_batch_now();
  Task<Expected<void>> write_batch_rest(std::size_t at);
  bool end_batch(const Expected<void>& written);
  // Starts the batch a stream's FIN completes at once unless a batch is in flight.
  void flush_fin();
  // Ends the session when a piece of a write stays in flight past write_stall_timeout.
  Task<void> write_watchdog();
  Task<Expected<void>> handle_frame(const YamuxHeader& header);
  Task<Expected<void>> handle_stream_frame(const YamuxHeader& header);
  // A stream frame's handling up to its payload; false when the payload is to be skipped (the
  // stream was refused or is gone). Sets `state` to the frame's stream otherwise, and holds it in
  // hand (in_hand_) until release_in_hand() or share_in_hand().
  Expected<bool> begin_stream_frame(const YamuxHeader& header, State*& state);
  // The stream in hand lives on until its frame is handled: a frame handled in place takes no
  // reference of its own (a reference per frame costs two locked operations); forget() and
  // fail_session() hand the session's reference to in_hand_kept_ instead of dropping it.
  void release_in_hand() noexcept {
    in_hand_ = nullptr;
    in_hand_kept_.reset();
  }
  // A reference to the stream in hand, for a frame whose handling waits; it is then released.
  std::shared_ptr<State> share_in_hand(State& state);
  // Reads the rest of the payload (`held` bytes of which are in it already), then ends the frame.
  Task<Expected<void>> finish_stream_frame(const YamuxHeader& header, std::shared_ptr<State> state,
                                           detail::YamuxChunk payload, std::size_t held);
  // The rest of the frame's handling once its payload (null: it has none) has been received.
  Expected<void> end_stream_frame(const YamuxHeader& header, State& state,
                                  detail::YamuxChunk* payload);
  Task<Expected<void>> skip_payload(std::uint32_t length);
  Expected<void> handle_ping(const YamuxHeader& header);
  bool take_ping_token();

  std::shared_ptr<State> new_stream(std::uint32_t id, bool outbound);
  // open_stream once the control frames have room.
  Expected<std::unique_ptr<YamuxStream>> open_stream_with_room();
  void enqueue_control(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  // Wakes the writer for queued frames, unless the reader holds the wake-up (it is handling
  // frames and will not wait before it releases it).
  void wake_writer();
  void release_writer_wake();
  // Before the reader waits for the peer: resumes what the frames handled since its last wait
  // woke, then releases the writer's wake-up; false when the session ended meanwhile.
  bool before_reader_waits();
  // Whether the next frame (`header`) may be refused (a new stream) or make the session shed a
  // stream (its data) for want of room that readers woken by the frames before it make once they
  // run.
  [[nodiscard]] bool frame_wants_room(const YamuxHeader& header) const noexcept;
  // A control frame that answers the peer: refused, and the session to end, at the bound.
  Expected<void> enqueue_reply(YamuxType type, std::uint16_t flags, std::uint32_t id,
                               std::uint32_t length);
  // Waits until a local operation may queue a control frame (kYamuxLocalControlFrames);
  // control_space_free() tells when that wait would end at once (the callers then skip it and
  // its coroutine).
  Task<Expected<void>> wait_control_space();
  [[nodiscard]] bool control_space_free() const noexcept;
  // Waits for queue space, queues Data frames for a first part of `data` and returns its size.
  Task<Expected<std::size_t>> enqueue_data(State& state, core::ByteView data, std::uint16_t flags);
  // Queues all of `data` when enqueue_data would take it at once without waiting; false, with
  // nothing queued, otherwise.
  bool try_enqueue_data(State& state, core::ByteView data);
  // Queues Data frames for `data` as append_data does, sealed on a worker thread while the strand
  // goes on (the writer sends what was sealed before) when a worker is free; see aside_.
  Task<Expected<void>> seal_aside(State& state, core::ByteView data, std::uint16_t flags);
  // Runs the sealer on aside_parts_ into `out` on a free worker thread, or here when none is.
  Task<Expected<void>> seal_on_worker(std::span<std::uint8_t> out);
  // Hands the batch in flight to the transport's socket on a frame worker (one send that does not
  // wait, what write_batch_now makes here) and resumes on the strand with what it took, the
  // strand sealing the writes that come meanwhile; kYamuxSendAsideFrom.
  Task<Expected<std::size_t>> send_on_worker();
  [[nodiscard]] bool send_aside_suits() const;
  // Queues the stream's FIN (with its open flag if it still owes one).
  void queue_fin(State& state);
  void on_consumed(State& state, std::size_t n);
  // What an inbound stream is granted with its ACK beyond the initial window.
  [[nodiscard]] std::uint32_t inbound_window_extra() const noexcept;
  // The accounting of received chunks against the session's and the node's budgets.
  void charge(State& state, std::size_t n);
  void discharge(State& state, std::size_t n);
  // Drops what `state` received and not read, and counts it as released.
  void drop_received(State& state);
  // Resets the most-buffered stream (the oldest of equals); false when none holds anything.
  bool shed_heaviest_stream();
  // Resets the oldest inbound stream counted against the node; false when there is none.
  bool shed_oldest_inbound();
  // Resets `victim` to bring the session or the node back within a budget.
  void reset_for_budget(State& victim);
  // The node's count of inbound streams: taken when one is accepted, given back once when it
  // leaves the session's table.
  void count_inbound(State& state);
  void uncount_inbound(State& state);
  // Resets this session's oldest inbound streams while the node is over its stream budget.
  void shed_streams_for_node();
  void enforce_budgets();
  // Window updates held back while the session was at its bound, granted once it is below.
  void grant_withheld();
  void maybe_forget(State& state);
  void forget(std::uint32_t id);
  void fail_session(Error reason, std::optional<YamuxGoAway> go_away);
  std::uint16_t take_open_flags(State& state);
  using HeaderBytes = std::array<std::uint8_t, kYamuxHeaderSize>;
  // Lays out `data` as Data frames of one stream behind the frames already `queued`: each
  // frame's header (kept in `headers`) and its payload where it lies, in `parts`. Returns the
  // plaintext size of all the parts.
  std::size_t lay_out_data_frames(State& state, core::ByteView queued, core::ByteView data,
                                  std::uint16_t flags, std::vector<HeaderBytes>& headers,
                                  std::vector<core::ByteView>& parts);
  void release_when_stopped();

  // Null once the session has ended and both loops have stopped.
  std::unique_ptr<ByteStream> transport_;
  asio::any_io_executor executor_;
  // Where the writer's gathering turns are queued: the context below the strand, so that the
  // strand stays free for the handlers the turn lets run (see gather_queued_frames).
  asio::any_io_executor turn_executor_;
  YamuxRole role_;
  YamuxConfig config_;
  const core::Clock& clock_;
  std::uint32_t next_id_;
  std::unordered_map<std::uint32_t, std::shared_ptr<State>> streams_;
  // The table's place of the last stream forgotten (empty, its state let go), taken by the next
  // stream opened: a stream per request would otherwise allocate and free one every time.
  decltype(streams_)::node_type spare_stream_node_;
  const State* in_hand_ = nullptr;       // see release_in_hand()
  std::shared_ptr<State> in_hand_kept_;  // its reference, once the session has let it go
  std::deque<std::shared_ptr<State>> pending_inbound_;
  std::uint64_t window_in_use_ = 0;  // sum of the receive windows of open streams

  // Bytes on their way to the transport, in storage that is not zeroed when it grows: every
  // byte of it is written (copied or sealed) before it is read.
  class WireBuffer {
   public:
    // A buffer grown to kWireSlackFrom bytes or more gets kWireSlack more than it needs.
    static constexpr std::size_t kWireSlackFrom = 64 * 1024;
    static constexpr std::size_t kWireSlack = 4096;

    [[nodiscard]] std::uint8_t* data() const noexcept { return bytes_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept {
      return {bytes_.get(), size_};
    }
    void clear() noexcept { size_ = 0; }
    void release() noexcept {
      bytes_.reset();
      size_ = capacity_ = 0;
    }
    void swap(WireBuffer& other) noexcept {
      bytes_.swap(other.bytes_);
      std::swap(size_, other.size_);
      std::swap(capacity_, other.capacity_);
    }
    // Grows by n bytes and returns them, unwritten.
    std::span<std::uint8_t> extend(std::size_t n);
    void append(core::ByteView bytes);

   private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  void append_frame(const YamuxHeader& header, core::ByteView payload = {});
  // Adds `data` to the payload of the stream's open frame (open_data_frame_) when nothing was
  // queued behind it and the piece stays within max_send_piece; false when `data` needs a frame
  // of its own.
  bool join_open_data_frame(const State& state, core::ByteView data);
  // Queues Data frames for `data` (at most the stream's window), cut into max_send_piece
  // payloads. Over a transport that seals (transport_->sealer()), a payload that is not small
  // is sealed from where `data` lies straight into pending_, with plain_ before it.
  void append_data(State& state, core::ByteView data, std::uint16_t flags);
  // Seals what plain_ holds onto the end of pending_; false (and the session fails) when the
  // transport refuses.
  bool seal_plain();
  [[nodiscard]] std::size_t queued_bytes() const noexcept {
    return pending_.size() + plain_.size() + aside_.size();
  }
  // What the writer may take now: while a seal runs aside, the frames queued after it wait
  // unsealed (they take the nonces after its frames).
  [[nodiscard]] std::size_t writable_bytes() const noexcept {
    return pending_.size() + (sealing_ ? 0 : plain_.size());
  }
  // Frames queued for the writer, back to back in sending order; the writer takes them all
  // at once, so each frame is copied once on its way to the transport. Over a transport that
  // seals, pending_ holds sealed bytes and plain_ the small frames queued after them, copied
  // and not yet sealed; the writer seals those when it takes the batch.
  WireBuffer pending_;
  core::Bytes plain_;
  // The last frame of the frame buffer (plain_ over a transport that seals, pending_ otherwise)
  // when it is a stream's Data frame, or the bare window update that opens or accepts it: a
  // later small write of the same stream joins its payload (the window update becoming a Data
  // frame with its SYN or ACK) instead of adding a frame of its own for the peer to handle. It
  // holds only while the buffer still ends where the frame ended: sealing the buffer or taking
  // it as the batch empties it, and every other frame is queued through append_frame, which
  // sets or clears this.
  struct OpenDataFrame {
    std::size_t at = 0;   // where its header starts in the buffer
    std::size_t end = 0;  // the buffer's size with it
    std::uint32_t stream_id = 0;
  };
  std::optional<OpenDataFrame> open_data_frame_;
  WireBuffer batch_;  // the bytes the writer is handing to the transport
  FrameSealer* sealer_ = nullptr;
  // Scratch for append_data: the parts it seals and their headers.
  std::vector<core::ByteView> seal_parts_;
  std::vector<HeaderBytes> seal_headers_;
  // A large write sealed on a worker thread (seal_aside): its frames, with the small frames
  // queued before them (aside_plain_), are sealed into aside_ while the strand goes on, and join
  // pending_ when the seal is done. While it runs (sealing_) nothing else is sealed: frames
  // queued meanwhile wait in plain_, and a large write waits for its turn. The worker uses the
  // transport's sealer, so the transport stays until it is done.
  WireBuffer aside_;
  core::Bytes aside_plain_;
  std::vector<core::ByteView> aside_parts_;
  std::vector<HeaderBytes> aside_headers_;
  bool sealing_ = false;
  // A frame worker hands batch_ to the transport's socket (send_on_worker): the transport is
  // neither reset nor released until it is done, so its socket cannot be closed, and its number
  // taken by another connection, under that send.
  bool sending_aside_ = false;
  std::uint64_t batches_sent_aside_ = 0;
  // Writers waiting for room in the full queue (enqueue_data).
  std::size_t room_waiters_ = 0;
  bool write_in_flight_ = false;
  // flush_fin's coroutine runs (it may use the transport).
  bool flusher_running_ = false;
  // When the writer last ran out of work with large buffers, and whether linger_then_release
  // runs for them.
  std::chrono::steady_clock::time_point idle_since_{};
  bool lingering_ = false;
  // A stream's FIN is in pending_: this side has sent all it will on that stream, so the writer
  // gathers no further frames for the batch (kYamuxIdleCoalesceTurns, yamux_limits.h).
  bool fin_queued_ = false;
  bool flush_requested_ = false;
  // The reader is handling frames (and what they woke) without waiting: writer wake-ups wait
  // for release_writer_wake, which it calls before any wait for the peer.
  bool hold_writer_wake_ = false;
  bool writer_wake_held_ = false;
  std::size_t in_flight_bytes_ = 0;
  std::size_t control_queued_ = 0;  // control frames in pending_
  std::size_t control_in_flight_ = 0;
  std::size_t ping_answers_queued_ = 0;
  std::size_t ping_answers_in_flight_ = 0;
  std::size_t receiving_ = 0;  // payload bytes the reader holds for the frame it reads
  // Written on the strand only, with plain (relaxed) stores: a default store is a locked exchange
  // on x86, a few nanoseconds for every frame, and the other strands that read these (the node
  // budget choosing a session to shed from) need no ordering with anything else.
  std::atomic<std::size_t> buffered_{0};
  std::vector<std::uint32_t> withheld_;  // streams whose window update waits for room
  std::uint64_t streams_shed_ = 0;
  std::atomic<bool> shed_posted_{false};
  std::atomic<std::size_t> inbound_streams_{0};  // as buffered_
  std::uint64_t next_order_ = 0;                 // streams in the order they were opened
  // The piece of a write in flight: when it was handed to the transport, and a count of pieces
  // so the watchdog tells one from the next.
  std::chrono::steady_clock::time_point piece_started_{};
  std::uint64_t pieces_written_ = 0;
  bool piece_in_flight_ = false;

  // The peer's ping budget (yamux_limits.h): answers left and when the next one is added.
  std::size_t ping_tokens_ = kYamuxPingBurst;
  std::chrono::steady_clock::time_point ping_refill_at_{};
  std::uint64_t pings_dropped_ = 0;

  std::unordered_map<std::uint32_t, std::chrono::steady_clock::time_point> pings_;
  std::unordered_map<std::uint32_t, std::chrono::nanoseconds> ping_results_;
  std::uint32_t next_ping_ = 1;
  std::optional<std::chrono::nanoseconds> rtt_;
  // The ping that keeps rtt_ current while data flows: at most one in flight, sent with a
  // window update, so its answer queues behind the same traffic the window has to cover.
  std::optional<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> rtt_probe_;

  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  bool writer_done_ = false;
  bool reader_done_ = false;
  std::optional<Error> closed_;

  detail::Signal write_ready_;   // the writer has work
  detail::Signal queue_space_;   // the write queue drained
  detail::Signal accept_ready_;  // an inbound stream or the end
  detail::Signal pong_;          // a ping answer arrived
  detail::Signal closed_signal_;
  detail::Signal piece_started_signal_;  // a piece went to the transport
  // What the reader's handling of frames woke (a stream's reader, the acceptor, the writer):
  // resumed in place (detail/signal.h) once the frames the transport holds are handled, before
  // the reader waits for more.
  detail::InlineWakeups woken_by_frame_;
  ClockTimer watchdog_timer_;  // the watchdog's deadline; cancelled at the end
  ClockTimer linger_timer_;    // the idle buffers' release; cancelled at the end
};

}  // namespace halvo::libp2p
