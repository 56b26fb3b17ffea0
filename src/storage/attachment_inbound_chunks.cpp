// The inbound side of an attachment's chunk stream: a received chunk checked against its
// transfer's row, opened, sealed and staged (prepare), then stored in order as a file and a row,
// alone or as a run of chunks that follow one another, each store feeding the running assembly
// and assembling the file once the last chunk is in. The checks and answers of these steps are
// the contract of attachment_chunks.h; the assembly itself is in attachment_assembly.cpp and
// attachment_running_assembly.cpp.
#include "storage/attachment_chunks.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/encrypted_blob.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_chunks_internal.h"
#include "storage/attachment_files.h"
#include "storage/attachment_layout.h"
#include "storage/attachment_running_assembly.h"
#include "storage/chunk_buffer_pool.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

using detail::assemble_when_complete;
using detail::feed_running_assembly;
using detail::has_chunk;
using detail::InboundRow;
using detail::sha256_b64;

// One mutex per transfer id while some thread works on that transfer; entries go away with
// their last user.
class TransferLocks {
 public:
  class Hold {
   public:
    Hold(TransferLocks& owner, std::string id, std::shared_ptr<std::mutex> mutex)
        : owner_(owner), id_(std::move(id)), mutex_(std::move(mutex)), lock_(*mutex_) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      lock_.unlock();
      owner_.release(id_);
    }

