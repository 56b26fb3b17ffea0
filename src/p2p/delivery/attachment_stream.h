// The sender's stream of an accepted attachment: the encrypted chunks still unacknowledged go to
// the recipient in order through the node, all on the route lease of the first acknowledged
// chunk, with progress events for the UI; the stream stops (keeping the resume point in the
// store) on the first chunk that is not acknowledged. Then finish_attachment_stream writes the
// row's next state.
//
// A few chunks are in flight at once: at most kChunksInFlight, and none is added once
// kChunkWindowBytes of them are; the first goes alone, since its answer brings the lease. Answers
// are read in chunk order, so the resume point only ever covers chunks whose every predecessor was
// acknowledged too. Store and file work runs on the blocking pool when one is given (inline
// otherwise, as in tests); waits read the links' clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "core/bytes.h"
#include "core/clock.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/delivery/ladder_links.h"
#include "p2p/delivery/outbox_job.h"
#include "records/file_chunk.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kChunkAnswerWait{15};
// No chunk is added to the flight once it holds this many estimated request bytes.
inline constexpr std::uint64_t kChunkWindowBytes = 8388608;
// A flight of chunks keeps the receiver busy while the answers of the earlier ones travel back
// (one at a time left it idle for a round trip and a store step per chunk, about a tenth of the
// link's rate). With chunks of 256 KiB the volume bound above stops it at 24 chunks (about
// 8 MiB of requests). Twelve were too few: a chunk took about 22 ms from its post to its answer,
// nearly all of it waiting for threads of either program to be scheduled (none of them busy),
// and more chunks in flight hide that wait. The receiver reads at most 16 MiB of unfinished
// requests per connection side by side, a chunk's at 512 KiB while its buffer grows, so 24 leave
// room for the connection's other requests. It stays a few megabytes of memory, and a pause by
// either side stops the stream after at most that many more chunks.
inline constexpr std::size_t kChunksInFlight = 24;
// How many chunks after the one just posted are read ahead on the pool, side by side.
inline constexpr std::size_t kChunksReadAhead = 4;
// The resume point is written to the store for every this many acknowledged chunks (with a
// progress event), for the last chunk and at the stream's end.
inline constexpr std::int64_t kAckWriteEvery = 8;
// How often one chunk is sent again after the receiver saw it before an earlier chunk of the
// same stream was stored.
inline constexpr int kChunkResends = 2;

// PausedPeerBack: paused by the transport while the recipient came back on a new connection (its
// old one died with the chunks in flight), so the stream goes on at once, as after PausedEpoch.
enum class StreamEnd { Finished, Declined, PausedTransport, PausedEpoch, PausedPeerBack };

// The chunk index a "resume_from:" reason names: a decimal number with an optional sign that is
// not negative. None for any other text, for nothing after the colon, a lone sign, a negative
// number and a number past the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse_resume_from(std::string_view reason) noexcept;

// The JSON length of the request plus 256 bytes of framing.
[[nodiscard]] std::uint64_t estimate_chunk_request_size(const records::FileChunkRequest& request);

struct ChunkStreamLinks {
  // Posts one chunk to the node; false when the node takes no more commands.
  std::function<bool(SendFileChunkRequest)> post;
  AnswerWait wait;
};

struct ChunkStreamInputs {
  std::filesystem::path profile_dir;
  const core::Clock* clock = &core::SystemClock::instance();
  UiEventSink ui_events;
  ChunkStreamLinks links;
  boost::asio::thread_pool* blocking_pool = nullptr;  // null: store work runs inline
};

// Streams the message's remaining chunks (nothing to send is Finished).
Task<StreamEnd> stream_attachment_chunks(const ChunkStreamInputs& in, const OutboxJob& job,
                                         core::ByteView storage_key);

// The row and message after a stream: delivered when it finished or the receiver declined;
// otherwise the message is delivered and the row stays pending (due at once after a network
// change or when the recipient came back, on the retry ladder after a transport pause). Raises
// "outbox-changed".
void finish_attachment_stream(const ChunkStreamInputs& in, const OutboxJob& job, StreamEnd end);

}  // namespace halvo::p2p
