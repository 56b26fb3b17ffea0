// Both ends of an attachment's chunk stream: the receiver keeps each checked chunk as a file and
// a row and assembles the content blob when the last one arrives; the sender builds the request
// of one chunk from its stored blob.
//
// A received chunk is accepted only for an inbound transfer that is still pending (accepted,
// not ended), only from the sender of the attachment's message, only at an index inside the
// manifest and only with the plaintext length that index must have. Work on one transfer is
// serialised within the process, so two copies of the last chunk cannot assemble at once, and
// every file is written under a unique temporary name and renamed into place.
//
// Blocking work (files, cryptography): run on the blocking pool. Errors as the functions say;
// database failures Internal with SQLite's text, file failures Internal with the system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "records/file_chunk.h"
#include "storage/attachments.h"
#include "storage/db.h"
#include "storage/removed_folder.h"

namespace halvo::storage {

inline constexpr std::string_view kChunkProtocolVersion = "halvo-p2pmsg/1.3";

// What the store step made of a chunk that met its checks: the message's view after it, and
// whether the chunk was left out because its transfer was paused. A pause does not wait for the
// chunks being stored at that moment, and the caller checked it before this step: the step
// checks it once more in the transaction that would record the chunk, and a paused transfer's
// chunk is not kept (its file removed), to come again once the transfer resumes.
// The chunk that completes the file also hands over the transfer's chunk folder, moved out of the
// attachment's folder and deleted once `removed` goes: a caller on an ordered line lets it go
// elsewhere (removed_folder.h).
struct StoredChunk {
  MessageAttachmentView view;
  bool paused = false;
  RemovedFolder removed;
};

// Stores one received chunk and returns the attachment view of its message afterwards (or that
// the transfer was paused meanwhile, as above).
//   MessageNotFound: no attachment row for (transfer_id, message_id), or no view.
//   MessagePermissionDenied: sender_public_key is not the sender of the attachment's message.
//   MessageDeliveryFailed: not an inbound pending transfer (also one that ended while the chunk
//     was being stored: its file goes again); index, chunk count, total size or the chunk's
//     plaintext length do not match the row; an unsafe transfer id.
//   MessageDecryptionFailed: a file key that is not 32 bytes, a chunk that does not open, a
//     chunk hash that differs, and (row set to "failed") an assembled content whose size or hash
//     differs from the manifest.
// A repeated index, and any chunk of an attachment that is already available, changes nothing.
// Once the row reads 'available' no chunk file of the attachment is left; a checked file left in
// place by an end of the program before the row said so is published by the next chunk.
// While a transfer's chunks are stored in order from the first within one run of the program,
// each is also sealed into the file being assembled, so the last chunk only finishes it; any
// other order (a resume after a restart) assembles from the chunk files at the end.
[[nodiscard]] core::Result<StoredChunk> store_inbound_attachment_chunk(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view sender_public_key, const records::FileChunkRequest& request,
    const core::Clock& clock = core::SystemClock::instance());

// Drops the assemblies running along with inbound streams, with the copies of the storage key
// they hold (at a lock of the profile); those transfers assemble from their chunk files.
void drop_running_assemblies() noexcept;

// A chunk file written under a unique temporary name beside the name it is to have: renamed into
// place by publish(), removed when the last copy of the handle goes unpublished. Copies share the
// one file.
class StagedChunkFile {
 public:
  StagedChunkFile() = default;
  StagedChunkFile(std::filesystem::path partial, std::filesystem::path target);

  [[nodiscard]] explicit operator bool() const noexcept { return file_ && !file_->partial.empty(); }
  [[nodiscard]] std::filesystem::path target() const {
    return file_ ? file_->target : std::filesystem::path{};
  }
  // Renames the file into place (once); Internal with the system's text when that fails.
  [[nodiscard]] core::Result<void> publish() const;

