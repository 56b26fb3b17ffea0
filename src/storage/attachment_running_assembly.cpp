// The assembly that runs along with an inbound stream: the lane whose threads seal, hash and
// write a transfer's chunks into its partial file while the transfer runs, the table of running
// assemblies by transfer id, and the steps that feed, take and finish them
// (attachment_running_assembly.h). Kept apart from the inbound chunk steps because it owns
// threads and a process-wide table that those steps only hand chunks to.
#include "storage/attachment_running_assembly.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "crypto/aead.h"
#include "crypto/blob_format.h"
#include "crypto/blob_io.h"
#include "crypto/encrypted_blob.h"
#include "crypto/sha256.h"
#include "storage/attachment_assembly_sink.h"
#include "storage/attachment_chunks.h"
#include "storage/attachment_files.h"
#include "storage/chunk_buffer_pool.h"

namespace halvo::storage {

namespace detail {

namespace fs = std::filesystem;

namespace {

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
      if (!spare_sealed_.empty()) {
        p.sealed = std::move(spare_sealed_.back());
        spare_sealed_.pop_back();
      }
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
        lock.lock();
        if (p.sealed.capacity() > 0 && spare_sealed_.size() < kQueued) {
          spare_sealed_.push_back(std::move(p.sealed));
        }
        core::Bytes().swap(p.sealed);
        failed_ = failed_ || !done;
        ++written_;
        release_done(lock);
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
        release_done(lock);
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

  // Under the lock: drops the pieces written and hashed and tells the callers of the room. Their
  // plaintext buffers go back to the chunk buffer pool, which wipes them, with the lock let go
  // meanwhile. The queue never holds more than kQueued pieces.
  void release_done(std::unique_lock<std::mutex>& lock) {
    std::array<core::Bytes, kQueued> freed;
    std::size_t count = 0;
    while (!queue_.empty() && written_ > front_ && hashed_ > front_ && count < freed.size()) {
      freed[count++] = std::move(queue_.front().plain);
      queue_.pop_front();
      ++front_;
    }
    room_.notify_all();
    if (count > 0) {
      lock.unlock();
      for (std::size_t i = 0; i < count; ++i) {
        give_chunk_buffer(std::move(freed[i]));
      }
      lock.lock();
    }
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
  // Chunked: the buffers of sealed pieces already written, for the sealers to seal the next ones
  // into. A new buffer for every piece was allocated, zero-filled and faulted in page by page;
  // these hold only ciphertext, and at most kQueued are kept.
  std::vector<core::Bytes> spare_sealed_;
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

}  // namespace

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

namespace {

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

RunningAssemblies& running_assemblies() {
  static RunningAssemblies assemblies;
  return assemblies;
}

}  // namespace

void RunningAssemblyDeleter::operator()(RunningAssembly* running) const noexcept {
  delete running;
}

RunningAssemblyPtr take_running_assembly(const std::string& transfer_id) {
  return RunningAssemblyPtr(running_assemblies().take(transfer_id).release());
}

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

std::optional<fs::path> finish_running_assembly(RunningAssembly& running, const InboundRow& row) {
  if (running.attachment_id != row.id || running.next_index != row.chunk_count ||
      running.total != row.total_bytes || !running.lane) {
    return std::nullopt;
  }
  const auto digest = running.lane->finish();
  if (!digest) {
    return std::nullopt;
  }
  if (core::base64_encode(core::ByteView(digest->data(), digest->size())) != row.sha256_b64) {
    return std::nullopt;
  }
  return running.partial;
}

void keep_running_assembly_file(RunningAssembly& running) noexcept {
  running.partial.clear();
}

}  // namespace detail

void drop_running_assemblies() noexcept {
  try {
    detail::running_assemblies().drop_all();
  } catch (...) {
    // Only a failed removal of a partial file: the chunk folder still holds it.
  }
}

}  // namespace halvo::storage
