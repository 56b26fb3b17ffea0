// "/halvo/file-transfer/1.0.0", the receiving side: the decision on each inbound attachment
// chunk (now, later or never) from the attachment's state in the store, the storing of the
// chunk, and the UI events after a stored chunk.
//
// A chunk is taken only from a peer that speaks for the sender of the attachment's message
// (the sender's contact peer or an active device of its account), as the connection
// authenticated it; any other peer's chunk is "rejected". Conditions that may pass with time
// (locked profile, busy store, manifest not yet here, no decision yet, paused, a gap before the
// chunk) answer "retry_later"; those that will not (wrong protocol, declined, a chunk the store
// refuses) answer "rejected".
//
// Runs on the node strand. Each request is answered by a task of its own so the node goes on
// with its next event meanwhile: the chunk is decoded, opened and checked on the blocking pool
// beside the chunks that came with it, and only its store step runs one chunk after another, in
// arrival order, on the node's chunk store line; a chunk read before its predecessor of the same
// transfer waits a moment for it (FileChunkArrivals). A store step takes along the opened chunks
// of the same transfer that wait right behind it, and then those that wait for it, in index
// order, their rows in its transaction (storage::store_prepared_chunk_run), so the line keeps up
// when chunks come faster than one step per chunk, also when they finish arriving out of order
// (a flight's requests share the connection); each of them is answered at its own turn. A chunk is
// answered "received" only once it is stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "records/file_chunk.h"
#include "storage/identity.h"
#include "storage/message_reads.h"
#include "storage/removed_folder.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

struct FileChunkEvaluation {
  records::FileChunkResponse response;
  std::optional<storage::MessageView> stored;  // the message after a stored chunk
  // The first index the transfer lacks, when the answer asks the sender to go back to it.
  std::optional<std::int64_t> rewind_to;
  // The chunk folder of the file this chunk completed, deleted when this goes: the node's own
  // intake hands it to the blocking pool once the chunk is answered.
  storage::RemovedFolder removed;
};

// The answer to one chunk delivered by `peer` (its peer id text); `session` is none while the
// profile is locked. Blocks on the database (a connection of `stores` when given) and the chunk
// files; never fails.
[[nodiscard]] FileChunkEvaluation evaluate_file_chunk_request(
    const std::filesystem::path& profile_dir, const storage::UnlockedSession* session,
    std::string_view peer, const records::FileChunkRequest& request, const core::Clock& clock,
    storage::StorePool* stores = nullptr);
// The same with the session read from `profile` (null: locked) under the key gate, held until
// the chunk is stored: the chunk is then never sealed under a key a password change replaces.
[[nodiscard]] FileChunkEvaluation evaluate_file_chunk_request(
    const std::filesystem::path& profile_dir, const ProfileRuntimeView* profile,
    std::string_view peer, const records::FileChunkRequest& request, const core::Clock& clock,
    storage::StorePool* stores = nullptr);

// Deletes a completed file's chunk folder (FileChunkEvaluation::removed) on `pool`, the blocking
// pool: neither the node's strand nor the store line waits for a thousand files to go.
void remove_on(const boost::asio::any_io_executor& pool, storage::RemovedFolder removed);

// Raises "attachment-transfer-changed" in its long form for a view with an attachment.
void emit_attachment_transfer_changed(const NodeContext& ctx, const storage::MessageView& view);

// Takes one inbound chunk request (other events are ignored): reserves its turn in arrival order
// and hands it to the blocking pool, without waiting. On the node strand; called by
// handle_file_chunk_event, or straight from request-response where the request is read
// (FileChunkIntake).
void take_file_chunk_request(NodeContext& ctx, libp2p::RequestResponseEvent event);

// While it lives, the protocol's inbound requests go from where request-response reads them
// straight to take_file_chunk_request, on the node strand, instead of through the swarm's event
// queue and the node loop: a chunk read whole is on the pool at once, not several turns of the
// strand (which also carries the connection's reads) later. Their order is the order they were
// read in, as through the queue. The node loop holds one while it runs; without the protocol it
// does nothing.
class FileChunkIntake {
 public:
  explicit FileChunkIntake(NodeContext& ctx);
  ~FileChunkIntake();
  FileChunkIntake(const FileChunkIntake&) = delete;
  FileChunkIntake& operator=(const FileChunkIntake&) = delete;

 private:
  std::shared_ptr<libp2p::Swarm> swarm_;
  std::optional<std::size_t> behaviour_;
};

// Requests, answers to this node's chunks and failures of the protocol.
Task<void> handle_file_chunk_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

}  // namespace halvo::p2p
