#include "storage/attachment_chunks.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "core/base64.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/aead.h"
#include "crypto/blob_format.h"
#include "crypto/blob_io.h"
#include "crypto/encrypted_blob.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_files.h"
#include "storage/attachment_layout.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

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

// The sink of an assembled file: the output gathers in pieces of 4 MiB, each written with one call
// and handed to the disk at once (sync_file_range starts the write-back without waiting), so
// that the fsync after the assembly finds little left to write instead of the whole file.
class AssemblySink final : public crypto::BlobSink {
 public:
  static constexpr std::size_t kPiece = 4u << 20;

  static core::Result<std::unique_ptr<AssemblySink>> create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      return core::fail(core::AppError::internal(
          fmt::format("create {}: {}", path.string(), std::system_category().message(errno))));
    }
    return std::unique_ptr<AssemblySink>(new AssemblySink(fd));
  }
  ~AssemblySink() override { ::close(fd_); }
  AssemblySink(const AssemblySink&) = delete;
  AssemblySink& operator=(const AssemblySink&) = delete;

  core::Result<void> write(core::ByteView bytes) override {
    HALVO_TRY(flush_full());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::span<std::uint8_t> append_room(std::size_t size) override {
    // A failed write of the pieces before is seen at the next write or flush: the room is
    // given in any case, and the error stays until then.
    if (auto flushed = flush_full(); !flushed && !failure_) {
      failure_ = flushed.error();
    }
    const std::size_t at = buffer_.size();
    buffer_.resize(at + size);
    return std::span<std::uint8_t>(buffer_.data() + at, size);
  }
  core::Result<void> flush() override { return write_out(); }

 private:
  explicit AssemblySink(int fd) : fd_(fd) { buffer_.reserve(kPiece + (1u << 20)); }

  core::Result<void> flush_full() { return buffer_.size() >= kPiece ? write_out() : check(); }

  core::Result<void> check() const {
    if (failure_) {
      return core::fail(*failure_);
    }
    return {};
  }

  core::Result<void> write_out() {
    HALVO_TRY(check());
    core::ByteView rest(buffer_.data(), buffer_.size());
    const off_t start = written_;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return core::fail(
            core::AppError::internal("write: " + std::system_category().message(errno)));
      }
      rest = rest.subspan(static_cast<std::size_t>(n));
      written_ += n;
    }
    buffer_.clear();
    if (written_ > start) {
      // Only a hint to start the write-back: the fsync after the assembly is what makes the
      // file durable, so a failure here changes nothing.
      (void)::sync_file_range(fd_, start, written_ - start, SYNC_FILE_RANGE_WRITE);
    }
    return {};
  }

  int fd_;
  off_t written_ = 0;
  core::Bytes buffer_;
  std::optional<core::AppError> failure_;
};

// The sealing, hashing and writing of a running assembly, off the store steps: those of a stream
// run one after another, and sealing and hashing each chunk into the file there took about half
// of every step. A step only hands the chunk's plaintext over, and the lane's threads take the
// pieces in the order they were handed over: one hashes them, one writes them into the file and,
// when each piece is one chunk of the blob format (a stream of 256 KiB chunks), two more seal
// them side by side beforehand, each chunk under its own nonce of the file's prefix. On a single
// thread sealing, hashing and writing came one after the other, 0.7 ms and more a chunk on the
// shared machine, the limit of the whole stream. Other pieces are sealed by the writing thread
// through a blob writer as they come. A piece leaves the queue once it is written and hashed. At
// most kQueued wait: a step that finds the queue full waits for room, so the lane never holds
// more than a few chunks of memory. The lane only builds a copy that the chunk files and rows
// already make good: nothing is acknowledged on its word.
class AssemblyLane {
 public:
  static constexpr std::size_t kQueued = 8;
  static constexpr std::size_t kSealers = 2;

