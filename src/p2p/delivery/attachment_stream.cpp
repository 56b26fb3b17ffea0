#include "p2p/delivery/attachment_stream.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/reply_slot.h"
#include "crypto/secret.h"
#include "p2p/delivery/delivery_outcome.h"
#include "p2p/delivery/outcome_handling.h"
#include "p2p/link/ui_events.h"
#include "storage/attachment_chunks.h"
#include "storage/attachment_transfer.h"
#include "storage/attachments.h"
#include "storage/db.h"
#include "storage/delivery_outcomes.h"
#include "storage/outbox.h"
#include "storage/outbox_selection.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::outbox_worker"};

// Runs `work` on the pool and resumes on the awaiting executor; inline without a pool.
template <class Work>
auto blocking(boost::asio::thread_pool* pool, Work work) -> Task<decltype(work())> {
  using R = decltype(work());
  if (pool == nullptr) {
    co_return work();
  }
  auto job = [work = std::move(work)]() mutable -> Task<R> { co_return work(); };
  auto running =
      boost::asio::co_spawn(pool->get_executor(), std::move(job), boost::asio::use_awaitable);
  co_return co_await std::move(running);
}

std::string lease_text(const FileChunkRouteLease& lease) {
  std::string out = "epoch=" + std::to_string(lease.network_epoch) +
                    " route=" + std::to_string(static_cast<int>(lease.route));
  if (lease.bridge_node) {
    out += " bridge=" + lease.bridge_node->to_string();
  }
  return out;
}

// The stream's gate and the outbound attachment; none (with the end) when nothing is sent.
struct StreamStart {
  std::optional<StreamEnd> end;
  storage::OutboundChunkSource source;
};

StreamStart open_stream(const ChunkStreamInputs& in, const OutboxJob& job,
                        core::ByteView storage_key) {
  auto db = storage::open_db(in.profile_dir);
  if (!db) {
    core::log_warn(kLog, "open_db failed before file chunk send",
                   {{"err", db.error()}, {"message_id", job.message_id}});
    return {StreamEnd::PausedTransport, {}};
  }
  auto needs = storage::outbound_transfer_needs_chunks(*db, job.message_id);
  if (!needs) {
    core::log_warn(kLog, "chunk gate lookup failed",
                   {{"err", needs.error()}, {"message_id", job.message_id}});
    return {StreamEnd::PausedTransport, {}};
  }
  if (!*needs) {
    return {StreamEnd::Finished, {}};
  }
  auto source =
      storage::outbound_attachment_for_send(*db, in.profile_dir, storage_key, job.message_id);
  if (!source) {
    core::log_warn(kLog, "outbound attachment lookup failed",
                   {{"err", source.error()}, {"message_id", job.message_id}});
    return {StreamEnd::PausedTransport, {}};
  }
  if (!*source) {
    return {StreamEnd::Finished, {}};
  }
  return {std::nullopt, std::move(**source)};
}

void emit_progress(const ChunkStreamInputs& in, const OutboxJob& job) {
  if (!in.ui_events) {
    return;
  }
  try {
    in.ui_events(kAttachmentTransferChangedEvent,
                 attachment_transfer_changed_short_payload(job.chat_id, job.message_id));
  } catch (...) {
    // A failed progress event changes nothing of the stream.
  }
}

}  // namespace

std::optional<std::int64_t> parse_resume_from(std::string_view reason) noexcept {
  if (!reason.starts_with(records::kChunkReasonResumeFromPrefix)) {
    return std::nullopt;
  }
  std::string_view digits = reason.substr(records::kChunkReasonResumeFromPrefix.size());
  // from_chars takes a "-" but no "+"; the sign is read here, and only "-0" of the negative
  // numbers names an index.
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end || (negative && value != 0)) {
    return std::nullopt;
  }
  return value;
}

namespace {

// Whether the JSON writer writes the text as it is: no quote, backslash or control character to
// escape, and ASCII only. Eight bytes at a time, each test exact for "some byte is": a chunk's
// 350 KB of base64 took nearly twice as long with a table lookup a byte.
bool json_writes_as_is(std::string_view text) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto some_below = [](std::uint64_t w, std::uint64_t n) {
    return (w - kOnes * n) & ~w & kHigh;
  };
  const auto some_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  std::uint64_t found = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + i, 8);
    found |= (w & kHigh) | some_below(w, 0x20) | some_zero(w ^ (kOnes * '"')) |
             some_zero(w ^ (kOnes * '\\'));
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    found |= static_cast<std::uint64_t>(c < 0x20 || c >= 0x80 || c == '"' || c == '\\');
  }
  return found == 0;
}

}  // namespace

