// Assembling a received attachment from its chunks (each chunk checked, kept as a file and a row,
// then decrypted again into the content blob), and the ordered store steps of chunks prepared
// beforehand, against the bare work on the same bytes: opening every chunk with the file key and
// streaming the plaintext into a blob file.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/base64.h"
#include "crypto/blob_io.h"
#include "crypto/encrypted_blob.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_chunks.h"
#include "storage/db.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kChunk = 262144;

struct Fixture {
  fs::path dir;
  core::Bytes key = crypto::random_bytes(32);
  core::Bytes file_key = crypto::random_bytes(32);
  core::Bytes content;
  std::string sha;
  std::vector<records::FileChunkRequest> chunks;

  explicit Fixture(std::size_t size) {
    std::random_device rd;
    dir = fs::temp_directory_path() / fmt::format("halvo-chunk-bench-{:08x}", rd());
    fs::create_directories(dir);
    content = crypto::random_bytes(size);
    const auto digest = crypto::sha256(content);
    sha = core::base64_encode(core::ByteView(digest.data(), digest.size()));
    const std::int64_t count = (static_cast<std::int64_t>(size) + kChunk - 1) / kChunk;
    for (std::int64_t i = 0; i < count; ++i) {
      const auto begin = static_cast<std::size_t>(i * kChunk);
      const core::ByteView plain(content.data() + begin,
                                 std::min<std::size_t>(kChunk, size - begin));
      auto parts = crypto::encrypt_field_parts(file_key, plain);
      const auto chunk_digest = crypto::sha256(plain);
      records::FileChunkRequest r;
      r.protocol_version = "halvo-p2pmsg/1.3";
      r.chunk_index = i;
      r.chunk_count = count;
      r.total_size = static_cast<std::int64_t>(size);
      r.nonce_b64 = parts->nonce;
      r.ciphertext_b64 = parts->ciphertext;
      r.chunk_sha256_b64 = core::base64_encode(core::ByteView(chunk_digest.data(), 32));
      chunks.push_back(std::move(r));
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void add_transfer(Storage& storage, const Fixture& f, const std::string& tid) {
  auto name = crypto::encrypt_field(f.key, "file.bin");
  auto file_key = crypto::encrypt_field(f.key, core::base64_encode(f.file_key));
  (void)storage.execute(
      "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
      "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
      "created_at) VALUES (?1, ?1, 'chat', 'sender', 'inbound', 'x', 'received', 'p', 2, 'c', 't')",
      {"m-" + tid});
  (void)storage.execute(
      "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
      "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
      "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, 'inbound', ?4, 'application/octet-stream', 'file', ?5, "
      "?6, ?7, ?8, ?9, 'pending', ?5, 't', 't')",
      {"a-" + tid, "m-" + tid, tid, *name, static_cast<std::int64_t>(f.content.size()), f.sha,
       *file_key, kChunk, static_cast<std::int64_t>(f.chunks.size())});
}

// The transfer of the n-th run, its rows added, and a chunk of the fixture addressed to it.
std::string add_run_transfer(Storage& storage, const Fixture& f, int& n) {
  std::string tid = fmt::format("t{}", n++);
  add_transfer(storage, f, tid);
  return tid;
}
void address_to(records::FileChunkRequest& request, const std::string& tid) {
  request.message_id = "m-" + tid;
  request.transfer_id = tid;
}

// A run's transfer with every chunk addressed to it, opened, checked, sealed and staged, as the
// program's pool does side by side before the ordered line. The chunk folder the last step hands
// over is kept until the timing ends: the program deletes it on its pool after the answer.
struct PreparedTransfer {
  std::string tid;
  std::vector<records::FileChunkRequest> requests;
  std::vector<core::Result<PreparedChunk>> prepared;
  RemovedFolder removed;
};
PreparedTransfer prepare_run_transfer(Storage& storage, const Fixture& f, int& n) {
  PreparedTransfer t{add_run_transfer(storage, f, n), {}, {}, {}};
  for (auto request : f.chunks) {
    address_to(request, t.tid);
    t.prepared.push_back(prepare_inbound_attachment_chunk(storage, f.dir, f.key, request));
    t.requests.push_back(std::move(request));
  }
  return t;
}
void remove_run_transfer(const Fixture& f, PreparedTransfer& t) {
  t.prepared = {};
  t.requests = {};
  t.removed = RemovedFolder();
  std::error_code ec;
  fs::remove_all(f.dir / "attachments" / t.tid, ec);
}

void BM_AssembleFromChunks(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  auto storage = open_db(f.dir);
  int n = 0;
  for (auto _ : state) {
    // The requests are addressed, and afterwards freed with the chunk folder the last step hands
    // over, outside the timing: neither copying nor freeing 350 KB texts is the store's work, and
    // the program deletes that folder on its pool after the answer.
    state.PauseTiming();
    const std::string tid = add_run_transfer(*storage, f, n);
    std::vector<records::FileChunkRequest> requests = f.chunks;
    for (auto& request : requests) {
      address_to(request, tid);
    }
    RemovedFolder removed;
    state.ResumeTiming();
    for (const auto& request : requests) {
      auto view = store_inbound_attachment_chunk(*storage, f.dir, f.key, "sender", request);
      if (!view) {
        state.SkipWithError(view.error().debug().c_str());
        return;
      }
      if (!view->removed.empty()) {
        removed = std::move(view->removed);
      }
    }
    state.PauseTiming();
    removed = RemovedFolder();
    requests = {};
    std::error_code ec;
    fs::remove_all(f.dir / "attachments" / tid, ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Times `store_all(storage, transfer)` for a transfer of range(0) bytes whose chunks were all
// prepared beforehand, outside the timing; it returns the error that ends the benchmark, or none.
template <class StoreAll>
void time_store_line(benchmark::State& state, StoreAll store_all) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  auto storage = open_db(f.dir);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PreparedTransfer t = prepare_run_transfer(*storage, f, n);
    state.ResumeTiming();
    if (const std::optional<std::string> error = store_all(*storage, f, t)) {
      state.SkipWithError(error->c_str());
      return;
    }
    state.PauseTiming();
    remove_run_transfer(f, t);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The receiver's ordered line alone: the chunks opened, checked, sealed and staged beforehand,
// as the program's pool does side by side, then stored one after another in index order (each
// chunk's row, its file's rename, the hand-over to the running assembly), the last finishing and
// publishing the file. Timed by the clock, not the caller's CPU: the running assembly's threads
// work beside the steps.
void BM_StorePreparedChunks(benchmark::State& state) {
  time_store_line(
      state,
      [](Storage& storage, const Fixture& f, PreparedTransfer& t) -> std::optional<std::string> {
        for (std::size_t i = 0; i < t.requests.size(); ++i) {
          auto view = store_prepared_attachment_chunk(storage, f.dir, f.key, "sender",
                                                      t.requests[i], t.prepared[i]);
          if (!view) {
            return view.error().debug();
          }
          if (i + 1 == t.requests.size() && view->view.status != "available") {
            return "not assembled";
          }
          if (!view->removed.empty()) {
            t.removed = std::move(view->removed);
          }
        }
        return std::nullopt;
      });
}

// The same line taking the chunks in runs of range(1), each run's rows in one transaction, as
// the line does with the chunks that wait on it while a store step runs; against
// BM_StorePreparedChunks (the one-by-one steps) in the same run.
void BM_StorePreparedChunkRuns(benchmark::State& state) {
  const auto run_length = static_cast<std::size_t>(state.range(1));
  time_store_line(
      state,
      [run_length](Storage& storage, const Fixture& f,
                   PreparedTransfer& t) -> std::optional<std::string> {
        for (std::size_t at = 0; at < t.requests.size();) {
          std::vector<const records::FileChunkRequest*> requests;
          std::vector<PreparedChunk*> prepared;
          for (std::size_t i = at; i < std::min(t.requests.size(), at + run_length); ++i) {
            requests.push_back(&t.requests[i]);
            prepared.push_back(&*t.prepared[i]);
          }
          StoredChunkRun run =
              store_prepared_chunk_run(storage, f.dir, f.key, "sender", requests, prepared);
          if (run.taken != requests.size() || !run.recorded || !run.view) {
            return "run not stored whole";
          }
          at += run.taken;
          if (at == t.requests.size() && run.view->status != "available") {
            return "not assembled";
          }
          if (!run.removed.empty()) {
            t.removed = std::move(run.removed);
          }
        }
        return std::nullopt;
      });
}

// Baseline: open every chunk and stream the plaintext through the blob writer into a file.
void BM_DecryptAndWriteDirectly(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  const fs::path out = f.dir / "direct.enc";
  for (auto _ : state) {
    auto sink = crypto::FileBlobSink::create(out);
    auto writer = crypto::blob_writer_new(f.key, std::move(*sink));
    crypto::Sha256 hasher;
    for (const auto& request : f.chunks) {
      auto plain =
          crypto::decrypt_field_parts(f.file_key, request.nonce_b64, request.ciphertext_b64);
      hasher.update(*plain);
      (void)crypto::blob_writer_write(*writer, *plain);
    }
    (void)crypto::blob_writer_finish(std::move(*writer));
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_AssembleFromChunks)->Arg(16 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorePreparedChunks)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorePreparedChunkRuns)
    ->Args({64 << 20, 4})
    ->Args({64 << 20, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecryptAndWriteDirectly)->Arg(16 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvo::storage