  // Seals the pieces itself, each one chunk of the blob: pieces 0 .. last_index, with the sink
  // it writes the header to at once. std::system_error when a thread cannot be started (none is
  // left running then); none when the cipher or the header fails.
  static std::unique_ptr<AssemblyLane> chunked(core::ByteView key,
                                               std::unique_ptr<AssemblySink> sink,
                                               std::uint64_t last_index) {
    const crypto::blob_format::NoncePrefix prefix = crypto::new_blob_prefix();
    const crypto::blob_format::Header header = crypto::blob_format::make_header(prefix);
    if (!sink->write(header)) {
      return nullptr;
    }
    std::vector<crypto::ChaCha20Poly1305> ciphers;
    for (std::size_t i = 0; i < kSealers; ++i) {
      auto cipher = crypto::ChaCha20Poly1305::create(key);
      if (!cipher) {
        return nullptr;
      }
      ciphers.push_back(std::move(*cipher));
    }
    return std::unique_ptr<AssemblyLane>(
        new AssemblyLane(std::move(sink), std::move(ciphers), prefix, last_index));
  }
  // Seals the pieces in order through the writer, whatever their sizes.
  static std::unique_ptr<AssemblyLane> streamed(crypto::BlobWriter writer) {
    return std::unique_ptr<AssemblyLane>(new AssemblyLane(std::move(writer)));
  }

  AssemblyLane(const AssemblyLane&) = delete;
  AssemblyLane& operator=(const AssemblyLane&) = delete;
  // Stops at once (what still waits is dropped) and closes the file.
  ~AssemblyLane() { stop_and_join(); }