   private:
    TransferLocks& owner_;
    std::string id_;
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
  };

  std::unique_ptr<Hold> acquire(std::string_view id) {
    std::shared_ptr<std::mutex> mutex;
    {
      std::lock_guard guard(mutex_);  // guards entries_
      auto& entry = entries_[std::string(id)];
      if (!entry.mutex) {
        entry.mutex = std::make_shared<std::mutex>();
      }
      ++entry.users;
      mutex = entry.mutex;
    }
    return std::make_unique<Hold>(*this, std::string(id), std::move(mutex));
  }

 private:
  void release(const std::string& id) {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && --it->second.users == 0) {
      entries_.erase(it);
    }
  }

  struct Entry {
    std::shared_ptr<std::mutex> mutex;
    int users = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

TransferLocks& transfer_locks() {
  static TransferLocks locks;
  return locks;
}

core::Result<std::optional<InboundRow>> read_inbound_row(Storage& storage,
                                                         std::string_view transfer_id,
                                                         std::string_view message_id) {
  return detail::query_optional_row(
      storage,
      "SELECT a.id, a.file_key_b64_encrypted, a.chunk_size, a.chunk_count, a.total_bytes, "
      "a.sha256_b64, a.direction, a.status, a.receiver_decision, a.terminal_reason, "
      "(SELECT m.sender_public_key FROM messages m WHERE m.message_id = a.message_id) "
      "FROM message_attachments a WHERE a.transfer_id = ?1 AND a.message_id = ?2 LIMIT 1",
      {transfer_id, message_id}, [](const Statement& statement) -> core::Result<InboundRow> {
        InboundRow row;
        HALVO_TRY_ASSIGN(row.id, statement.column_text(0));
        HALVO_TRY_ASSIGN(row.file_key_encrypted, statement.column_text(1));
        HALVO_TRY_ASSIGN(row.chunk_size, statement.column_int(2));
        HALVO_TRY_ASSIGN(row.chunk_count, statement.column_int(3));
        HALVO_TRY_ASSIGN(row.total_bytes, statement.column_int(4));
        HALVO_TRY_ASSIGN(row.sha256_b64, statement.column_text(5));
        HALVO_TRY_ASSIGN(row.direction, statement.column_text(6));
        HALVO_TRY_ASSIGN(row.status, statement.column_text(7));
        HALVO_TRY_ASSIGN(row.receiver_decision, statement.column_text(8));
        HALVO_TRY_ASSIGN(row.terminal_reason, statement.column_optional_text(9));
        HALVO_TRY_ASSIGN(row.sender_public_key, statement.column_optional_text(10));
        return row;
      });
}

core::Result<MessageAttachmentView> current_view(Storage& storage, core::ByteView storage_key,
                                                 std::string_view message_id) {
  HALVO_TRY_ASSIGN(auto view, list_message_attachments(storage, storage_key, message_id));
  if (!view) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  return std::move(*view);
}

// The answer for a chunk that is in (stored now, before, or complete), with the chunk folder
// its assembly moved out.
core::Result<StoredChunk> stored_view(Storage& storage, core::ByteView storage_key,
                                      std::string_view message_id, RemovedFolder removed = {}) {
  HALVO_TRY_ASSIGN(auto view, current_view(storage, storage_key, message_id));
  return StoredChunk{std::move(view), false, std::move(removed)};
}

// The plaintext length chunk `index` must have: chunk_size for all but the last chunk, the rest
// of the content for the last; none when the row's sizes do not describe a chunk layout.
std::optional<std::int64_t> expected_chunk_length(const InboundRow& row, std::int64_t index) {
  if (row.chunk_size < 1 || row.chunk_count < 1 || row.total_bytes < 0) {
    return std::nullopt;
  }
  const std::int64_t full = row.chunk_count - 1;
  if (row.chunk_size != 0 && full > row.total_bytes / row.chunk_size) {
    return std::nullopt;
  }
  const std::int64_t rest = row.total_bytes - full * row.chunk_size;
  if (rest > row.chunk_size || (rest == 0 && row.total_bytes != 0)) {
    return std::nullopt;
  }
  return index < full ? row.chunk_size : rest;
}

// A chunk whose file is in place, for its row.
struct ChunkRow {
  std::int64_t index = 0;
  std::int64_t plain_size = 0;
  std::string rel;
};

enum class ChunkRecord { Recorded, Paused };

// The rows of chunks whose files are in place, with the byte count, in one transaction.
// MessageDeliveryFailed when the transfer is no longer pending: a cancel or a deletion does not
// wait for the chunks being stored at that moment, and their rows would name files that nothing
// removes. Paused, with nothing recorded, when either side paused the transfer: the pause command
// answers once its flag is committed, and no chunk may be counted after that answer.
core::Result<ChunkRecord> record_stored_chunks(Storage& storage, const std::string& attachment_id,
                                               std::span<const ChunkRow> chunks,
                                               const std::string& now) {
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY_ASSIGN(
      auto paused,
      detail::query_optional_row(
          storage,
          "SELECT sender_paused, receiver_paused FROM message_attachments WHERE id = ?1 AND "
          "direction = 'inbound' AND status = 'pending' AND receiver_decision = 'accepted' AND "
          "terminal_reason IS NULL",
          {attachment_id}, [](const Statement& statement) -> core::Result<bool> {
            HALVO_TRY_ASSIGN(const auto sender, statement.column_int(0));
            HALVO_TRY_ASSIGN(const auto receiver, statement.column_int(1));
            return sender != 0 || receiver != 0;
          }));
  if (!paused) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  if (*paused) {
    return ChunkRecord::Paused;  // the transaction rolls back, having written nothing
  }
  // The count grows by the lengths of the chunks inserted rather than being summed over every
  // stored chunk again, which made each chunk cost time in proportion to the chunks before it.
  std::int64_t added = 0;
  for (const ChunkRow& chunk : chunks) {
    HALVO_TRY_ASSIGN(auto inserted,
                     storage.execute("INSERT OR IGNORE INTO attachment_chunks(id, attachment_id, "
                                     "chunk_index, size_bytes, rel_path, created_at) VALUES (?1, "
                                     "?2, ?3, ?4, ?5, ?6)",
                                     {core::new_uuid_v4(), attachment_id, chunk.index,
                                      chunk.plain_size, chunk.rel, now}));
    if (inserted > 0) {
      added += chunk.plain_size;
    }
  }
  if (added > 0) {
    HALVO_TRY(
        storage.execute("UPDATE message_attachments SET bytes_transferred = bytes_transferred + "
                        "?2, updated_at = ?3 WHERE id = ?1",
                        {attachment_id, added, now}));
  }
  HALVO_TRY(tx.commit());
  return ChunkRecord::Recorded;
}

// A received chunk opened with its file key and checked, not yet sealed for the store.
core::Result<PreparedChunk> open_inbound_chunk(Storage& storage, core::ByteView storage_key,
                                               const records::FileChunkRequest& request) {
  HALVO_TRY_ASSIGN(auto found, read_inbound_row(storage, request.transfer_id, request.message_id));
  if (!found) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  const InboundRow& row = *found;
  if (request.chunk_index < 0 || request.chunk_index >= row.chunk_count) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  const auto expected_length = expected_chunk_length(row, request.chunk_index);
  if (!expected_length) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  HALVO_TRY_ASSIGN(auto key_text, crypto::decrypt_field(storage_key, row.file_key_encrypted));
  HALVO_TRY_ASSIGN(auto file_key, crypto::decode_base64_std(key_text));
  if (file_key.size() != 32) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  // The base64 text is decoded into the plaintext's own buffer and opened there in place, in a
  // buffer an earlier chunk's assembly gave back when there is one.
  core::Bytes plain = detail::take_chunk_buffer();
  HALVO_TRY(
      crypto::decrypt_field_parts_into(file_key, request.nonce_b64, request.ciphertext_b64, plain));
  // A refused plaintext goes back wiped, where it was only let go before.
  if (sha256_b64(plain) != request.chunk_sha256_b64) {
    detail::give_chunk_buffer(std::move(plain));
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  if (static_cast<std::int64_t>(plain.size()) != *expected_length) {
    detail::give_chunk_buffer(std::move(plain));
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  return PreparedChunk{row.id,        request.chunk_index, static_cast<std::int64_t>(plain.size()),
                       core::Bytes{}, std::move(plain),    StagedChunkFile{}};
}

// The sealed chunk file of the chunks this thread stages, kept from one chunk to the next: a
// new buffer for each chunk was allocated, zero-filled and faulted in page by page on the path
// every chunk waits on. It holds only ciphertext; a buffer grown past what a chunk of a usual
// size needs is let go after use.
constexpr std::size_t kKeptSealedBytes = std::size_t{2} << 20;

core::Bytes& thread_sealed_scratch() {
  thread_local core::Bytes scratch;
  return scratch;
}

}  // namespace

core::Result<PreparedChunk> prepare_inbound_attachment_chunk(
    Storage& storage, core::ByteView storage_key, const records::FileChunkRequest& request) {
  HALVO_TRY_ASSIGN(auto prepared, open_inbound_chunk(storage, storage_key, request));
  // The checked plaintext is kept sealed under the storage key in the blob format, so that the
  // assembly opens it with the cipher alone instead of decoding base64 a second time.
  HALVO_TRY_ASSIGN(prepared.sealed, crypto::encrypt_blob(storage_key, prepared.plain));
  return prepared;
}

StagedChunkFile::StagedChunkFile(fs::path partial, fs::path target)
    : file_(std::make_shared<File>(std::move(partial), std::move(target))) {}

StagedChunkFile::File::~File() {
  if (!partial.empty()) {
    std::error_code ignored;
    fs::remove(partial, ignored);
  }
}

core::Result<void> StagedChunkFile::publish() const {
  if (!*this) {
    return core::fail(core::AppError::internal("no staged chunk file"));
  }
  std::error_code ec;
  fs::rename(file_->partial, file_->target, ec);
  if (ec) {
    return core::fail(core::AppError::internal(
        fmt::format("rename {}: {}", file_->partial.string(), ec.message())));
  }
  file_->partial.clear();
  return {};
}

core::Result<PreparedChunk> prepare_inbound_attachment_chunk(
    Storage& storage, const fs::path& profile_dir, core::ByteView storage_key,
    const records::FileChunkRequest& request) {
  HALVO_TRY_ASSIGN(auto prepared, open_inbound_chunk(storage, storage_key, request));
  const auto unstaged = [&]() -> core::Result<PreparedChunk> {
    HALVO_TRY_ASSIGN(prepared.sealed, crypto::encrypt_blob(storage_key, prepared.plain));
    return std::move(prepared);
  };
  if (!is_safe_storage_id(request.transfer_id)) {
    return unstaged();  // refused by the store step
  }
  const auto path = attachment_file_path(
      profile_dir, attachment_chunk_rel_path(request.transfer_id, request.chunk_index));
  if (!path) {
    return unstaged();
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    return unstaged();
  }
  core::Bytes& sealed = thread_sealed_scratch();
  HALVO_TRY(crypto::encrypt_blob_into(storage_key, prepared.plain, sealed));
  const fs::path partial = unique_partial_path(*path);
  // Removed again however the write ends, unless it is kept for the store step.
  StagedChunkFile staged(partial, *path);
  auto written = [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto sink, crypto::FileBlobSink::create(partial));
    HALVO_TRY(sink->write(sealed));
    return sink->flush();
  }();
  if (written) {
    prepared.staged = std::move(staged);
    if (sealed.capacity() > kKeptSealedBytes) {
      core::Bytes().swap(sealed);
    }
  } else {
    // The store step writes the sealed bytes itself; this thread starts a new buffer.
    prepared.sealed = std::move(sealed);
    sealed = core::Bytes();
  }
  return prepared;
}

core::Result<StoredChunk> store_prepared_attachment_chunk(
    Storage& storage, const fs::path& profile_dir, core::ByteView storage_key,
    std::string_view sender_public_key, const records::FileChunkRequest& request,
    core::Result<PreparedChunk>& prepared, const core::Clock& clock) {
  auto hold = transfer_locks().acquire(request.transfer_id);

  HALVO_TRY_ASSIGN(auto found, read_inbound_row(storage, request.transfer_id, request.message_id));
  if (!found) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  const InboundRow& row = *found;
  if (!row.sender_public_key || *row.sender_public_key != sender_public_key) {
    return core::fail(core::AppErrorKind::MessagePermissionDenied);
  }
  if (row.direction != "inbound") {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  if (row.status == "available") {
    return stored_view(storage, storage_key, request.message_id);  // complete: nothing to do
  }
  if (row.status != "pending" || row.receiver_decision != "accepted" || row.terminal_reason) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  if (request.chunk_index < 0 || request.chunk_index >= row.chunk_count ||
      request.chunk_count != row.chunk_count || request.total_size != row.total_bytes) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  if (!expected_chunk_length(row, request.chunk_index)) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  HALVO_TRY_ASSIGN(auto repeated, has_chunk(storage, row.id, request.chunk_index));
  if (repeated > 0) {
    // Every chunk may be in while the file is not, when the program ended between the last
    // chunk's row and the assembly: the sender sends its unanswered chunks again, and the first
    // of them assembles the file instead of leaving the transfer pending for good.
    HALVO_TRY_ASSIGN(auto removed, assemble_when_complete(storage, profile_dir, storage_key, row,
                                                          request.transfer_id,
                                                          core::format_rfc3339(clock.wall_now())));
    return stored_view(storage, storage_key, request.message_id, std::move(removed));
  }
  if (!prepared) {
    return core::fail(prepared.error());
  }
  // A chunk prepared for another row or index (the caller mixed them up) is not stored under
  // this one.
  if (prepared->attachment_id != row.id || prepared->chunk_index != request.chunk_index) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  if (!is_safe_storage_id(request.transfer_id)) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }

  const std::string rel = attachment_chunk_rel_path(request.transfer_id, request.chunk_index);
  const auto path = attachment_file_path(profile_dir, rel);
  if (!path) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    return core::fail(core::AppError::internal(
        fmt::format("create folder {}: {}", path->parent_path().string(), ec.message())));
  }
  if (prepared->staged) {
    // Staged for this very file: the prepared chunk was checked against this row and index.
    if (prepared->staged.target() != *path) {
      return core::fail(core::AppErrorKind::MessageDeliveryFailed);
    }
    HALVO_TRY(prepared->staged.publish());
  } else {
    HALVO_TRY(replace_file_atomically(*path, prepared->sealed));
  }

  const std::string now = core::format_rfc3339(clock.wall_now());
  const ChunkRow stored_row{request.chunk_index, prepared->plain_size, rel};
  const auto recorded =
      record_stored_chunks(storage, row.id, std::span<const ChunkRow>(&stored_row, 1), now);
  if (!recorded || *recorded == ChunkRecord::Paused) {
    // A chunk file without its row is of use to no one, and neither a cancel nor the assembly
    // would know to remove it; nor is a running assembly of a transfer that ended. A paused
    // transfer's assembly stays: the chunk comes again after the resume, in its order.
    if (!recorded) {
      detail::take_running_assembly(request.transfer_id).reset();
    }
    std::error_code ignored;
    fs::remove(*path, ignored);
    fs::remove(path->parent_path(), ignored);  // only when empty
    if (!recorded) {
      return core::fail(recorded.error());
    }
    HALVO_TRY_ASSIGN(auto view, current_view(storage, storage_key, request.message_id));
    return StoredChunk{std::move(view), true, {}};
  }
  feed_running_assembly(path->parent_path(), storage_key, request.transfer_id, row.id,
                        row.chunk_size, row.chunk_count, request.chunk_index,
                        std::move(prepared->plain));
  HALVO_TRY_ASSIGN(auto removed, assemble_when_complete(storage, profile_dir, storage_key, row,
                                                        request.transfer_id, now));
  return stored_view(storage, storage_key, request.message_id, std::move(removed));
}