std::uint64_t estimate_chunk_request_size(const records::FileChunkRequest& request) {
  // The ciphertext is nearly all of a chunk's JSON. Base64 text is written into JSON as it is,
  // so its length is added to the JSON of the rest instead of writing the whole chunk out once
  // more for its length; any other text is measured the long way.
  const std::string& text = request.ciphertext_b64;
  if (!json_writes_as_is(text)) {
    return request.serialize_json().size() + 256;
  }
  const records::FileChunkRequest rest{
      request.protocol_version, request.message_id, request.transfer_id, request.chunk_index,
      request.chunk_count,      request.total_size, request.nonce_b64,   {},
      request.chunk_sha256_b64, request.created_at};
  return rest.serialize_json().size() + text.size() + 256;
}

namespace {

using ChunkAnswer = core::Result<FileChunkSent>;

// One posted chunk whose answer the stream has not read yet.
struct InFlightChunk {
  std::int64_t index = 0;
  std::uint64_t size = 0;
  core::ReplySlot<ChunkAnswer> slot;
  int resends = 0;
};

// What one answer does to the stream: the chunk is acknowledged, the chunk goes out again, or
// the stream ends.
struct AnswerStep {
  enum Kind { Acked, Resend, Stop } kind = Stop;
  StreamEnd end = StreamEnd::PausedTransport;
  // A stop on the receiver's rewind: the resume point it names, written before the stream ends.
  std::optional<std::int64_t> rewind_to;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

Task<StreamEnd> stream_attachment_chunks(const ChunkStreamInputs& in, const OutboxJob& job,
                                         core::ByteView storage_key) {
  auto opening = blocking(in.blocking_pool, [&] { return open_stream(in, job, storage_key); });
  StreamStart start = co_await std::move(opening);
  if (start.end) {
    co_return *start.end;
  }
  const storage::OutboundChunkSource& source = start.source;
  const auto indices = storage::chunk_index_range(source.chunks_acked, source.chunk_count);
  if (indices.empty()) {
    co_return StreamEnd::Finished;
  }
  const std::int64_t first = indices.front();
  const std::int64_t end_index = indices.back() + 1;
  // One connection for the stream's bookkeeping: opening one per chunk cost a millisecond each.
  std::optional<storage::Storage> books;
  std::optional<FileChunkRouteLease> lease;
  std::deque<InFlightChunk> flight;
  std::uint64_t flight_volume = 0;
  std::int64_t next = first;
  // The chunk the flight last started again from, and how often it did.
  std::int64_t resent_index = -1;
  int resent_count = 0;

  auto with_books = [&](auto&& work) {
    if (!books) {
      auto db = storage::open_db(in.profile_dir);
      if (!db) {
        core::log_debug(kLog, "chunk bookkeeping open_db failed",
                        {{"err", db.error()}, {"message_id", job.message_id}});
        return;
      }
      books.emplace(std::move(*db));
    }
    work(*books);
  };

  // A chunk's request with its estimated size and its CBOR, all made where it is read: the
  // estimate scans the whole ciphertext and the encoding copies it, which is no work for the
  // stream's own thread nor for the node's strand, which carries the connection's traffic.
  struct SizedChunk {
    records::FileChunkRequest request;
    std::uint64_t size = 0;
    core::Bytes encoded;
  };
  using ChunkRead = core::Result<SizedChunk>;
  auto read_sized = [](core::ByteView key, const storage::OutboundChunkSource& from,
                       std::int64_t index, const core::Clock& clock) -> ChunkRead {
    HALVO_TRY_ASSIGN(auto request, storage::read_outbound_chunk(key, from, index, clock));
    const std::uint64_t size = estimate_chunk_request_size(request);
    core::Bytes encoded;
    // The JSON estimate is larger than the CBOR: names and numbers are no longer in binary,
    // and the text is the same.
    encoded.reserve(static_cast<std::size_t>(size));
    request.serialize_cbor(encoded);
    return SizedChunk{std::move(request), size, std::move(encoded)};
  };
  // The next few chunks after the one just posted are read on the pool, side by side, while the
  // stream waits for answers, so that reading and sealing them is off the stream's path: with
  // one read ahead, an answer that made room for several chunks had the stream wait for each
  // read in turn. The jobs own what they read with.
  struct ReadAhead {
    std::int64_t index = 0;
    core::ReplySlot<ChunkRead> slot;
  };
  struct ReadInputs {
    storage::OutboundChunkSource source;
    crypto::SecretBytes key;
    const core::Clock* clock;
  };
  std::deque<ReadAhead> ahead;  // consecutive indices
  std::shared_ptr<const ReadInputs> read_inputs;
  // Tops the reads ahead up to kChunksReadAhead, from the chunk after `posted`.
  auto read_ahead = [&](std::int64_t posted) {
    if (in.blocking_pool == nullptr) {
      return;
    }
    if (!read_inputs) {
      read_inputs = std::make_shared<const ReadInputs>(
          ReadInputs{source, crypto::SecretBytes(storage_key), in.clock});
    }
    for (std::int64_t index = ahead.empty() ? posted + 1 : ahead.back().index + 1;
         ahead.size() < kChunksReadAhead && index < end_index; ++index) {
      auto [sender, slot] = core::make_reply_slot<ChunkRead>();
      boost::asio::post(*in.blocking_pool, [inputs = read_inputs, index, sender = std::move(sender),
                                            read_sized]() mutable {
        sender.send(read_sized(inputs->key.view(), inputs->source, index, *inputs->clock));
      });
      ahead.push_back(ReadAhead{index, std::move(slot)});
    }
  };

  // Reads and posts chunk `index`; false (with the end) when the stream cannot go on.
  std::optional<StreamEnd> post_failure;
  auto post_chunk = [&](std::int64_t index, int resends) -> Task<bool> {
    std::optional<ChunkRead> chunk;
    if (!ahead.empty() && ahead.front().index == index) {
      auto waiting =
          await_answer<ChunkRead>(std::move(ahead.front().slot), kChunkAnswerWait, in.links.wait);
      ahead.pop_front();
      chunk = co_await std::move(waiting);
    } else {
      ahead.clear();  // read ahead for other indices (the flight started again elsewhere)
    }
    if (!chunk) {
      auto reading = blocking(in.blocking_pool,
                              [&] { return read_sized(storage_key, source, index, *in.clock); });
      chunk = co_await std::move(reading);
    }
    if (!*chunk) {
      core::log_warn(
          kLog, "file chunk build failed",
          {{"err", chunk->error()}, {"message_id", job.message_id}, {"chunk_index", index}});
      post_failure = StreamEnd::PausedTransport;
      co_return false;
    }
    const std::uint64_t size = (*chunk)->size;
    auto channel = core::make_reply_slot<ChunkAnswer>();
    if (!in.links.post(SendFileChunkRequest{lease, std::move(channel.first),
                                            job.recipient_addresses, std::move((*chunk)->request),
                                            job.recipient_peer, std::move((*chunk)->encoded)})) {
      post_failure = StreamEnd::PausedTransport;
      co_return false;
    }
    flight.push_back(InFlightChunk{index, size, std::move(channel.second), resends});
    flight_volume = saturating_add(flight_volume, size);
    read_ahead(index);
    co_return true;
  };

  // The answer to the oldest chunk in flight (none: missing), read by the caller.
  auto judge = [&](const InFlightChunk& chunk,
                   const std::optional<ChunkAnswer>& answer) -> AnswerStep {
    const std::int64_t index = chunk.index;
    std::string_view stop;
    if (!answer) {
      core::log_warn(kLog, "file chunk send timed out", {{"message_id", job.message_id}});
      stop = "timed_out";
    } else if (!*answer) {
      const core::AppError& error = answer->error();
      if (error.kind() == core::AppErrorKind::NetworkEpochChanged) {
        stop = "network_epoch_changed";
      } else {
        core::log_warn(kLog, "file chunk send failed",
                       {{"err", error}, {"message_id", job.message_id}});
        stop = "send_failed";
      }
    } else if (lease && (*answer)->lease != *lease) {
      core::log_warn(kLog, "file chunk route changed inside one lease",
                     {{"message_id", job.message_id},
                      {"expected_lease", lease_text(*lease)},
                      {"actual_lease", lease_text((*answer)->lease)}});
      stop = "route_lease_changed";
    } else {
      const records::FileChunkResponse& response = (*answer)->response;
      const std::string reason = response.reason.value_or("");
      if (response.status == records::kChunkReceived) {
        lease = (*answer)->lease;
        return {AnswerStep::Acked, StreamEnd::PausedTransport, std::nullopt};
      }
      if (response.status == records::kChunkRejected && reason == records::kChunkReasonDeclined) {
        core::log_info(kLog, "receiver declined the transfer mid-stream; stopping for good",
                       {{"message_id", job.message_id}});
        return {AnswerStep::Stop, StreamEnd::Declined, std::nullopt};
      }
      if (response.status == records::kChunkRetryLater &&
          reason.starts_with(records::kChunkReasonResumeFromPrefix)) {
        // A rewind without a usable index starts over from chunk 0: the receiver answers every
        // chunk it already holds as received, so such a stream always moves on, where reading it
        // as a pause would send the same chunk into the same answer forever.
        const std::int64_t to = parse_resume_from(reason).value_or(0);
        // Answers are read in chunk order, so every chunk of this stream before this one was
        // received: a gap named among them only means the receiver looked at this chunk before
        // it had finished storing an earlier one. The stream goes on from this chunk (a few
        // times at most) instead of ending.
        if (to >= first && to < index && chunk.resends < kChunkResends) {
          return {AnswerStep::Resend, StreamEnd::PausedTransport, std::nullopt};
        }
        core::log_info(kLog, "receiver requested a stream rewind",
                       {{"message_id", job.message_id}, {"resume_from", to}});
        core::log_debug(kLog, "file chunk stream paused; resume point is persisted",
                        {{"message_id", job.message_id},
                         {"chunk_index", index},
                         {"reason", "peer_resume_from"}});
        return {AnswerStep::Stop, StreamEnd::PausedTransport, to};
      } else {
        core::log_warn(
            kLog, "remote rejected or delayed file chunk",
            {{"message_id", job.message_id}, {"status", response.status}, {"reason", reason}});
        stop = "remote_rejected";
      }
    }
    core::log_debug(
        kLog, "file chunk stream paused; resume point is persisted",
        {{"message_id", job.message_id}, {"chunk_index", index}, {"reason", std::string(stop)}});
    return {AnswerStep::Stop,
            stop == "network_epoch_changed" ? StreamEnd::PausedEpoch : StreamEnd::PausedTransport,
            std::nullopt};
  };

  // The resume point in the store: written for every kAckWriteEvery-th acknowledged chunk, for
  // the last one, and before the stream ends however it ends, not for each chunk. A write per
  // chunk was a trip to the pool and back that held up the next chunk's post each time. The
  // receiver answers a chunk it already holds as received, so a resume point a few chunks
  // behind (the program ended between two writes) only sends those chunks again.
  std::int64_t acked_unwritten = -1;  // the newest acknowledged chunk not yet in the store
  auto write_resume_point = [&](std::optional<std::int64_t> rewind_to) -> Task<void> {
    const std::int64_t acked = std::exchange(acked_unwritten, -1);
    if (acked < 0 && !rewind_to) {
      co_return;
    }
    auto writing = blocking(in.blocking_pool, [&] {
      with_books([&](storage::Storage& db) {
        if (acked >= 0) {
          auto raised = storage::raise_outbound_chunks_acked(db, job.message_id, acked, *in.clock);
          if (!raised) {
            core::log_debug(kLog, "chunk ack bookkeeping failed",
                            {{"err", raised.error()}, {"message_id", job.message_id}});
          }
        }
        if (rewind_to) {
          auto set = storage::set_outbound_chunks_acked(db, job.message_id, *rewind_to, *in.clock);
          if (!set) {
            core::log_warn(kLog, "resume point rewind failed",
                           {{"err", set.error()}, {"message_id", job.message_id}});
          }
        }
      });
      return 0;
    });
    (void)co_await std::move(writing);
  };
  // Ends the stream with its resume point written.
  auto end_stream = [&](StreamEnd end, std::optional<std::int64_t> rewind_to) -> Task<StreamEnd> {
    auto writing = write_resume_point(rewind_to);
    co_await std::move(writing);
    co_return end;
  };

  // Acts on the head's answer; the end when the stream stops. The answer is judged where the
  // stream runs: only the store's bookkeeping goes to the pool.
  auto settle = [&](std::optional<ChunkAnswer> answer) -> Task<std::optional<StreamEnd>> {
    InFlightChunk head = std::move(flight.front());
    flight.pop_front();
    flight_volume -= std::min(flight_volume, head.size);
    const AnswerStep step = judge(head, answer);
    if (step.kind == AnswerStep::Stop) {
      auto ending = end_stream(step.end, step.rewind_to);
      const StreamEnd ended = co_await std::move(ending);
      co_return ended;
    }
    if (step.kind == AnswerStep::Acked) {
      acked_unwritten = std::max(acked_unwritten, head.index);
      if (head.index % kAckWriteEvery == 0 || head.index + 1 == source.chunk_count) {
        auto writing = write_resume_point(std::nullopt);
        co_await std::move(writing);
        emit_progress(in, job);
      }
    }
    if (step.kind == AnswerStep::Resend) {
      // The later chunks in flight met the same gap and were not stored either: the flight
      // starts again from this chunk (answers still to come for the dropped ones are ignored).
      flight.clear();
      flight_volume = 0;
      next = head.index;
      resent_index = head.index;
      resent_count = head.resends + 1;
    }
    co_return std::nullopt;
  };

  for (;;) {
    // Answers that are in already are read before anything more is posted, oldest first.
    while (!flight.empty()) {
      auto ready = flight.front().slot.try_take();
      if (!ready && ready.error() == core::ReplyError::TimedOut) {
        break;
      }
      std::optional<ChunkAnswer> answer;
      if (ready) {
        answer = std::move(*ready);
      }
      auto settling = settle(std::move(answer));
      const std::optional<StreamEnd> ended = co_await std::move(settling);
      if (ended) {
        co_return *ended;
      }
    }
    // The first chunk goes alone: its answer brings the lease every later chunk must keep to.
    const std::size_t limit = lease ? kChunksInFlight : 1;
    const bool room =
        flight.empty() || (flight.size() < limit && flight_volume < kChunkWindowBytes);
    if (next < end_index && room) {
      auto posting = post_chunk(next, next == resent_index ? resent_count : 0);
      const bool posted = co_await std::move(posting);
      if (!posted) {
        auto ending = end_stream(*post_failure, std::nullopt);
        const StreamEnd ended = co_await std::move(ending);
        co_return ended;
      }
      ++next;
      continue;
    }
    if (flight.empty()) {
      auto ending = end_stream(StreamEnd::Finished, std::nullopt);
      const StreamEnd ended = co_await std::move(ending);
      co_return ended;
    }
    auto waiting =
        await_answer<ChunkAnswer>(std::move(flight.front().slot), kChunkAnswerWait, in.links.wait);
    std::optional<ChunkAnswer> answer = co_await std::move(waiting);
    auto settling = settle(std::move(answer));
    const std::optional<StreamEnd> ended = co_await std::move(settling);
    if (ended) {
      co_return *ended;
    }
  }
}

void finish_attachment_stream(const ChunkStreamInputs& in, const OutboxJob& job, StreamEnd end) {
  auto db = storage::open_db(in.profile_dir);
  if (!db) {
    core::log_error(kLog, "outbox open_db failed", {{"err", db.error()}});
    return;
  }
  const core::Clock& clock = *in.clock;
  if (end == StreamEnd::Finished || end == StreamEnd::Declined) {
    core::log_info(kLog, "ack received — marking delivered", {{"message_id", job.message_id}});
    const auto status = write_delivered_row(clock, *db, job);
    if (status) {
      emit_outbox_changed(in.ui_events, *db, job.chat_id, job.message_id, *status);
    }
    return;
  }
  const bool epoch = end == StreamEnd::PausedEpoch;
  const bool back = end == StreamEnd::PausedPeerBack;
  core::log_info(kLog, "attachment stream paused; keeping outbox pending",
                 {{"message_id", job.message_id},
                  {"reason", epoch  ? "network_epoch_changed"
                             : back ? "recipient_reconnected"
                                    : "transport_unavailable"}});
  if (auto message = storage::set_message_delivered(*db, job.message_id, clock); !message) {
    core::log_warn(kLog, "mark delivered attachment envelope failed", {{"err", message.error()}});
    return;
  }
  if (epoch || back) {
    // A new network, or a recipient reachable again: the row is due at once, without counting an
    // attempt.
    auto due = storage::retry_outbox_row_at(*db, job.row_id, clock.wall_now(), clock);
    if (due && *due) {
      emit_outbox_changed(in.ui_events, *db, job.chat_id, job.message_id, "pending");
    }
    return;
  }
  auto retry = apply_row_result(*db, job, RowResult::RetryOnLadder, clock);
  if (!retry) {
    core::log_warn(kLog, "schedule attachment retry failed", {{"err", retry.error()}});
    return;
  }
  if (*retry) {
    emit_outbox_changed(in.ui_events, *db, job.chat_id, job.message_id, "pending");
  }
}

}  // namespace halvo::p2p