  // Hands a chunk's plaintext over, after waiting while kQueued do; false once the lane failed.
  bool push(core::Bytes plain) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return failed_ || queue_.size() < kQueued; });
    if (failed_) {
      return false;
    }
    queue_.push_back(Piece{std::move(plain), {}, false});
    lock.unlock();
    wake_.notify_all();
    return true;
  }

  // Waits for every piece handed over, then finishes the file: the SHA-256 of everything, or
  // none when a piece or the end could not be written.
  std::optional<crypto::Sha256Digest> finish() {
    std::unique_lock lock(mutex_);
    finishing_ = true;
    wake_.notify_all();
    room_.wait(lock, [&] { return written_all_ && hashed_all_; });
    return failed_ ? std::nullopt : digest_;
  }

 private:
  struct Piece {
    core::Bytes plain;
    core::Bytes sealed;  // chunked: the piece's chunk of the blob, once `ready`
    bool ready = false;
  };

  AssemblyLane(std::unique_ptr<AssemblySink> sink, std::vector<crypto::ChaCha20Poly1305> ciphers,
               const crypto::blob_format::NoncePrefix& prefix, std::uint64_t last_index)
      : sink_(std::move(sink)), prefix_(prefix), last_index_(last_index) {
    start([&] {
      for (auto& cipher : ciphers) {
        threads_.emplace_back([this, c = std::move(cipher)]() mutable { seal(c); });
      }
    });
  }
  explicit AssemblyLane(crypto::BlobWriter writer) : writer_(std::move(writer)) {
    start([] {});
  }

  template <class Sealers>
  void start(Sealers sealers) {
    try {
      threads_.emplace_back([this] { write(); });
      threads_.emplace_back([this] { hash(); });
      sealers();
    } catch (...) {
      stop_and_join();
      throw;
    }
    static constexpr const char* kNames[] = {"halvo-asm-write", "halvo-asm-hash", "halvo-asm-seal"};
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      (void)pthread_setname_np(threads_[i].native_handle(), kNames[std::min<std::size_t>(i, 2)]);
    }
  }

  // Pieces are numbered in the order handed over; queue_ holds those from front_ on. A thread
  // works on its piece outside the lock: a deque keeps its elements in place while others are
  // added behind them, and a piece is popped only once it is written and hashed, which the
  // sealing comes before.
  Piece& piece(std::size_t number) { return queue_[number - front_]; }
  [[nodiscard]] std::size_t handed() const { return front_ + queue_.size(); }

  void seal(crypto::ChaCha20Poly1305& cipher) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || sealing_ < handed() || finishing_; });
      if (stop_ || sealing_ >= handed()) {
        break;  // stopped, or finishing with nothing left to seal
      }
      const std::size_t number = sealing_++;
      Piece& p = piece(number);
      const bool ok = !failed_;
      lock.unlock();
      bool sealed = false;
      if (ok) {
        p.sealed.resize(p.plain.size() + crypto::blob_format::kTagSize);
        sealed = crypto::seal_blob_chunk(cipher, prefix_, number, number == last_index_, p.plain,
                                         p.sealed)
                     .has_value();
      }
      lock.lock();
      failed_ = failed_ || !sealed;
      p.ready = true;
      wake_.notify_all();
      room_.notify_all();
    }
  }

  void write() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] {
        return stop_ || (written_ < handed() && (!sink_ || piece(written_).ready)) ||
               (finishing_ && written_ == handed());
      });
      if (stop_) {
        break;
      }
      if (written_ < handed()) {
        Piece& p = piece(written_);
        const bool ok = !failed_;
        lock.unlock();
        bool done = false;
        if (ok) {
          done = sink_ ? sink_->write(p.sealed).has_value()
                       : crypto::blob_writer_write(*writer_, p.plain).has_value();
        }
        core::Bytes().swap(p.sealed);
        lock.lock();
        failed_ = failed_ || !done;
        ++written_;
        release_done();
        continue;
      }
      // Finishing, with nothing left to write.
      lock.unlock();
      bool ended = false;
      if (!failed_) {
        if (sink_) {
          ended = written_ == last_index_ + 1 && sink_->flush().has_value();
        } else {
          crypto::BlobWriter writer = std::move(*writer_);
          writer_.reset();
          ended = crypto::blob_writer_finish(std::move(writer)).has_value();
        }
      }
      lock.lock();
      failed_ = failed_ || !ended;
      written_all_ = true;
      room_.notify_all();
      break;
    }
    lock.unlock();
    writer_.reset();  // closes the file
    sink_.reset();
  }

  void hash() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || hashed_ < handed() || finishing_; });
      if (stop_) {
        break;
      }
      if (hashed_ < handed()) {
        const core::Bytes& plain = piece(hashed_).plain;
        lock.unlock();
        hasher_.update(plain);
        lock.lock();
        ++hashed_;
        release_done();
        continue;
      }
      lock.unlock();
      const crypto::Sha256Digest digest = hasher_.finish();
      lock.lock();
      digest_ = digest;
      hashed_all_ = true;
      room_.notify_all();
      break;
    }
  }

  // Under the lock: drops the pieces written and hashed, and tells the callers of the room.
  void release_done() {
    while (!queue_.empty() && written_ > front_ && hashed_ > front_) {
      queue_.pop_front();
      ++front_;
    }
    room_.notify_all();
  }

  void stop_and_join() {
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

  // Chunked: the file written by the writing thread alone, the prefix the sealers share.
  std::unique_ptr<AssemblySink> sink_;
  crypto::blob_format::NoncePrefix prefix_{};
  std::uint64_t last_index_ = 0;
  std::optional<crypto::BlobWriter> writer_;  // streamed: the writing thread alone uses it
  crypto::Sha256 hasher_;                     // the hashing thread alone uses it
  std::vector<std::thread> threads_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable
      wake_;  // the lane's threads: a piece, a sealed piece, the finish, the stop
  std::condition_variable room_;  // the callers: room in the queue, a failure, the finish
  std::deque<Piece> queue_;
  std::size_t front_ = 0;    // the number of queue_.front()
  std::size_t sealing_ = 0;  // the next piece a sealer takes
  std::size_t written_ = 0;  // pieces the writing thread is past
  std::size_t hashed_ = 0;   // pieces the hashing thread is past
  bool stop_ = false;
  bool finishing_ = false;
  bool written_all_ = false;
  bool hashed_all_ = false;
  bool failed_ = false;
  std::optional<crypto::Sha256Digest> digest_;
};

// An assembly that runs along with the stream: while a transfer's chunks are stored in order
// from the first, each is handed to its lane to be sealed into the partial file, so that the
// last chunk leaves only the file's end to write instead of a second pass over every chunk file
// after the stream. The partial file lives in the transfer's chunk folder, so it goes with the
// chunk files however the transfer ends (completed, cancelled, or completed after an end of the
// program). A chunk out of order drops it, and the file is assembled from the chunk files as
// before.
struct RunningAssembly {
  std::string attachment_id;
  fs::path partial;  // removed with the assembly unless it was published
  std::unique_ptr<AssemblyLane> lane;
  std::int64_t next_index = 0;
  std::int64_t total = 0;
  std::uint64_t generation = 0;  // of RunningAssemblies when it began

