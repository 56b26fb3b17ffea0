// The sender's stream of an accepted attachment: the encrypted chunks still unacknowledged go to
// the recipient one at a time through the node, all on the route lease of the first
// acknowledged chunk, paced by volume, with progress events for the UI; the stream stops
// (keeping the resume point in the store) on the first chunk that is not acknowledged. Then
// finish_attachment_stream writes the row's next state.
//
// At most one chunk of a stream is in flight. Store and file work runs on the blocking pool when
// one is given (inline otherwise, as in tests); waits read the links' clock.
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
#include "p2p/delivery/ladder_links.h"
#include "p2p/delivery/outbox_job.h"
#include "p2p/node/commands.h"
#include "p2p/node/context.h"
#include "records/file_chunk.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kChunkAnswerWait{15};
inline constexpr std::uint64_t kChunkWindowBytes = 4194304;
inline constexpr std::chrono::milliseconds kChunkWindowPause{100};

enum class StreamEnd { Finished, Declined, PausedTransport, PausedEpoch };

// The chunk index a "resume_from:" reason names; none for any other text, for nothing after
// the colon, and for text that is not a decimal number.
[[nodiscard]] std::optional<std::int64_t> parse_resume_from(std::string_view reason) noexcept;

// The JSON length of the request plus 256 bytes of framing.
[[nodiscard]] std::uint64_t estimate_chunk_request_size(const records::FileChunkRequest& request);

struct ChunkStreamLinks {
  // Posts one chunk to the node; false when the node takes no more commands.
  std::function<bool(SendFileChunkRequest)> post;
  AnswerWait wait;
  // The pause between two windows; an asio timer when unset.
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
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
// change, on the retry ladder after a transport pause). Raises "outbox-changed".
void finish_attachment_stream(const ChunkStreamInputs& in, const OutboxJob& job, StreamEnd end);

}  // namespace halvo::p2p
