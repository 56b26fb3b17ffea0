// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
// Set before the own header, whose includes bring in the frames the report names.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/handlers/file_chunk.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "codec/cbor_reader.h"
#include "core/log.h"
#include "core/spawn_logged.h"
#include "p2p/base/keyed_session.h"
#include "p2p/dispatch/file_chunk_commands.h"
#include "p2p/handlers/file_chunk_order.h"
#include "p2p/handlers/peer_binding.h"
#include "p2p/link/ui_events.h"
#include "records/direct_message.h"
#include "storage/attachment_chunks.h"
#include "storage/attachment_transfer.h"
#include "storage/db.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

using records::FileChunkResponse;

// The sender of the message, or none when the message is not stored (yet).
std::optional<std::string> message_sender(storage::Storage& db, std::string_view message_id) {
  auto statement =
      db.prepare_cached("SELECT sender_public_key FROM messages WHERE message_id = ?1 LIMIT 1");
  if (!statement || !statement->bind_all({message_id})) {
    return std::nullopt;
  }
  auto found = statement->step();
  if (!found || !*found) {
    statement->reset();
    return std::nullopt;
  }
  auto key = statement->column_text(0);
  statement->reset();
  return key ? std::optional<std::string>(std::move(*key)) : std::nullopt;
}

// "attachment-transfer-changed" in its long form and "inbox-changed" after a stored chunk; a
// failed emit changes nothing.
void raise_stored_chunk_events(const UiEventSink& ui, const storage::MessageView& view) {
  if (!ui) {
    return;
  }
  try {
    if (view.attachment) {
      const auto& a = *view.attachment;
      ui(kAttachmentTransferChangedEvent,
         attachment_transfer_changed_payload(AttachmentTransferChanged{
             view.chat_id, view.message_id, a.id, a.status, a.bytes_transferred, a.total_bytes}));
    }
    ui(kInboxChangedEvent, inbox_changed_payload(view.chat_id, view.message_id));
  } catch (const std::exception& e) {
    log_debug(kLog, "emit ui event failed", {{"err", std::string(e.what())}});
  }
}

FileChunkEvaluation answer_only(FileChunkResponse response) {
  return FileChunkEvaluation{std::move(response), std::nullopt, std::nullopt, {}};
}

// evaluate_file_chunk_request with the chunk already opened (none: opened by the store step).
FileChunkEvaluation evaluate_chunk(const std::filesystem::path& profile_dir,
                                   const storage::UnlockedSession* session, std::string_view peer,
                                   const records::FileChunkRequest& request,
                                   const core::Clock& clock, storage::StorePool* stores,
                                   core::Result<storage::PreparedChunk>* prepared);

// The evaluations of a run of chunks that follow one another in one transfer, all from `peer`,
// each opened beforehand: those of the run's first chunk and of the chunks the store took along
// with it (a prefix of `requests`, never empty). The rest are left to be evaluated one by one.
std::vector<FileChunkEvaluation> evaluate_chunk_run(
    const std::filesystem::path& profile_dir, const storage::UnlockedSession& session,
    std::string_view peer, std::span<const records::FileChunkRequest* const> requests,
    std::span<storage::PreparedChunk* const> prepared, const core::Clock& clock,
    storage::StorePool* stores);

// One inbound chunk on its way from the swarm to the store and back.
struct InboundChunk {
  std::filesystem::path profile_dir;
  std::shared_ptr<const ProfileRuntimeView> profile;  // null: no profile runtime
  libp2p::PeerId peer_id;
  std::string peer;  // peer_id's text, written on the pool where the chunk is opened
  core::Bytes raw;   // the request as it came
  const core::Clock* clock;
  storage::StorePool* stores;
  boost::asio::any_io_executor pool;
  boost::asio::any_io_executor node;  // the node's strand, where the swarm lives
  std::shared_ptr<libp2p::Swarm> swarm;
  UiEventSink ui;
  libp2p::ResponseChannel channel;
};