  RunningAssembly() = default;
  RunningAssembly(const RunningAssembly&) = delete;
  RunningAssembly& operator=(const RunningAssembly&) = delete;
  ~RunningAssembly() {
    lane.reset();  // stops its thread and closes the file
    if (!partial.empty()) {
      std::error_code ignored;
      fs::remove(partial, ignored);
    }
  }
};

// The running assemblies by transfer id; each is taken out while a chunk of its transfer is
// stored (under that transfer's lock) and put back after. At most kMax are kept: each holds an
// open file and up to a write piece of memory, and one whose transfer never goes on (a cancel,
// a receiver that went quiet) is dropped for the newest.
class RunningAssemblies {
 public:
  static constexpr std::size_t kMax = 4;

  std::unique_ptr<RunningAssembly> take(const std::string& transfer_id) {
    std::lock_guard guard(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == transfer_id) {
        auto out = std::move(it->second);
        entries_.erase(it);
        return out;
      }
    }
    return nullptr;
  }

  // One that began before the last drop_all (taken out at that moment) is dropped instead.
  void put(const std::string& transfer_id, std::unique_ptr<RunningAssembly> assembly) {
    std::unique_ptr<RunningAssembly> evicted;  // dropped outside the lock
    std::lock_guard guard(mutex_);
    if (assembly->generation != generation_) {
      evicted = std::move(assembly);
      return;
    }
    if (entries_.size() >= kMax) {
      evicted = std::move(entries_.front().second);
      entries_.erase(entries_.begin());
    }
    entries_.emplace_back(transfer_id, std::move(assembly));
  }

  std::uint64_t generation() {
    std::lock_guard guard(mutex_);
    return generation_;
  }

  void drop_all() {
    std::vector<std::pair<std::string, std::unique_ptr<RunningAssembly>>> dropped;
    std::lock_guard guard(mutex_);
    ++generation_;
    dropped.swap(entries_);
  }

 private:
  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<std::pair<std::string, std::unique_ptr<RunningAssembly>>> entries_;  // oldest first
};

// The whole of a chunk file into `out` (resized), one read for the usual size.
core::Result<void> read_whole_file(const fs::path& path, core::Bytes& out) {
  HALVO_TRY_ASSIGN(auto source, crypto::FileBlobSource::open(path));
  HALVO_TRY_ASSIGN(auto size, source->size());
  out.resize(static_cast<std::size_t>(size));
  std::size_t have = 0;
  while (have < out.size()) {
    HALVO_TRY_ASSIGN(auto got,
                     source->read(std::span<std::uint8_t>(out.data() + have, out.size() - have)));
    if (got == 0) {
      break;
    }
    have += got;
  }
  out.resize(have);
  return {};
}

TransferLocks& transfer_locks() {
  static TransferLocks locks;
  return locks;
}

RunningAssemblies& running_assemblies() {
  static RunningAssemblies assemblies;
  return assemblies;
}

// Hands a chunk just stored to its transfer's running assembly, starting one at the first
// chunk. A failure only drops the assembly: the chunk files are all there for the assembly at
// the end. A transfer whose chunks are each one chunk of the blob format gets a lane that seals
// them side by side.
void feed_running_assembly(const fs::path& chunk_dir, core::ByteView storage_key,
                           const std::string& transfer_id, const std::string& attachment_id,
                           std::int64_t chunk_size, std::int64_t chunk_count, std::int64_t index,
                           core::Bytes plain) {
  auto running = running_assemblies().take(transfer_id);
  if (running && (running->attachment_id != attachment_id || running->next_index != index)) {
    running.reset();
  }
  if (!running) {
    if (index != 0) {
      return;
    }
    running = std::make_unique<RunningAssembly>();
    running->attachment_id = attachment_id;
    running->generation = running_assemblies().generation();
    running->partial = unique_partial_path(chunk_dir / "assembly");
    auto sink = AssemblySink::create(running->partial);
    if (!sink) {
      return;
    }
    try {
      if (chunk_size == crypto::blob_format::kChunkSize && chunk_count >= 1) {
        running->lane = AssemblyLane::chunked(storage_key, std::move(*sink),
                                              static_cast<std::uint64_t>(chunk_count - 1));
      } else {
        auto writer = crypto::blob_writer_new(storage_key, std::move(*sink));
        if (!writer) {
          return;
        }
        running->lane = AssemblyLane::streamed(std::move(*writer));
      }
    } catch (const std::system_error&) {
      return;  // no thread for the lane: the file is assembled from the chunk files at the end
    }
    if (!running->lane) {
      return;
    }
  }
  const auto size = static_cast<std::int64_t>(plain.size());
  if (!running->lane->push(std::move(plain))) {
    return;
  }
  running->next_index = index + 1;
  running->total += size;
  running_assemblies().put(transfer_id, std::move(running));
}