 private:
  struct File {
    File(std::filesystem::path p, std::filesystem::path t)
        : partial(std::move(p)), target(std::move(t)) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
    std::filesystem::path partial;  // emptied once published
    std::filesystem::path target;
  };
  std::shared_ptr<File> file_;
};

// A received chunk opened with its file key, checked (hash, length for its index) and sealed for
// the store: the part of storing a chunk that needs no order and no lock, so several chunks can
// be prepared at once. Read-only on the database.
struct PreparedChunk {
  std::string attachment_id;
  std::int64_t chunk_index = 0;
  std::int64_t plain_size = 0;
  core::Bytes sealed;  // the chunk file's bytes; empty once they are staged
  core::Bytes plain;   // the checked plaintext, for the assembly that runs along with the stream
  StagedChunkFile staged;  // the chunk file already written, when it is
};

// MessageNotFound without an attachment row; MessageDeliveryFailed for an index outside the
// manifest or a plaintext of the wrong length; MessageDecryptionFailed as for
// store_inbound_attachment_chunk.
[[nodiscard]] core::Result<PreparedChunk> prepare_inbound_attachment_chunk(
    Storage& storage, core::ByteView storage_key, const records::FileChunkRequest& request);
// The same, with the chunk file also written (staged) in the transfer's chunk folder, so that
// the store step only renames it into place: writing 256 KiB was a good part of the ordered step,
// which runs one chunk after another. When the file cannot be written here the sealed bytes stay
// and the store step writes them itself.
[[nodiscard]] core::Result<PreparedChunk> prepare_inbound_attachment_chunk(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    const records::FileChunkRequest& request);

// The ordered half of store_inbound_attachment_chunk: every check of the row comes first, in the
// same order, and a failed preparation is answered where the chunk would have been opened, so
// that the answer is the one store_inbound_attachment_chunk gives. A chunk it stores gives its
// plaintext over to the running assembly (moved, not copied: `plain` is empty afterwards).
[[nodiscard]] core::Result<StoredChunk> store_prepared_attachment_chunk(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view sender_public_key, const records::FileChunkRequest& request,
    core::Result<PreparedChunk>& prepared,
    const core::Clock& clock = core::SystemClock::instance());

// A run of chunks that follow one another in one transfer, each prepared (and its file staged)
// beforehand, stored as store_prepared_attachment_chunk would store them one by one, with their
// rows in one transaction. Only the plain case goes into a run: a prefix of `requests` whose
// chunks are new, consecutive from the first, prepared and staged for this row and index, of an
// inbound pending accepted transfer of `sender_public_key`. The chunks after that prefix (a
// repeat, a failed preparation, anything the row refuses) are left untouched, for the caller to
// store one by one, where each gets the answer it always had. `prepared` holds one entry per
// request, in the same order (null for a chunk whose preparation failed).
struct StoredChunkRun {
  std::size_t taken = 0;  // the prefix stored (0: nothing was changed)
  // The prefix's rows: all committed, or (the error) none, their files removed again.
  core::Result<void> recorded;
  // The view after the last chunk taken, or the failure of the step that followed the rows (the
  // assembly once the last chunk is in), which only that chunk's answer carries.
  core::Result<MessageAttachmentView> view;
  // None of the prefix was kept, its files removed again, because the transfer was paused after
  // the caller's checks (as for StoredChunk): `recorded` holds no error, `view` is the view as
  // it stands.
  bool paused = false;
  RemovedFolder removed;  // as for StoredChunk, when the run completed the file
};
[[nodiscard]] StoredChunkRun store_prepared_chunk_run(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view sender_public_key, std::span<const records::FileChunkRequest* const> requests,
    std::span<PreparedChunk* const> prepared,
    const core::Clock& clock = core::SystemClock::instance());

// Decrypts the chunk files (stored relative paths, in chunk order) into a new blob under the
// storage key at `partial_path`. A chunk file is either the checked chunk sealed under the storage
// key in the blob format (what store_inbound_attachment_chunk writes) or the received text form
// "nonce:ciphertext" in base64 under the file key; MessageDecryptionFailed when a chunk does not
// open or the total or SHA-256 of the whole differs from the expected; MessageEncryptionFailed
// for writer failures. The caller removes or renames the partial file.
[[nodiscard]] core::Result<void> assemble_attachment_blob(
    const std::filesystem::path& partial_path, core::ByteView storage_key,
    std::span<const std::string> chunk_rel_paths, const std::filesystem::path& profile_dir,
    core::ByteView file_key, std::int64_t expected_total, std::string_view expected_sha256_b64);

struct OutboundChunkSource {
  std::string message_id;
  std::string transfer_id;
  std::string file_key_b64;  // decrypted
  std::filesystem::path blob_path;
  std::int64_t size_bytes = 0;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  std::int64_t chunks_acked = 0;
};

// What the sender needs to stream the message's outbound 'available' attachment; none when it
// has none. A legacy content file is rewritten as a blob first. MessageNotFound for a NULL or
// out-of-layout stored path.
[[nodiscard]] core::Result<std::optional<OutboundChunkSource>> outbound_attachment_for_send(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view message_id);

// The request for one chunk index, sealed under the file key with a fresh nonce.
// MessageEncryptionFailed for an index outside 0..chunk_count-1, a chunk size below 1, a file key
// that is not 32 bytes or an empty range; MessageNotFound when the blob cannot be opened.
[[nodiscard]] core::Result<records::FileChunkRequest> read_outbound_chunk(
    core::ByteView storage_key, const OutboundChunkSource& source, std::int64_t chunk_index,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