// What runs side by side for many chunks: the decoding and the chunk's cryptography.
struct DecodedChunk {
  std::optional<records::FileChunkRequest> request;  // none: not a chunk request
  // None when the chunk was not opened here (a locked profile, another protocol, no database):
  // the ordered step then answers before it needs the chunk, or opens it itself.
  std::optional<core::Result<storage::PreparedChunk>> prepared;
  // The session the chunk is sealed and stored under, read under the key gate, whose hold lasts
  // until the store step is done: the prepared chunk is already sealed under that key.
  KeyedSession keyed;
};

}  // namespace

// A chunk whose turn may come only after the chunks before it are stored, listed on the line
// meanwhile (FileChunkArrivals::list_waiting).
struct WaitingFileChunk {
  std::shared_ptr<InboundChunk> chunk;
  DecodedChunk decoded;
  // Set by the chunk ahead that stored this one in its run: its answer, to be given at its turn.
  std::optional<FileChunkEvaluation> answered;
};

namespace {

DecodedChunk decode_and_prepare(const InboundChunk& chunk) {
  DecodedChunk out;
  codec::CborReader reader(chunk.raw);
  auto decoded = records::FileChunkRequest::deserialize_cbor(reader);
  if (!decoded) {
    return out;
  }
  out.request = std::move(*decoded);
  if (out.request->protocol_version != records::kFileChunkProtocolVersion) {
    return out;
  }
  out.keyed = hold_session(chunk.profile.get());
  if (!out.keyed.session) {
    return out;
  }
  auto db = storage::borrow_db(chunk.stores, chunk.profile_dir);
  if (!db) {
    return out;
  }
  out.prepared = storage::prepare_inbound_attachment_chunk(
      *db, chunk.profile_dir, out.keyed.session->storage_key.view(), *out.request);
  if (*out.prepared) {
    // Opened and checked: the store step needs the plaintext, not the request's base64 text.
    std::string().swap(out.request->ciphertext_b64);
  }
  return out;
}

// The answer to a chunk from the node's strand, where the swarm lives; a chunk without one (not
// a chunk request) is let go there too, which closes its channel, so the sender sees a failure.
// The stored chunk's events are raised here, where the answer is made (the sink takes events
// from any thread), and the answer is encoded here too: the node's strand, which reads and
// opens the connection's frames, only sends it. Building the two events' payloads there took
// about 20 us of the strand for each stored run.
void answer_on_node(std::shared_ptr<InboundChunk> chunk,
                    std::optional<FileChunkEvaluation> evaluation) {
  const boost::asio::any_io_executor node = chunk->node;
  if (!evaluation) {
    boost::asio::post(node, [chunk = std::move(chunk)]() mutable { chunk.reset(); });
    return;
  }
  if (evaluation->stored) {
    raise_stored_chunk_events(chunk->ui, *evaluation->stored);
  }
  core::Bytes out;
  evaluation->response.serialize_cbor(out);
  boost::asio::post(node, [chunk = std::move(chunk), out = std::move(out),
                           removed = std::move(evaluation->removed)]() mutable {
    if (!chunk->swarm->request_response().send_response(chunk->channel, std::move(out))) {
      log_debug(kLog, "file chunk response channel already closed", {});
    }
    remove_on(chunk->pool, std::move(removed));
  });
}

// The most chunks one store step takes along with its own: 4 MiB of 256 KiB chunks, which the
// pool has opened and holds in memory anyway.
constexpr std::size_t kMaxChunkRun = 16;

// Whether `next`, listed right behind the chunks of a run ending in `last`, continues it: the
// same transfer, the index after, from the same peer, opened and staged under the same key.
bool continues_run(const WaitingFileChunk& last, const WaitingFileChunk& next) {
  const DecodedChunk& a = last.decoded;
  const DecodedChunk& b = next.decoded;
  if (next.answered || !b.request || !b.prepared || !*b.prepared || !(*b.prepared)->staged ||
      !b.keyed.session || next.chunk->peer != last.chunk->peer) {
    return false;
  }
  return b.request->transfer_id == a.request->transfer_id &&
         b.request->message_id == a.request->message_id &&
         b.request->chunk_index == a.request->chunk_index + 1 &&
         b.keyed.session->storage_key.view().size() == a.keyed.session->storage_key.view().size() &&
         std::equal(b.keyed.session->storage_key.view().begin(),
                    b.keyed.session->storage_key.view().end(),
                    a.keyed.session->storage_key.view().begin());
}

// Stores the chunk whose turn it is (`self`, turn `number`) and, unless it goes `alone`, the
// chunks listed right behind it that continue its run, then the chunks of its transfer parked
// waiting for their predecessors that continue it further, when its own store step would run:
// their rows share its transaction, and each of them is left its answer for its own turn or
// its resumption. Returns the chunk's own evaluation.
FileChunkEvaluation store_with_run(FileChunkArrivals& arrivals, std::uint64_t number,
                                   const std::shared_ptr<WaitingFileChunk>& self, bool alone) {
  InboundChunk& chunk = *self->chunk;
  DecodedChunk& decoded = self->decoded;
  const records::FileChunkRequest& request = *decoded.request;
  std::vector<std::shared_ptr<WaitingFileChunk>> run{self};
  const bool opened =
      decoded.keyed.session && decoded.prepared && *decoded.prepared && (*decoded.prepared)->staged;
  if (opened && !alone) {
    while (run.size() < kMaxChunkRun) {
      auto next = arrivals.waiting_chunk(number + run.size());
      if (!next || !continues_run(*run.back(), *next)) {
        break;
      }
      run.push_back(std::move(next));
    }
  }
  if (opened) {
    while (run.size() < kMaxChunkRun) {
      auto next =
          arrivals.parked_chunk(request.transfer_id, run.back()->decoded.request->chunk_index + 1);
      if (!next || !continues_run(*run.back(), *next)) {
        break;
      }
      run.push_back(std::move(next));
    }
  }
  if (run.size() == 1) {
    const storage::UnlockedSession* held =
        decoded.keyed.session ? &*decoded.keyed.session : nullptr;
    core::Result<storage::PreparedChunk>* prepared =
        decoded.prepared ? &*decoded.prepared : nullptr;
    return evaluate_chunk(chunk.profile_dir, held, chunk.peer, request, *chunk.clock, chunk.stores,
                          prepared);
  }
  std::vector<const records::FileChunkRequest*> requests;
  std::vector<storage::PreparedChunk*> prepared;
  for (const auto& member : run) {
    requests.push_back(&*member->decoded.request);
    prepared.push_back(&**member->decoded.prepared);
  }
  std::vector<FileChunkEvaluation> evaluations =
      evaluate_chunk_run(chunk.profile_dir, *decoded.keyed.session, chunk.peer, requests, prepared,
                         *chunk.clock, chunk.stores);
  // The run's view (its progress events) goes with this chunk's answer, given right after the
  // step: a member parked for its predecessor answers only when it resumes, which may come after
  // later steps have raised theirs, and the progress would then seem to go backwards.
  if (evaluations.size() > 1 && evaluations.back().stored && !evaluations.front().stored) {
    evaluations.front().stored = std::move(evaluations.back().stored);
    evaluations.back().stored.reset();
  }
  for (std::size_t i = 1; i < evaluations.size(); ++i) {
    if (evaluations[i].response.status == records::kChunkReceived) {
      arrivals.stored(request.transfer_id, run[i]->decoded.request->chunk_index);
    }
    run[i]->answered = std::move(evaluations[i]);
    run[i]->decoded.keyed = KeyedSession{};  // stored: a key change may go ahead
  }
  return std::move(evaluations.front());
}

// Runs on the store-order strand once the chunk is decoded and opened: waits for the chunk's
// turn (taken in arrival order when the request came) and stores it, then hands the answer to
// the node. The line of turns moves on the store's strand alone: each chunk's store step follows
// the one before it without a round trip through the node's strand, which is busy with the
// connection's own traffic while a stream comes in. The chunk is listed on the line (`listing`)
// from when it was opened, so that the chunk ahead of it may store it in its run; its turn then
// only gives its answer.
Task<void> store_file_chunk(std::shared_ptr<WaitingFileChunk> self,
                            std::shared_ptr<FileChunkArrivals> arrivals,
                            FileChunkArrivals::Reservation reservation,
                            FileChunkArrivals::Listing listing) {
  FileChunkArrivals::Turn turn = std::move(reservation).adopt();
  if (!self->decoded.request) {
    log_debug(kLog, "inbound file chunk failure", {{"error", "invalid file chunk request"}});
    answer_on_node(std::move(self->chunk), std::nullopt);
    co_return;
  }
  const std::uint64_t number = turn.number();
  auto waiting = turn.wait();
  co_await std::move(waiting);
  // Its turn has come: no step ahead of it can take it any more.
  { [[maybe_unused]] auto unlisted = std::move(listing); }
  if (self->answered) {
    // Stored by the chunk ahead, in its run.
    turn.end();
    answer_on_node(std::move(self->chunk), std::move(self->answered));
    co_return;
  }
  const records::FileChunkRequest& request = *self->decoded.request;
  bool waited = false;
  if (arrivals->should_wait(request.transfer_id, request.chunk_index)) {
    // Ahead of its transfer: the turn goes to the chunks behind, among them the ones this chunk
    // needs stored first.
    turn.end();
    waited = true;
    arrivals->park(request.transfer_id, request.chunk_index, self);
    auto predecessors = arrivals->wait_for_predecessors(request.transfer_id, request.chunk_index);
    co_await std::move(predecessors);
    arrivals->unpark(request.transfer_id, request.chunk_index, self.get());
    if (self->answered) {
      // Stored meanwhile by the step that stored its predecessor, in its run.
      answer_on_node(std::move(self->chunk), std::move(self->answered));
      co_return;
    }
  }
  // A chunk that gave its turn away takes no run of the chunks listed behind it (they are not
  // its own followers in the line any more), only of those parked waiting for it.
  FileChunkEvaluation evaluation = store_with_run(*arrivals, number, self, waited);
  self->decoded.keyed = KeyedSession{};  // stored: a key change may go ahead
  const records::FileChunkResponse& answer = evaluation.response;
  if (answer.status == records::kChunkReceived) {
    arrivals->stored(request.transfer_id, request.chunk_index);
  } else if (evaluation.rewind_to) {
    arrivals->rewound(request.transfer_id, *evaluation.rewind_to);
  }
  turn.end();
  answer_on_node(std::move(self->chunk), std::move(evaluation));
}

// Runs on the blocking pool, straight from the node's strand: decodes and opens the chunk beside
// the chunks that came with it, then queues it on the store-order strand. The chunk used to go
// to that strand first to take its turn and come back to it after the pool, one more hop between
// threads for every chunk; the turn is now reserved where the request arrives.
void open_file_chunk(std::shared_ptr<InboundChunk> chunk,
                     std::shared_ptr<FileChunkArrivals> arrivals,
                     FileChunkArrivals::Reservation reservation,
                     const boost::asio::any_io_executor& order) {
  DecodedChunk decoded;
  try {
    chunk->peer = chunk->peer_id.to_string();
    decoded = decode_and_prepare(*chunk);
  } catch (const std::exception& e) {
    // Its turn ends with the reservation; the sender sees a failure.
    log_warn(kLog, "inbound file chunk not opened", {{"err", std::string(e.what())}});
    answer_on_node(std::move(chunk), std::nullopt);
    return;
  }
  // The request as it came is read only here; it goes on the pool, not on the ordered line. Its
  // buffer is kept for the next large request, which is then read into pages already mapped.
  if (chunk->swarm && chunk->swarm->request_buffers())
    chunk->swarm->request_buffers()->give_back(std::move(chunk->raw));
  else
    core::Bytes().swap(chunk->raw);
  const bool listed = decoded.request.has_value();
  auto self = std::make_shared<WaitingFileChunk>(
      WaitingFileChunk{std::move(chunk), std::move(decoded), std::nullopt});
  FileChunkArrivals::Listing listing =
      listed ? arrivals->list_waiting(reservation.number(), self) : FileChunkArrivals::Listing{};
  core::spawn_logged(order,
                     store_file_chunk(std::move(self), std::move(arrivals), std::move(reservation),
                                      std::move(listing)),
                     kLog, "file chunk answer");
}

}  // namespace