std::string sha256_b64(core::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return core::base64_encode(core::ByteView(digest.data(), digest.size()));
}

struct InboundRow {
  std::string id;
  std::string file_key_encrypted;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  std::int64_t total_bytes = 0;
  std::string sha256_b64;
  std::string direction;
  std::string status;
  std::string receiver_decision;
  std::optional<std::string> terminal_reason;
  std::optional<std::string> sender_public_key;
};

// Finishes a running assembly that holds every chunk into its partial file; false when it does
// not hold them all or its content is not the manifest's.
bool finish_running_assembly(RunningAssembly& running, const InboundRow& row) {
  if (running.attachment_id != row.id || running.next_index != row.chunk_count ||
      running.total != row.total_bytes || !running.lane) {
    return false;
  }
  const auto digest = running.lane->finish();
  if (!digest) {
    return false;
  }
  return core::base64_encode(core::ByteView(digest->data(), digest->size())) == row.sha256_b64;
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

core::Result<std::int64_t> has_chunk(Storage& storage, std::string_view attachment_id,
                                     std::int64_t index) {
  return detail::query_count(
      storage,
      "SELECT COUNT(*) FROM attachment_chunks WHERE attachment_id = ?1 AND chunk_index = ?2",
      {attachment_id, index});
}

core::Result<std::vector<std::string>> chunk_paths(Storage& storage,
                                                   std::string_view attachment_id) {
  HALVO_TRY_ASSIGN(auto statement, query_attachment_chunk_paths(storage));
  HALVO_TRY(statement.bind_all({attachment_id}));
  return detail::collect_rows(statement, [](const Statement& row) { return row.column_text(0); });
}

// Whether `blob` holds the manifest's content: its plaintext, read in pieces of 4 MiB, has the
// manifest's size and SHA-256. A missing or unreadable file, or another content, is no.
bool blob_holds_content(const fs::path& blob, core::ByteView storage_key, const InboundRow& row) {
  std::error_code ec;
  if (!fs::is_regular_file(blob, ec)) {
    return false;
  }
  auto source = crypto::FileBlobSource::open(blob);
  if (!source) {
    return false;
  }
  auto size = (*source)->size();
  if (!size) {
    return false;
  }
  constexpr std::uint64_t kPiece = 4u << 20;
  crypto::Sha256 hasher;
  std::uint64_t offset = 0;
  for (;;) {
    auto plain = crypto::decrypt_blob_reader(storage_key, **source, *size, offset, kPiece);
    if (!plain) {
      return false;
    }
    if (plain->empty()) {
      break;
    }
    hasher.update(*plain);
    offset += plain->size();
  }
  const auto digest = hasher.finish();
  return offset == static_cast<std::uint64_t>(row.total_bytes) &&
         core::base64_encode(core::ByteView(digest.data(), digest.size())) == row.sha256_b64;
}

core::Result<RemovedFolder> assemble_and_publish(Storage& storage, const fs::path& profile_dir,
                                                 core::ByteView storage_key, const InboundRow& row,
                                                 std::string_view transfer_id,
                                                 core::ByteView file_key, const std::string& now) {
  HALVO_TRY_ASSIGN(auto paths, chunk_paths(storage, row.id));
  HALVO_TRY_ASSIGN(auto dir, ensure_attachment_dir(profile_dir, transfer_id));
  const fs::path blob = dir / kAttachmentBlobName;
  // A checked file already in place means the program ended after the assembly and before the
  // row said so, with some chunk files perhaps already gone: it is published as it is instead of
  // being assembled again from chunks that may no longer be there.
  std::unique_ptr<RunningAssembly> running = running_assemblies().take(std::string(transfer_id));
  if (!blob_holds_content(blob, storage_key, row)) {
    // The running assembly's file when it holds the content; otherwise (none, or anything
    // amiss with it) the file is assembled from the chunk files.
    fs::path partial;
    core::Result<void> assembled;
    const bool fin = running && finish_running_assembly(*running, row);
    if (fin) {
      partial = running->partial;
    } else {
      running.reset();
      partial = unique_partial_path(blob);
      assembled = assemble_attachment_blob(partial, storage_key, paths, profile_dir, file_key,
                                           row.total_bytes, row.sha256_b64);
    }
    if (assembled) {
      assembled = sync_file_and_dir(partial);
    }
    if (!assembled) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      HALVO_TRY(storage.execute(
          "UPDATE message_attachments SET status = 'failed', updated_at = ?2 WHERE id = ?1",
          {row.id, now}));
      return core::fail(assembled.error());
    }
    std::error_code ec;
    fs::rename(partial, blob, ec);
    if (ec) {
      fs::remove(partial, ec);
      return core::fail(
          core::AppError::internal(fmt::format("rename {}: {}", partial.string(), ec.message())));
    }
    if (running) {
      running->partial.clear();  // published
      // The file came from the chunk folder: the rename is made durable in the folder it
      // went to, as the assembly beside it is by the sync before the rename.
      HALVO_TRY(sync_file_and_dir(blob));
    }
  }
  // The whole file is in place: its chunks are no longer needed, neither their files, which would
  // otherwise keep a second copy of the content on disk, nor their rows. The files go first, so
  // that once the row reads 'available' no chunk file is left in the attachment's folder, and an
  // end of the program in between can never strand files whose rows are already gone. The chunk
  // folder is moved out in one rename and deleted by the caller after its answer (deleting a
  // thousand files takes a second on a busy disk); a chunk file without a row (an end of the
  // program between a chunk's file and its row) goes with it. Rows naming a file elsewhere (none
  // this program writes) have it deleted here.
  RemovedFolder removed = RemovedFolder::move_out(profile_dir, dir / "chunks");
  const std::string chunk_folder = attachment_chunk_rel_path(transfer_id, 0);
  const std::string_view in_chunk_folder =
      std::string_view(chunk_folder).substr(0, chunk_folder.rfind('/') + 1);
  std::erase_if(paths, [&](const std::string& rel) { return rel.starts_with(in_chunk_folder); });
  remove_attachment_files(profile_dir, paths);
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY(storage.execute(
      "UPDATE message_attachments SET status = 'available', bytes_transferred = total_bytes, "
      "local_rel_path = ?2, updated_at = ?3 WHERE id = ?1",
      {row.id, attachment_blob_rel_path(transfer_id), now}));
  HALVO_TRY(storage.execute("DELETE FROM attachment_chunks WHERE attachment_id = ?1", {row.id}));
  HALVO_TRY(tx.commit());
  return removed;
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

// Assembles the file once every chunk has its row; the chunk folder it moved out then (empty
// when the transfer is not complete yet).
core::Result<RemovedFolder> assemble_when_complete(Storage& storage, const fs::path& profile_dir,
                                                   core::ByteView storage_key,
                                                   const InboundRow& row,
                                                   std::string_view transfer_id,
                                                   const std::string& now) {
  // Without the last index the transfer cannot be complete: that probe is one step in the chunk
  // index, where the count walks every stored chunk, and most chunks of a stream are not its last.
  HALVO_TRY_ASSIGN(auto has_last, has_chunk(storage, row.id, row.chunk_count - 1));
  if (has_last == 0) {
    return RemovedFolder{};
  }
  HALVO_TRY_ASSIGN(auto stored_count, query_attachment_chunk_count(storage, row.id));
  if (stored_count != row.chunk_count) {
    return RemovedFolder{};
  }
  HALVO_TRY_ASSIGN(auto key_text, crypto::decrypt_field(storage_key, row.file_key_encrypted));
  HALVO_TRY_ASSIGN(auto file_key, crypto::decode_base64_std(key_text));
  return assemble_and_publish(storage, profile_dir, storage_key, row, transfer_id, file_key, now);
}

}  // namespace