StoredChunkRun store_prepared_chunk_run(Storage& storage, const fs::path& profile_dir,
                                        core::ByteView storage_key,
                                        std::string_view sender_public_key,
                                        std::span<const records::FileChunkRequest* const> requests,
                                        std::span<PreparedChunk* const> prepared,
                                        const core::Clock& clock) {
  StoredChunkRun out{0, {}, core::fail(core::AppErrorKind::MessageNotFound), false, {}};
  if (requests.empty() || prepared.size() != requests.size() ||
      !is_safe_storage_id(requests.front()->transfer_id)) {
    return out;
  }
  const records::FileChunkRequest& first = *requests.front();
  auto hold = transfer_locks().acquire(first.transfer_id);

  // The checks of store_prepared_attachment_chunk, each chunk meeting them as it would alone:
  // the row once for the run, its layout and the prepared chunk for each.
  auto found = read_inbound_row(storage, first.transfer_id, first.message_id);
  if (!found || !*found) {
    return out;
  }
  const InboundRow& row = **found;
  if (!row.sender_public_key || *row.sender_public_key != sender_public_key ||
      row.direction != "inbound" || row.status != "pending" ||
      row.receiver_decision != "accepted" || row.terminal_reason) {
    return out;
  }
  std::size_t taken = 0;
  for (; taken < requests.size(); ++taken) {
    const records::FileChunkRequest& request = *requests[taken];
    const PreparedChunk* chunk = prepared[taken];
    const bool follows = taken == 0 || request.chunk_index == requests[taken - 1]->chunk_index + 1;
    if (!follows || request.transfer_id != first.transfer_id ||
        request.message_id != first.message_id || request.chunk_index < 0 ||
        request.chunk_index >= row.chunk_count || request.chunk_count != row.chunk_count ||
        request.total_size != row.total_bytes || !expected_chunk_length(row, request.chunk_index) ||
        chunk == nullptr || chunk->attachment_id != row.id ||
        chunk->chunk_index != request.chunk_index || !chunk->staged) {
      break;
    }
  }
  if (taken == 0) {
    return out;
  }
  // A chunk already stored is a repeat, which the one-by-one step answers: the run ends before
  // the first of them.
  for (std::size_t i = 0; i < taken; ++i) {
    auto repeated = has_chunk(storage, row.id, requests[i]->chunk_index);
    if (!repeated || *repeated > 0) {
      taken = i;
      break;
    }
  }
  std::vector<ChunkRow> rows;
  std::vector<fs::path> paths;
  rows.reserve(taken);
  paths.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) {
    const std::int64_t index = requests[i]->chunk_index;
    std::string rel = attachment_chunk_rel_path(first.transfer_id, index);
    auto path = attachment_file_path(profile_dir, rel);
    if (!path || prepared[i]->staged.target() != *path) {
      taken = i;
      break;
    }
    rows.push_back(ChunkRow{index, prepared[i]->plain_size, std::move(rel)});
    paths.push_back(std::move(*path));
  }
  if (taken == 0) {
    return out;
  }
  out.taken = taken;
  const auto remove_files = [&](std::size_t count) {
    if (!out.paused) {
      detail::take_running_assembly(first.transfer_id).reset();  // as for one chunk alone
    }
    std::error_code ignored;
    for (std::size_t i = 0; i < count; ++i) {
      fs::remove(paths[i], ignored);
    }
    fs::remove(paths.front().parent_path(), ignored);  // only when empty
  };
  // The staged files were written in the chunk folder, which is there.
  for (std::size_t i = 0; i < taken; ++i) {
    if (auto published = prepared[i]->staged.publish(); !published) {
      remove_files(i);
      out.recorded = core::fail(published.error());
      return out;
    }
  }
  const std::string now = core::format_rfc3339(clock.wall_now());
  const auto recorded = record_stored_chunks(storage, row.id, rows, now);
  if (!recorded) {
    remove_files(taken);
    out.recorded = core::fail(recorded.error());
    return out;
  }
  if (*recorded == ChunkRecord::Paused) {
    out.paused = true;
    remove_files(taken);
    out.view = current_view(storage, storage_key, first.message_id);
    return out;
  }
  for (std::size_t i = 0; i < taken; ++i) {
    feed_running_assembly(paths[i].parent_path(), storage_key, first.transfer_id, row.id,
                          row.chunk_size, row.chunk_count, rows[i].index,
                          std::move(prepared[i]->plain));
  }
  auto assembled =
      assemble_when_complete(storage, profile_dir, storage_key, row, first.transfer_id, now);
  if (!assembled) {
    out.view = core::fail(assembled.error());
    return out;
  }
  out.removed = std::move(*assembled);
  out.view = current_view(storage, storage_key, first.message_id);
  return out;
}

core::Result<StoredChunk> store_inbound_attachment_chunk(Storage& storage,
                                                         const fs::path& profile_dir,
                                                         core::ByteView storage_key,
                                                         std::string_view sender_public_key,
                                                         const records::FileChunkRequest& request,
                                                         const core::Clock& clock) {
  auto prepared = prepare_inbound_attachment_chunk(storage, storage_key, request);
  return store_prepared_attachment_chunk(storage, profile_dir, storage_key, sender_public_key,
                                         request, prepared, clock);
}

}  // namespace halvo::storage