FileChunkEvaluation evaluate_file_chunk_request(const std::filesystem::path& profile_dir,
                                                const storage::UnlockedSession* session,
                                                std::string_view peer,
                                                const records::FileChunkRequest& request,
                                                const core::Clock& clock,
                                                storage::StorePool* stores) {
  return evaluate_chunk(profile_dir, session, peer, request, clock, stores, nullptr);
}

FileChunkEvaluation evaluate_file_chunk_request(const std::filesystem::path& profile_dir,
                                                const ProfileRuntimeView* profile,
                                                std::string_view peer,
                                                const records::FileChunkRequest& request,
                                                const core::Clock& clock,
                                                storage::StorePool* stores) {
  KeyedSession keyed;
  if (request.protocol_version == records::kFileChunkProtocolVersion) {
    keyed = hold_session(profile);
  }
  const storage::UnlockedSession* held = keyed.session ? &*keyed.session : nullptr;
  return evaluate_chunk(profile_dir, held, peer, request, clock, stores, nullptr);
}

namespace {

// The answer to a chunk of a paused transfer: it comes again once the transfer resumes.
FileChunkEvaluation paused_answer(const records::FileChunkRequest& request) {
  return answer_only(records::FileChunkResponse::retry_later(request, records::kChunkReasonPaused));
}

// The checks before a chunk's store step, in their order, with the database borrowed: the
// answer when one of them decides; none when the chunk goes to the store, which its message's
// sender (`sender`) fills.
std::optional<FileChunkEvaluation> answer_before_store(storage::Storage& db, std::string_view peer,
                                                       const records::FileChunkRequest& request,
                                                       std::string& sender) {
  using namespace records;
  auto state = storage::attachment_control_state(db, request.message_id, request.transfer_id);
  if (!state) {
    return answer_only(FileChunkResponse::retry_later(request, kChunkReasonStorageUnavailable));
  }
  auto found_sender = message_sender(db, request.message_id);
  if (!*state || !found_sender) {
    return answer_only(FileChunkResponse::retry_later(request, kChunkReasonManifestNotReady));
  }
  // Only the message's sender may fill its attachment: a chunk from any other peer is refused
  // before it can learn the transfer's state. The store checks the key it is given once more.
  if (!peer_speaks_for_key(db, *found_sender, peer, UnknownKey::Refuse)) {
    return answer_only(FileChunkResponse::rejected_owned(
        request, core::AppError(core::AppErrorKind::MessagePermissionDenied).message()));
  }
  if ((*state)->receiver_decision == "declined") {
    return answer_only(FileChunkResponse::rejected(request, kChunkReasonDeclined));
  }
  if ((*state)->receiver_decision != "accepted") {
    return answer_only(FileChunkResponse::retry_later(request, kChunkReasonAwaitingAccept));
  }
  if ((*state)->sender_paused || (*state)->receiver_paused) {
    return paused_answer(request);
  }
  auto missing = storage::next_missing_chunk_index(db, request.message_id, request.transfer_id);
  if (missing && *missing && **missing < request.chunk_index) {
    FileChunkEvaluation out =
        answer_only(FileChunkResponse::retry_later_owned(request, resume_from_reason(**missing)));
    out.rewind_to = **missing;
    return out;
  }
  sender = std::move(*found_sender);
  return std::nullopt;
}

// The answer to a chunk the store did not take.
FileChunkEvaluation store_failure(const records::FileChunkRequest& request,
                                  const core::AppError& error) {
  using namespace records;
  if (error.kind() == core::AppErrorKind::MessageNotFound) {
    return answer_only(FileChunkResponse::retry_later(request, kChunkReasonManifestNotReady));
  }
  // The peer learns the kind of failure, never its detail: a store error names local paths.
  log_warn(kLog, "inbound file chunk not stored",
           {{"transfer_id", request.transfer_id}, {"err", error}});
  return answer_only(FileChunkResponse::rejected_owned(request, records::refusal_reason(error)));
}

// The answer to a stored chunk, with the message's view after it when `with_view`, and the chunk
// folder it had moved out when it completed the file.
FileChunkEvaluation stored_answer(storage::Storage& db, const storage::UnlockedSession& session,
                                  const records::FileChunkRequest& request, bool with_view,
                                  storage::RemovedFolder removed = {}) {
  FileChunkEvaluation out{records::FileChunkResponse::received(request), std::nullopt, std::nullopt,
                          std::move(removed)};
  if (with_view) {
    if (auto view = storage::get_message_view(db, session.storage_key.view(), request.message_id)) {
      out.stored = std::move(*view);
    }
  }
  return out;
}

// The checks that need no database: the answer when one of them decides.
std::optional<FileChunkEvaluation> answer_without_store(const storage::UnlockedSession* session,
                                                        const records::FileChunkRequest& request) {
  using namespace records;
  if (request.protocol_version != kFileChunkProtocolVersion) {
    return answer_only(FileChunkResponse::rejected(request, kChunkReasonUnsupportedVersion));
  }
  if (session == nullptr) {
    return answer_only(FileChunkResponse::retry_later(request, kChunkReasonProfileLocked));
  }
  return std::nullopt;
}

FileChunkEvaluation evaluate_chunk(const std::filesystem::path& profile_dir,
                                   const storage::UnlockedSession* session, std::string_view peer,
                                   const records::FileChunkRequest& request,
                                   const core::Clock& clock, storage::StorePool* stores,
                                   core::Result<storage::PreparedChunk>* prepared) {
  if (auto answer = answer_without_store(session, request)) {
    return std::move(*answer);
  }
  auto db = storage::borrow_db(stores, profile_dir);
  if (!db) {
    return answer_only(
        records::FileChunkResponse::retry_later(request, records::kChunkReasonStorageUnavailable));
  }
  std::string sender;
  if (auto answer = answer_before_store(*db, peer, request, sender)) {
    return std::move(*answer);
  }
  auto stored =
      prepared != nullptr
          ? storage::store_prepared_attachment_chunk(*db, profile_dir, session->storage_key.view(),
                                                     sender, request, *prepared, clock)
          : storage::store_inbound_attachment_chunk(*db, profile_dir, session->storage_key.view(),
                                                    sender, request, clock);
  if (!stored) {
    return store_failure(request, stored.error());
  }
  if (stored->paused) {
    return paused_answer(request);  // paused after the check above
  }
  return stored_answer(*db, *session, request, true, std::move(stored->removed));
}

std::vector<FileChunkEvaluation> evaluate_chunk_run(
    const std::filesystem::path& profile_dir, const storage::UnlockedSession& session,
    std::string_view peer, std::span<const records::FileChunkRequest* const> requests,
    std::span<storage::PreparedChunk* const> prepared, const core::Clock& clock,
    storage::StorePool* stores) {
  const records::FileChunkRequest& first = *requests.front();
  std::vector<FileChunkEvaluation> out;
  if (auto answer = answer_without_store(&session, first)) {
    out.push_back(std::move(*answer));
    return out;
  }
  auto db = storage::borrow_db(stores, profile_dir);
  if (!db) {
    out.push_back(answer_only(
        records::FileChunkResponse::retry_later(first, records::kChunkReasonStorageUnavailable)));
    return out;
  }
  // The first chunk's checks stand for the run: the chunks behind it are of the same transfer
  // and peer, and each follows the one before, so none of them meets a gap once those before it
  // are in.
  std::string sender;
  if (auto answer = answer_before_store(*db, peer, first, sender)) {
    out.push_back(std::move(*answer));
    return out;
  }
  storage::StoredChunkRun run = storage::store_prepared_chunk_run(
      *db, profile_dir, session.storage_key.view(), sender, requests, prepared, clock);
  if (run.taken == 0) {
    // Not the plain case: the first chunk is stored alone, as it would have been.
    core::Result<storage::PreparedChunk> alone(std::move(*prepared.front()));
    auto stored = storage::store_prepared_attachment_chunk(
        *db, profile_dir, session.storage_key.view(), sender, first, alone, clock);
    out.push_back(!stored ? store_failure(first, stored.error())
                  : stored->paused
                      ? paused_answer(first)
                      : stored_answer(*db, session, first, true, std::move(stored->removed)));
    return out;
  }
  for (std::size_t i = 0; i < run.taken; ++i) {
    const records::FileChunkRequest& request = *requests[i];
    const bool last = i + 1 == run.taken;
    if (run.paused) {
      out.push_back(paused_answer(request));  // paused after the first chunk's checks
    } else if (!run.recorded) {
      out.push_back(store_failure(request, run.recorded.error()));
    } else if (last && !run.view) {
      out.push_back(store_failure(request, run.view.error()));
    } else {
      // One view for the run, with the last chunk's answer: its events tell the progress of all.
      out.push_back(last ? stored_answer(*db, session, request, true, std::move(run.removed))
                         : stored_answer(*db, session, request, false));
    }
  }
  return out;
}

}  // namespace