void drop_running_assemblies() noexcept {
  try {
    running_assemblies().drop_all();
  } catch (...) {
    // Only a failed removal of a partial file: the chunk folder still holds it.
  }
}

core::Result<void> assemble_attachment_blob(const fs::path& partial_path,
                                            core::ByteView storage_key,
                                            std::span<const std::string> chunk_rel_paths,
                                            const fs::path& profile_dir, core::ByteView file_key,
                                            std::int64_t expected_total,
                                            std::string_view expected_sha256_b64) {
  HALVO_TRY_ASSIGN(auto sink, AssemblySink::create(partial_path));
  HALVO_TRY_ASSIGN(auto writer, crypto::blob_writer_new(storage_key, std::move(sink)));
  crypto::Sha256 hasher;
  std::int64_t total = 0;
  // One buffer for every chunk file: each is read whole with one call, opened, hashed and
  // sealed into the output in the same pass.
  core::Bytes text;
  for (const auto& rel : chunk_rel_paths) {
    auto path = attachment_file_path(profile_dir, rel);
    if (!path) {
      return core::fail(core::AppError::internal("chunk path outside the attachment folder"));
    }
    HALVO_TRY(read_whole_file(*path, text));
    if (text.size() >= 5 && std::memcmp(text.data(), crypto::blob_format::kMagic.data(), 4) == 0 &&
        text[4] == crypto::blob_format::kVersion) {
      HALVO_TRY_ASSIGN(auto plain, crypto::decrypt_blob_bytes(storage_key, text));
      hasher.update(plain);
      HALVO_TRY(crypto::blob_writer_write(writer, plain));
      total += static_cast<std::int64_t>(plain.size());
      continue;
    }
    // A chunk file in the received text form: nonce and ciphertext in base64 under the file key.
    const std::string_view chars(reinterpret_cast<const char*>(text.data()), text.size());
    if (!core::is_valid_utf8(chars)) {
      return core::fail(core::AppError::internal("chunk file is not UTF-8"));
    }
    const auto colon = chars.find(':');
    if (colon == std::string::npos) {
      return core::fail(core::AppErrorKind::MessageDecryptionFailed);
    }
    HALVO_TRY_ASSIGN(auto plain, crypto::decrypt_field_parts(file_key, chars.substr(0, colon),
                                                             chars.substr(colon + 1)));
    hasher.update(plain);
    HALVO_TRY(crypto::blob_writer_write(writer, plain));
    total += static_cast<std::int64_t>(plain.size());
  }
  HALVO_TRY(crypto::blob_writer_finish(std::move(writer)));
  const auto digest = hasher.finish();
  if (total != expected_total ||
      core::base64_encode(core::ByteView(digest.data(), digest.size())) != expected_sha256_b64) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  return {};
}