void remove_on(const boost::asio::any_io_executor& pool, storage::RemovedFolder removed) {
  if (removed.empty()) {
    return;
  }
  boost::asio::post(pool, [removed = std::move(removed)]() mutable { removed.remove_now(); });
}

void emit_attachment_transfer_changed(const NodeContext& ctx, const storage::MessageView& view) {
  if (!view.attachment) {
    return;
  }
  const auto& a = *view.attachment;
  emit_ui_event(
      ctx, kAttachmentTransferChangedEvent,
      attachment_transfer_changed_payload(AttachmentTransferChanged{
          view.chat_id, view.message_id, a.id, a.status, a.bytes_transferred, a.total_bytes}));
}

void take_file_chunk_request(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  auto* inbound = std::get_if<libp2p::RequestResponseEvent::Request>(&event.message);
  if (inbound == nullptr) {
    return;
  }
  if (!ctx.state.file_chunks.store_order) {
    ctx.state.file_chunks.store_order.emplace(
        ctx.chunk_store != nullptr
            ? boost::asio::any_io_executor(ctx.chunk_store->get_executor())
            : boost::asio::any_io_executor(ctx.blocking_pool.get_executor()));
  }
  const boost::asio::any_io_executor node = ctx.swarm->executor();
  const boost::asio::any_io_executor order(*ctx.state.file_chunks.store_order);
  if (!ctx.state.file_chunks.arrivals) {
    ctx.state.file_chunks.arrivals = std::make_shared<FileChunkArrivals>(order);
  }
  auto chunk = std::make_shared<InboundChunk>(InboundChunk{ctx.profile_dir,
                                                           ctx.profile,
                                                           std::move(event.peer),
                                                           {},
                                                           std::move(inbound->request),
                                                           &ctx.clock,
                                                           ctx.stores,
                                                           ctx.blocking_pool.get_executor(),
                                                           node,
                                                           ctx.swarm,
                                                           ctx.ui_events,
                                                           std::move(inbound->channel)});
  // The chunk is opened on the pool and stored by a task of its own on the store's strand, so
  // that the node takes its next event (the next chunk, a message) meanwhile. Its turn is
  // taken here, in the order the requests came.
  std::shared_ptr<FileChunkArrivals> arrivals = ctx.state.file_chunks.arrivals;
  FileChunkArrivals::Reservation reservation = arrivals->reserve();
  boost::asio::post(ctx.blocking_pool, [chunk = std::move(chunk), arrivals = std::move(arrivals),
                                        reservation = std::move(reservation), order]() mutable {
    open_file_chunk(std::move(chunk), std::move(arrivals), std::move(reservation), order);
  });
}

FileChunkIntake::FileChunkIntake(NodeContext& ctx)
    : swarm_(ctx.swarm),
      behaviour_(ctx.swarm->request_response().behaviour_of(kFileTransferMember)) {
  if (behaviour_) {
    swarm_->request_response().set_inbound_request_handler(
        *behaviour_, [&ctx](libp2p::RequestResponseEvent event) {
          take_file_chunk_request(ctx, std::move(event));
        });
  }
}

FileChunkIntake::~FileChunkIntake() {
  if (behaviour_) {
    swarm_->request_response().set_inbound_request_handler(*behaviour_, {});
  }
}

Task<void> handle_file_chunk_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  using E = libp2p::RequestResponseEvent;
  if (std::holds_alternative<E::Request>(event.message)) {
    take_file_chunk_request(ctx, std::move(event));
    co_return;
  }
  if (auto* failed = std::get_if<E::InboundFailed>(&event.message)) {
    log_debug(kLog, "inbound file chunk failure", {{"error", failed->failure.display()}});
  }
  // Answers to this node's chunks were taken by the chunk commands; one whose entry is gone
  // (a response after the failure of the same request) is dropped here without a word.
  co_return;
}

}  // namespace halvo::p2p