core::Result<PreparedChunk> prepare_inbound_attachment_chunk(
    Storage& storage, core::ByteView storage_key, const records::FileChunkRequest& request) {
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
  HALVO_TRY_ASSIGN(
      auto plain, crypto::decrypt_field_parts(file_key, request.nonce_b64, request.ciphertext_b64));
  if (sha256_b64(plain) != request.chunk_sha256_b64) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  if (static_cast<std::int64_t>(plain.size()) != *expected_length) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  // The checked plaintext is kept sealed under the storage key in the blob format, so that the
  // assembly opens it with the cipher alone instead of decoding base64 a second time.
  HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_blob(storage_key, plain));
  return PreparedChunk{row.id,
                       request.chunk_index,
                       static_cast<std::int64_t>(plain.size()),
                       std::move(sealed),
                       std::move(plain),
                       StagedChunkFile{}};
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
  HALVO_TRY_ASSIGN(auto prepared, prepare_inbound_attachment_chunk(storage, storage_key, request));
  if (!is_safe_storage_id(request.transfer_id)) {
    return prepared;  // refused by the store step
  }
  const auto path = attachment_file_path(
      profile_dir, attachment_chunk_rel_path(request.transfer_id, request.chunk_index));
  if (!path) {
    return prepared;
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    return prepared;
  }
  const fs::path partial = unique_partial_path(*path);
  // Removed again however the write ends, unless it is kept for the store step.
  StagedChunkFile staged(partial, *path);
  auto written = [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto sink, crypto::FileBlobSink::create(partial));
    HALVO_TRY(sink->write(prepared.sealed));
    return sink->flush();
  }();
  if (written) {
    prepared.staged = std::move(staged);
    core::Bytes().swap(prepared.sealed);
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
      running_assemblies().take(request.transfer_id).reset();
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
      running_assemblies().take(first.transfer_id).reset();  // as for one chunk alone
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

core::Result<std::optional<OutboundChunkSource>> outbound_attachment_for_send(
    Storage& storage, const fs::path& profile_dir, core::ByteView storage_key,
    std::string_view message_id) {
  struct SendRow {
    std::string transfer_id;
    std::int64_t size = 0;
    std::int64_t chunk_size = 0;
    std::int64_t chunk_count = 0;
    std::string key;
    std::optional<std::string> rel;
    std::int64_t acked = 0;
  };
  HALVO_TRY_ASSIGN(
      auto found,
      detail::query_optional_row(
          storage,
          "SELECT transfer_id, size_bytes, chunk_size, chunk_count, file_key_b64_encrypted, "
          "local_rel_path, chunks_acked FROM message_attachments WHERE message_id = ?1 AND "
          "direction = 'outbound' AND status = 'available' LIMIT 1",
          {message_id}, [](const Statement& statement) -> core::Result<SendRow> {
            SendRow row;
            HALVO_TRY_ASSIGN(row.transfer_id, statement.column_text(0));
            HALVO_TRY_ASSIGN(row.size, statement.column_int(1));
            HALVO_TRY_ASSIGN(row.chunk_size, statement.column_int(2));
            HALVO_TRY_ASSIGN(row.chunk_count, statement.column_int(3));
            HALVO_TRY_ASSIGN(row.key, statement.column_text(4));
            HALVO_TRY_ASSIGN(row.rel, statement.column_optional_text(5));
            HALVO_TRY_ASSIGN(row.acked, statement.column_int(6));
            return row;
          }));
  if (!found) {
    return std::nullopt;
  }
  SendRow& row = *found;
  if (!row.rel) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  auto blob_path = attachment_file_path(profile_dir, *row.rel);
  if (!blob_path) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  if (!is_current_blob_file(*blob_path)) {
    HALVO_TRY(read_attachment_plaintext(profile_dir, storage_key, *row.rel));
  }
  HALVO_TRY_ASSIGN(auto file_key, crypto::decrypt_field(storage_key, row.key));
  return OutboundChunkSource{std::string(message_id),
                             std::move(row.transfer_id),
                             std::move(file_key),
                             std::move(*blob_path),
                             row.size,
                             row.chunk_size,
                             row.chunk_count,
                             row.acked};
}

core::Result<records::FileChunkRequest> read_outbound_chunk(core::ByteView storage_key,
                                                            const OutboundChunkSource& source,
                                                            std::int64_t chunk_index,
                                                            const core::Clock& clock) {
  if (chunk_index < 0 || chunk_index >= source.chunk_count || source.chunk_size < 1) {
    return core::fail(core::AppErrorKind::MessageEncryptionFailed);
  }
  HALVO_TRY_ASSIGN(auto file_key, crypto::decode_base64_std(source.file_key_b64));
  if (file_key.size() != 32) {
    return core::fail(core::AppErrorKind::MessageEncryptionFailed);
  }
  auto blob = crypto::FileBlobSource::open(source.blob_path);
  if (!blob) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  auto size = (*blob)->size();
  if (!size) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  std::uint64_t offset = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(chunk_index),
                             static_cast<std::uint64_t>(source.chunk_size), &offset)) {
    offset = std::numeric_limits<std::uint64_t>::max();
  }
  HALVO_TRY_ASSIGN(auto plain,
                   crypto::decrypt_blob_reader(storage_key, **blob, *size, offset,
                                               static_cast<std::uint64_t>(source.chunk_size)));
  if (plain.empty()) {
    return core::fail(core::AppErrorKind::MessageEncryptionFailed);
  }
  HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_field_parts(file_key, plain));
  records::FileChunkRequest request;
  request.protocol_version = std::string(kChunkProtocolVersion);
  request.message_id = source.message_id;
  request.transfer_id = source.transfer_id;
  request.chunk_index = chunk_index;
  request.chunk_count = source.chunk_count;
  request.total_size = source.size_bytes;
  request.nonce_b64 = std::move(sealed.nonce);
  request.ciphertext_b64 = std::move(sealed.ciphertext);
  request.chunk_sha256_b64 = sha256_b64(plain);
  request.created_at = core::format_rfc3339(clock.wall_now());
  return request;
}

}  // namespace halvo::storage
