#include "storage/attachment_chunks.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/encrypted_blob.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_files.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::ProfileDb;

constexpr const char* kSender = "sender-key";

core::Bytes pattern(std::size_t size, int seed = 1) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) & 0xff);
  }
  return out;
}

core::Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return core::Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string b64_sha(core::ByteView bytes) {
  const auto d = crypto::sha256(bytes);
  return core::base64_encode(core::ByteView(d.data(), d.size()));
}

std::size_t count_files(const fs::path& dir, std::string_view suffix) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.path().string().ends_with(suffix)) {
      ++n;
    }
  }
  return n;
}

struct Transfer {
  std::string message_id;
  std::string transfer_id;
  core::Bytes content;
  std::int64_t chunk_size;
  core::Bytes file_key;
  std::string sha;  // the manifest's hash (a lying sender may give another)
  [[nodiscard]] std::int64_t chunk_count() const {
    return std::max<std::int64_t>(
        1, (static_cast<std::int64_t>(content.size()) + chunk_size - 1) / chunk_size);
  }
  [[nodiscard]] records::FileChunkRequest chunk(std::int64_t index) const {
    const auto begin = static_cast<std::size_t>(index * chunk_size);
    const auto end = std::min(content.size(), begin + static_cast<std::size_t>(chunk_size));
    const core::ByteView plain(content.data() + std::min(begin, content.size()),
                               end > begin ? end - begin : 0);
    auto parts = crypto::encrypt_field_parts(file_key, plain);
    records::FileChunkRequest request;
    request.protocol_version = "halvo-p2pmsg/1.3";
    request.message_id = message_id;
    request.transfer_id = transfer_id;
    request.chunk_index = index;
    request.chunk_count = chunk_count();
    request.total_size = static_cast<std::int64_t>(content.size());
    request.nonce_b64 = parts->nonce;
    request.ciphertext_b64 = parts->ciphertext;
    request.chunk_sha256_b64 = b64_sha(plain);
    request.created_at = "2026-03-01T10:00:00+00:00";
    return request;
  }
};

class AttachmentChunksTest : public ProfileDb {
 protected:
  Transfer make_transfer(const std::string& name, std::size_t size, std::int64_t chunk_size,
                         const std::string& direction = "inbound",
                         const std::string& status = "pending",
                         const std::string& decision = "accepted") {
    Transfer t{
        "msg-" + name, "tid-" + name, pattern(size), chunk_size, crypto::random_bytes(32), ""};
    t.sha = b64_sha(t.content);
    add_rows(t, direction, status, decision);
    return t;
  }
  void add_rows(const Transfer& t, const std::string& direction, const std::string& status,
                const std::string& decision) {
    auto name = crypto::encrypt_field(key(), "file.bin");
    auto file_key = crypto::encrypt_field(key(), core::base64_encode(t.file_key));
    auto message = storage_.execute(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
        "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
        "created_at) VALUES (?1, ?1, 'chat', ?2, ?3, 'x', 'received', 'p', 2, 'c', 't')",
        {t.message_id, kSender, direction});
    ASSERT_TRUE(message.has_value()) << message.error().debug();
    auto row = storage_.execute(
        "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
        "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
        "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, created_at, "
        "updated_at, receiver_decision) VALUES (?1, ?2, ?3, ?4, ?5, 'application/octet-stream', "
        "'file', ?6, ?7, ?8, ?9, ?10, ?11, ?6, 't', 't', ?12)",
        {"att-" + t.transfer_id, t.message_id, t.transfer_id, direction, *name,
         static_cast<std::int64_t>(t.content.size()), t.sha, *file_key, t.chunk_size,
         t.chunk_count(), status, decision});
    ASSERT_TRUE(row.has_value()) << row.error().debug();
  }
  core::Result<StoredChunk> store(const records::FileChunkRequest& request,
                                  std::string_view sender = kSender) {
    return store_inbound_attachment_chunk(storage_, profile(), key(), sender, request, clock_);
  }
  std::string col(const Transfer& t, const std::string& column) {
    return scalar("SELECT " + column + " FROM message_attachments WHERE transfer_id = '" +
                  t.transfer_id + "'");
  }
  std::string chunk_rows(const Transfer& t) {
    return scalar("SELECT COUNT(*) FROM attachment_chunks WHERE attachment_id = 'att-" +
                  t.transfer_id + "'");
  }
  core::Bytes assembled(const Transfer& t) {
    auto bytes = read_attachment_plaintext(profile(), key(), col(t, "local_rel_path"));
    EXPECT_TRUE(bytes.has_value()) << bytes.error().debug();
    return bytes.value_or(core::Bytes{});
  }
};

TEST_F(AttachmentChunksTest, OutOfOrderChunksAssembleInIndexOrder) {
  const Transfer t = make_transfer("a", 13, 5);  // chunks of 5, 5 and 3 bytes
  std::int64_t transferred = 0;
  for (std::int64_t index : {2, 0, 1}) {
    SCOPED_TRACE(index);
    auto view = store(t.chunk(index));
    ASSERT_TRUE(view.has_value()) << view.error().debug();
    transferred += index == 2 ? 3 : 5;
    if (index != 1) {
      EXPECT_EQ(view->view.status, "pending");
      EXPECT_EQ(view->view.bytes_transferred, transferred);
      // A repeat of a stored chunk changes nothing and answers the same view.
      auto again = store(t.chunk(index));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->view, view->view);
      EXPECT_FALSE(again->paused);
    } else {
      EXPECT_EQ(view->view.status, "available");
      EXPECT_EQ(view->view.bytes_transferred, 13);
    }
  }
  // The chunks go once the whole file is in place: rows and files.
  EXPECT_EQ(chunk_rows(t), "0");
  EXPECT_EQ(count_files(profile(), ".chunk"), 0u);
  EXPECT_EQ(col(t, "local_rel_path"), "attachments/tid-a/blob.enc");
  EXPECT_EQ(assembled(t), t.content);
  EXPECT_EQ(count_files(profile(), ".partial"), 0u);
  // Chunks of a complete attachment change nothing, on disk neither.
  auto late = store(t.chunk(0));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->view.status, "available");
  EXPECT_EQ(count_files(profile(), ".chunk"), 0u);
  EXPECT_EQ(chunk_rows(t), "0");
}

TEST_F(AttachmentChunksTest, AChunkSentAgainAssemblesAFileLeftUnassembledByACrash) {
  const Transfer t = make_transfer("crash", 13, 5);
  ASSERT_TRUE(store(t.chunk(0)).has_value());
  ASSERT_TRUE(store(t.chunk(1)).has_value());
  // The program ended after the last chunk's file and row, before the assembly.
  auto prepared = prepare_inbound_attachment_chunk(storage_, key(), t.chunk(2));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
  const fs::path last = profile() / "attachments/tid-crash/chunks/2.chunk";
  ASSERT_TRUE(replace_file_atomically(last, prepared->sealed).has_value());
  exec(
      "INSERT INTO attachment_chunks(id, attachment_id, chunk_index, size_bytes, rel_path, "
      "created_at) VALUES ('c2', 'att-tid-crash', 2, 3, 'attachments/tid-crash/chunks/2.chunk', "
      "'t'); UPDATE message_attachments SET bytes_transferred = 13 WHERE id = 'att-tid-crash'");
  EXPECT_EQ(col(t, "status"), "pending");
  // The sender sends its unanswered chunks again: the first of them finishes the file.
  auto again = store(t.chunk(1));
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(again->view.status, "available");
  EXPECT_EQ(assembled(t), t.content);
  again->removed.remove_now();
  EXPECT_EQ(count_files(profile(), ".chunk"), 0u);
}

// The chunk that completes the file moves the chunk folder out of the attachment's folder before
// the row reads available, and hands it over: its files go when the holder lets it go (the node
// does that on its pool, after the answer), or at the next unlock when the program ended first.
TEST_F(AttachmentChunksTest, TheChunkFolderOfACompletedFileIsMovedOutAndGoesWithItsHolder) {
  const fs::path removed_root = profile() / "attachments" / std::string(kRemovedFoldersName);
  const Transfer t = make_transfer("handover", 13, 5);
  ASSERT_TRUE(store(t.chunk(0)).has_value());
  ASSERT_TRUE(store(t.chunk(1)).has_value());
  auto last = store(t.chunk(2));
  ASSERT_TRUE(last.has_value()) << last.error().debug();
  EXPECT_EQ(last->view.status, "available");
  EXPECT_EQ(col(t, "status"), "available");
  EXPECT_EQ(assembled(t), t.content);
  // Gone from the attachment's folder at once, held under the removed folders meanwhile.
  EXPECT_FALSE(fs::exists(profile() / "attachments/tid-handover/chunks"));
  EXPECT_EQ(count_files(profile() / "attachments/tid-handover", ".chunk"), 0u);
  ASSERT_FALSE(last->removed.empty());
  EXPECT_EQ(last->removed.path().parent_path(), removed_root);
  EXPECT_EQ(count_files(last->removed.path(), ".chunk"), 3u);
  // Handed on (as to the pool) and let go there.
  const fs::path held = last->removed.path();
  {
    RemovedFolder taken = std::move(last->removed);
    EXPECT_TRUE(last->removed.empty());
    EXPECT_TRUE(fs::exists(held));
  }
  EXPECT_FALSE(fs::exists(held));
  // A repeat of a chunk of the complete file hands nothing over.
  auto repeat = store(t.chunk(2));
  ASSERT_TRUE(repeat.has_value()) << repeat.error().debug();
  EXPECT_TRUE(repeat->removed.empty());

  // Left by an end of the program before the deletion: the next unlock's sweep takes it, and
  // nothing of the attachments beside it.
  fs::create_directories(removed_root / "left");
  std::ofstream(removed_root / "left" / "0.chunk") << "left";
  remove_leftover_folders(profile());
  EXPECT_FALSE(fs::exists(removed_root));
  EXPECT_EQ(assembled(t), t.content);
}

TEST_F(AttachmentChunksTest, ChunkFilesWithoutARowGoWithTheAssembledFile) {
  const Transfer t = make_transfer("orphan", 13, 5);
  ASSERT_TRUE(store(t.chunk(0)).has_value());
  // Files no row names: a chunk cut off before its row, and a temporary file of a cut write.
  const fs::path chunks = profile() / "attachments/tid-orphan/chunks";
  for (const char* name : {"7.chunk", "1.chunk.0123456789abcdef.partial"}) {
    std::ofstream(chunks / name) << "left";
  }
  ASSERT_TRUE(store(t.chunk(1)).has_value());
  auto last = store(t.chunk(2));
  ASSERT_TRUE(last.has_value()) << last.error().debug();
  EXPECT_EQ(last->view.status, "available");
  EXPECT_EQ(assembled(t), t.content);
  EXPECT_FALSE(fs::exists(chunks));
}

TEST_F(AttachmentChunksTest, APreparedChunkIsStoredOnlyUnderItsOwnRowAndIndex) {
  const Transfer t = make_transfer("prep", 13, 5);
  const Transfer other = make_transfer("other", 13, 5);
  auto first = prepare_inbound_attachment_chunk(storage_, key(), t.chunk(0));
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  auto of_other = prepare_inbound_attachment_chunk(storage_, key(), other.chunk(0));
  ASSERT_TRUE(of_other.has_value());
  struct Case {
    const char* name;
    records::FileChunkRequest request;
    core::Result<PreparedChunk> prepared;
    std::optional<core::AppErrorKind> error;
  };
  Case cases[] = {
      {"another index", t.chunk(1), *first, core::AppErrorKind::MessageDeliveryFailed},
      {"another transfer", t.chunk(0), *of_other, core::AppErrorKind::MessageDeliveryFailed},
      {"a failed preparation", t.chunk(0), core::fail(core::AppErrorKind::MessageDecryptionFailed),
       core::AppErrorKind::MessageDecryptionFailed},
      {"its own", t.chunk(0), *first, std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = store_prepared_attachment_chunk(storage_, profile(), key(), kSender, c.request,
                                                  c.prepared, clock_);
    ASSERT_EQ(stored.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(stored.error().kind(), *c.error);
    }
  }
  EXPECT_EQ(chunk_rows(t), "1");
  EXPECT_EQ(chunk_rows(other), "0");
  EXPECT_EQ(col(t, "bytes_transferred"), "5");
}

// A chunk prepared with the profile folder has its file written already, under a temporary name:
// the store step renames it into place, and a chunk that is not stored (refused, a repeat, or
// dropped unstored) leaves no file behind.
// Chunk files under their temporary names ("<index>.chunk.<tag>.partial"); the assembly that runs
// along with the stream keeps a partial file of its own beside them.
std::size_t staged_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".chunk.") != std::string::npos && name.ends_with(".partial")) {
      ++n;
    }
  }
  return n;
}

TEST_F(AttachmentChunksTest, AStagedChunkFileIsPublishedByItsStoreStepOrRemoved) {
  const Transfer t = make_transfer("stage", 13, 5);
  const fs::path chunks = profile() / "attachments/tid-stage/chunks";
  auto first = prepare_inbound_attachment_chunk(storage_, profile(), key(), t.chunk(0));
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_TRUE(first->staged);
  EXPECT_TRUE(first->sealed.empty());
  EXPECT_EQ(staged_files(chunks), 1u);
  EXPECT_EQ(count_files(chunks, ".chunk"), 0u);
  {
    // Prepared and dropped: nothing stays.
    auto dropped = prepare_inbound_attachment_chunk(storage_, profile(), key(), t.chunk(1));
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(staged_files(chunks), 2u);
  }
  EXPECT_EQ(staged_files(chunks), 1u);
  // Refused under another index: the staged file stays for its own store step.
  auto refused = store_prepared_attachment_chunk(storage_, profile(), key(), kSender, t.chunk(1),
                                                 first, clock_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(staged_files(chunks), 1u);
  auto stored = store_prepared_attachment_chunk(storage_, profile(), key(), kSender, t.chunk(0),
                                                first, clock_);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  EXPECT_EQ(staged_files(chunks), 0u);
  EXPECT_TRUE(fs::exists(chunks / "0.chunk"));
  first = core::fail(core::AppErrorKind::MessageNotFound);  // the handle goes; the file stays
  EXPECT_TRUE(fs::exists(chunks / "0.chunk"));
  // A repeat of a stored chunk changes nothing, and its staged file goes.
  {
    auto again = prepare_inbound_attachment_chunk(storage_, profile(), key(), t.chunk(0));
    ASSERT_TRUE(again.has_value());
    auto repeated = store_prepared_attachment_chunk(storage_, profile(), key(), kSender, t.chunk(0),
                                                    again, clock_);
    ASSERT_TRUE(repeated.has_value()) << repeated.error().debug();
  }
  EXPECT_EQ(staged_files(chunks), 0u);
  EXPECT_EQ(chunk_rows(t), "1");
  // The rest, staged too, completes the file as chunks written by the store step do.
  for (std::int64_t index : {1, 2}) {
    auto prepared = prepare_inbound_attachment_chunk(storage_, profile(), key(), t.chunk(index));
    ASSERT_TRUE(prepared.has_value());
    auto view = store_prepared_attachment_chunk(storage_, profile(), key(), kSender, t.chunk(index),
                                                prepared, clock_);
    ASSERT_TRUE(view.has_value()) << view.error().debug();
  }
  EXPECT_EQ(col(t, "status"), "available");
  EXPECT_EQ(assembled(t), t.content);
  EXPECT_EQ(count_files(profile(), ".partial"), 0u);
  EXPECT_EQ(count_files(profile(), ".chunk"), 0u);
}

// A run stores the chunks that follow one another, plain, as the one-by-one step would (rows,
// byte count, files, the running assembly and the finished file), and stops before the first
// chunk that step would answer otherwise, which it leaves untouched for that step.
TEST_F(AttachmentChunksTest, ARunStoresItsPlainPrefixAndLeavesTheRestAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> stored_before;  // one by one, before the run
    std::vector<std::int64_t> run;
    std::int64_t forged = -1;  // this index's chunk carries the hash of other bytes
    const char* status = "pending";
    const char* sender = kSender;
    std::size_t taken;
  };
  const Case cases[] = {
      {"every chunk, the last finishing the file", {}, {0, 1, 2, 3, 4}, -1, "pending", kSender, 5},
      {"up to a chunk already stored", {2}, {0, 1, 2, 3}, -1, "pending", kSender, 2},
      {"up to a gap", {}, {0, 1, 3}, -1, "pending", kSender, 2},
      {"up to a chunk that failed its checks", {}, {0, 1, 2}, 1, "pending", kSender, 1},
      {"nothing of a transfer that ended", {}, {0, 1}, -1, "failed", kSender, 0},
      {"nothing from another sender", {}, {0, 1}, -1, "pending", "someone-else", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer t = make_transfer("run" + std::to_string(n++), 23, 5);
    for (std::int64_t index : c.stored_before) {
      ASSERT_TRUE(store(t.chunk(index)).has_value());
    }
    ASSERT_TRUE(storage_
                    .execute("UPDATE message_attachments SET status = ?1 WHERE transfer_id = ?2",
                             {std::string(c.status), t.transfer_id})
                    .has_value());
    const std::string bytes_before = col(t, "bytes_transferred");
    std::vector<records::FileChunkRequest> requests;
    std::vector<core::Result<PreparedChunk>> opened;
    for (std::int64_t index : c.run) {
      requests.push_back(t.chunk(index));
      if (index == c.forged) {
        requests.back().chunk_sha256_b64 = b64_sha(core::Bytes(5, 9));
      }
      opened.push_back(
          prepare_inbound_attachment_chunk(storage_, profile(), key(), requests.back()));
    }
    std::vector<const records::FileChunkRequest*> request_ptrs;
    std::vector<PreparedChunk*> prepared_ptrs;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      request_ptrs.push_back(&requests[i]);
      prepared_ptrs.push_back(opened[i] ? &*opened[i] : nullptr);
    }
    const StoredChunkRun run = store_prepared_chunk_run(storage_, profile(), key(), c.sender,
                                                        request_ptrs, prepared_ptrs, clock_);
    ASSERT_EQ(run.taken, c.taken);
    const fs::path chunks = profile() / "attachments" / t.transfer_id / "chunks";
    if (c.taken == 0) {
      EXPECT_EQ(chunk_rows(t), std::to_string(c.stored_before.size()));
      EXPECT_EQ(col(t, "bytes_transferred"), bytes_before);
      continue;
    }
    ASSERT_TRUE(run.recorded.has_value()) << run.recorded.error().debug();
    ASSERT_TRUE(run.view.has_value()) << run.view.error().debug();
    const std::int64_t rows = static_cast<std::int64_t>(c.stored_before.size() + c.taken);
    if (rows == t.chunk_count()) {
      EXPECT_EQ(run.view->status, "available");
      EXPECT_EQ(assembled(t), t.content);
      EXPECT_FALSE(fs::exists(chunks));
      continue;
    }
    EXPECT_EQ(run.view->status, "pending");
    EXPECT_EQ(chunk_rows(t), std::to_string(rows));
    EXPECT_EQ(run.view->bytes_transferred, rows * 5);
    // The chunks after the run were not published: their staged files wait for their own steps.
    for (std::size_t i = c.taken; i < c.run.size(); ++i) {
      const bool stored_before = std::find(c.stored_before.begin(), c.stored_before.end(),
                                           c.run[i]) != c.stored_before.end();
      EXPECT_EQ(fs::exists(chunks / (std::to_string(c.run[i]) + ".chunk")), stored_before)
          << c.run[i];
    }
    // Each of them, stored one by one now, gets the answer it would have had.
    for (std::size_t i = c.taken; i < c.run.size(); ++i) {
      auto alone = store_prepared_attachment_chunk(storage_, profile(), key(), kSender, requests[i],
                                                   opened[i], clock_);
      EXPECT_EQ(alone.has_value(), c.run[i] != c.forged) << c.run[i];
    }
  }
}

TEST_F(AttachmentChunksTest, SingleAndEmptyChunkAttachmentsAssembleAtOnce) {
  const Transfer one = make_transfer("one", 262144, 262144);
  auto view = store(one.chunk(0));
  ASSERT_TRUE(view.has_value()) << view.error().debug();
  EXPECT_EQ(view->view.status, "available");
  EXPECT_EQ(assembled(one), one.content);
  const Transfer empty = make_transfer("empty", 0, 262144);
  auto empty_view = store(empty.chunk(0));
  ASSERT_TRUE(empty_view.has_value()) << empty_view.error().debug();
  EXPECT_EQ(empty_view->view.status, "available");
  EXPECT_TRUE(assembled(empty).empty());
}

TEST_F(AttachmentChunksTest, RefusedChunksWriteNothing) {
  const Transfer t = make_transfer("v", 13, 5);
  const Transfer outbound = make_transfer("out", 13, 5, "outbound", "available");
  const Transfer declined = make_transfer("dec", 13, 5, "inbound", "pending", "declined");
  const Transfer failed = make_transfer("fail", 13, 5, "inbound", "failed");
  const Transfer awaiting = make_transfer("wait", 13, 5, "inbound", "pending", "awaiting");
  struct Row {
    const char* name;
    records::FileChunkRequest request;
    std::string sender = kSender;
    core::AppErrorKind expected;
  };
  auto with = [&](const Transfer& tr, std::int64_t index, auto change) {
    auto request = tr.chunk(std::clamp<std::int64_t>(index, 0, tr.chunk_count() - 1));
    request.chunk_index = index;
    change(request);
    return request;
  };
  auto same = [](records::FileChunkRequest&) {};
  Transfer short_last = t;  // a last chunk one byte short, with its own correct hash
  short_last.content.pop_back();
  auto short_request = short_last.chunk(2);
  short_request.total_size = 13;
  Transfer long_first = t;  // a first chunk of 6 bytes
  long_first.chunk_size = 6;
  auto long_request = long_first.chunk(0);
  long_request.chunk_count = 3;
  const std::vector<Row> rows = {
      {"index = count", with(t, 3, same), kSender, core::AppErrorKind::MessageDeliveryFailed},
      {"negative index", with(t, -1, same), kSender, core::AppErrorKind::MessageDeliveryFailed},
      {"chunk count differs", with(t, 0, [](auto& r) { r.chunk_count = 4; }), kSender,
       core::AppErrorKind::MessageDeliveryFailed},
      {"total differs", with(t, 0, [](auto& r) { r.total_size = 14; }), kSender,
       core::AppErrorKind::MessageDeliveryFailed},
      {"chunk hash differs",
       with(t, 0, [](auto& r) { r.chunk_sha256_b64 = b64_sha(core::as_bytes("x")); }), kSender,
       core::AppErrorKind::MessageDecryptionFailed},
      {"ciphertext damaged", with(t, 0, [](auto& r) { r.ciphertext_b64 = r.nonce_b64; }), kSender,
       core::AppErrorKind::MessageDecryptionFailed},
      {"last chunk too short", short_request, kSender, core::AppErrorKind::MessageDeliveryFailed},
      {"first chunk too long", long_request, kSender, core::AppErrorKind::MessageDeliveryFailed},
      {"another sender", with(t, 0, same), "intruder", core::AppErrorKind::MessagePermissionDenied},
      {"unknown transfer", with(t, 0, [](auto& r) { r.transfer_id = "tid-x"; }), kSender,
       core::AppErrorKind::MessageNotFound},
      {"message of another transfer", with(t, 0, [](auto& r) { r.message_id = "msg-out"; }),
       kSender, core::AppErrorKind::MessageNotFound},
      {"outbound transfer", with(outbound, 0, same), kSender,
       core::AppErrorKind::MessageDeliveryFailed},
      {"declined transfer", with(declined, 0, same), kSender,
       core::AppErrorKind::MessageDeliveryFailed},
      {"awaiting decision", with(awaiting, 0, same), kSender,
       core::AppErrorKind::MessageDeliveryFailed},
      {"failed transfer", with(failed, 0, same), kSender,
       core::AppErrorKind::MessageDeliveryFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = store(row.request, row.sender);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), row.expected) << result.error().debug();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachment_chunks"), "0");
  EXPECT_EQ(count_files(profile(), ".chunk"), 0u);
  EXPECT_EQ(col(t, "bytes_transferred"), "0");

  exec(
      "UPDATE message_attachments SET terminal_reason = 'sender_cancelled' WHERE id = 'att-tid-v'");
  auto ended = store(t.chunk(0));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), core::AppErrorKind::MessageDeliveryFailed);
}

TEST_F(AttachmentChunksTest, LyingWholeContentHashFailsTheTransferAtTheLastChunk) {
  Transfer t{"msg-lie",
             "tid-lie",
             pattern(13),
             5,
             crypto::random_bytes(32),
             b64_sha(core::as_bytes("something else"))};
  add_rows(t, "inbound", "pending", "accepted");
  ASSERT_TRUE(store(t.chunk(0)).has_value());
  ASSERT_TRUE(store(t.chunk(1)).has_value());
  auto last = store(t.chunk(2));
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind(), core::AppErrorKind::MessageDecryptionFailed);
  EXPECT_EQ(col(t, "status"), "failed");
  EXPECT_EQ(col(t, "local_rel_path"), "<null>");
  EXPECT_EQ(chunk_rows(t), "3");
  EXPECT_FALSE(fs::exists(profile() / "attachments/tid-lie/blob.enc"));
  EXPECT_EQ(count_files(profile(), ".partial"), 0u);
  // A failed transfer takes no more chunks.
  auto after = store(t.chunk(0));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), core::AppErrorKind::MessageDeliveryFailed);
}

TEST_F(AttachmentChunksTest, ChunksFromConcurrentConnectionsAssembleOnce) {
  const Transfer t = make_transfer("conc", 40 * 7 + 3, 7);  // 41 chunks
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int worker = 0; worker < 4; ++worker) {
    threads.emplace_back([&, worker] {
      auto storage = open_db(profile());
      if (!storage) {
        ++failures;
        return;
      }
      // Every worker sends every chunk, in its own order: the repeats race with the originals.
      for (std::int64_t i = 0; i < t.chunk_count(); ++i) {
        const std::int64_t index = (i * (worker + 1) * 7 + worker) % t.chunk_count();
        auto view = store_inbound_attachment_chunk(*storage, profile(), key(), kSender,
                                                   t.chunk(index), clock_);
        if (!view) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // Every index once, whatever order the workers covered them in.
  for (std::int64_t i = 0; i < t.chunk_count(); ++i) {
    auto view = store(t.chunk(i));
    ASSERT_TRUE(view.has_value()) << view.error().debug();
  }
  EXPECT_EQ(col(t, "status"), "available");
  EXPECT_EQ(chunk_rows(t), "0");
  EXPECT_EQ(count_files(profile(), ".chunk"), 0u);
  EXPECT_EQ(assembled(t), t.content);
  EXPECT_EQ(count_files(profile(), ".partial"), 0u);
}

TEST_F(AttachmentChunksTest, OutboundChunksRebuildTheContentOnTheReceiver) {
  // Sender side: an available outbound attachment whose blob was written from bytes.
  const core::Bytes content = pattern(262144 * 2 + 1000, 5);
  const core::Bytes file_key = crypto::random_bytes(32);
  auto rel = write_outbound_attachment_blob(profile(), key(), "tid-send", AttachmentBytes{content});
  ASSERT_TRUE(rel.has_value());
  Transfer sent{"msg-send", "tid-send", content, 262144, file_key, b64_sha(content)};
  add_rows(sent, "outbound", "available", "accepted");
  exec("UPDATE message_attachments SET local_rel_path = '" + *rel +
       "', chunks_acked = 1 "
       "WHERE id = 'att-tid-send'");
  auto source = outbound_attachment_for_send(storage_, profile(), key(), "msg-send");
  ASSERT_TRUE(source.has_value()) << source.error().debug();
  ASSERT_TRUE(source->has_value());
  EXPECT_EQ((*source)->chunk_count, 3);
  EXPECT_EQ((*source)->chunks_acked, 1);
  EXPECT_EQ((*source)->file_key_b64, core::base64_encode(file_key));

  // Receiver side (here the same profile, another transfer row): every chunk the sender built.
  Transfer received{"msg-recv", "tid-recv", content, 262144, file_key, b64_sha(content)};
  add_rows(received, "inbound", "pending", "accepted");
  for (std::int64_t i = 2; i >= 0; --i) {
    auto request = read_outbound_chunk(key(), **source, i, clock_);
    ASSERT_TRUE(request.has_value()) << request.error().debug();
    EXPECT_EQ(request->protocol_version, "halvo-p2pmsg/1.3");
    EXPECT_EQ(request->total_size, static_cast<std::int64_t>(content.size()));
    auto plain = crypto::decrypt_field_parts(file_key, request->nonce_b64, request->ciphertext_b64);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), i == 2 ? 1000u : 262144u);
    request->message_id = "msg-recv";
    request->transfer_id = "tid-recv";
    ASSERT_TRUE(store(*request).has_value());
  }
  EXPECT_EQ(col(received, "status"), "available");
  EXPECT_EQ(assembled(received), content);

  for (std::int64_t bad : {-1, 3}) {
    auto request = read_outbound_chunk(key(), **source, bad, clock_);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().kind(), core::AppErrorKind::MessageEncryptionFailed);
  }
  // An index below the count whose range lies past the end of the content.
  OutboundChunkSource stretched = **source;
  stretched.chunk_count = 5;
  auto past = read_outbound_chunk(key(), stretched, 4, clock_);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), core::AppErrorKind::MessageEncryptionFailed);

  exec("UPDATE message_attachments SET status = 'deleted' WHERE id = 'att-tid-send'");
  auto gone = outbound_attachment_for_send(storage_, profile(), key(), "msg-send");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace halvo::storage

namespace halvo::storage {
namespace {

TEST_F(AttachmentChunksTest, AssemblyReadsBothChunkFileForms) {
  const Transfer t = make_transfer("forms", 13, 5);
  ASSERT_TRUE(store(t.chunk(0)).has_value());  // written sealed under the storage key
  // Chunks 1 and 2 in the received text form, as files of an earlier receiver.
  std::vector<std::string> rels = {"attachments/tid-forms/chunks/0.chunk"};
  for (std::int64_t i : {1, 2}) {
    const auto request = t.chunk(i);
    const std::string rel = "attachments/tid-forms/chunks/" + std::to_string(i) + ".chunk";
    std::ofstream(profile() / rel) << request.nonce_b64 << ":" << request.ciphertext_b64;
    rels.push_back(rel);
  }
  const fs::path partial = profile() / "attachments/tid-forms/assembled";
  ASSERT_TRUE(
      assemble_attachment_blob(partial, key(), rels, profile(), t.file_key, 13, t.sha).has_value());
  auto back = crypto::decrypt_blob_bytes(key(), read_file(partial));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t.content);
  // A text chunk without ":" and a wrong expected total.
  std::ofstream(profile() / rels[2]) << "nocolon";
  auto broken = assemble_attachment_blob(partial, key(), rels, profile(), t.file_key, 13, t.sha);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), core::AppErrorKind::MessageDecryptionFailed);
  rels.pop_back();
  auto short_total =
      assemble_attachment_blob(partial, key(), rels, profile(), t.file_key, 13, t.sha);
  ASSERT_FALSE(short_total.has_value());
  EXPECT_EQ(short_total.error().kind(), core::AppErrorKind::MessageDecryptionFailed);
}

}  // namespace
}  // namespace halvo::storage

namespace halvo::storage {
namespace {

TEST_F(AttachmentChunksTest, AChunkWhoseTransferEndsWhileItIsStoredLeavesNoFile) {
  struct Case {
    const char* name;
    const char* end;  // what the other connection does, with ?id for the attachment's id
  };
  const Case cases[] = {
      {"the sender cancels",
       "UPDATE message_attachments SET status = 'failed', terminal_reason = 'sender_cancelled' "
       "WHERE id = ?id; DELETE FROM attachment_chunks WHERE attachment_id = ?id"},
      {"the copy is deleted here",
       "UPDATE message_attachments SET status = 'deleted', bytes_transferred = 0 WHERE id = ?id; "
       "DELETE FROM attachment_chunks WHERE attachment_id = ?id"},
      {"the message goes",
       "DELETE FROM attachment_chunks WHERE attachment_id = ?id; DELETE FROM message_attachments "
       "WHERE id = ?id"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer t = make_transfer("end" + std::to_string(n++), 13, 5);
    ASSERT_TRUE(store(t.chunk(0)).has_value());
    auto other = open_db(profile());
    ASSERT_TRUE(other.has_value()) << other.error().debug();
    // The other connection holds the write lock, so the chunk below is checked and its file
    // written, and then it waits for the lock while the transfer ends.
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE").has_value());
    std::optional<core::Result<StoredChunk>> stored;
    std::thread storing([&] { stored = store(t.chunk(1)); });
    const fs::path file = profile() / ("attachments/" + t.transfer_id + "/chunks/1.chunk");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool written = fs::exists(file);
    std::string end = c.end;
    for (auto at = end.find("?id"); at != std::string::npos; at = end.find("?id")) {
      end.replace(at, 3, "'att-" + t.transfer_id + "'");
    }
    const bool ended = other->execute_batch(end + "; COMMIT").has_value();
    storing.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(written);
    ASSERT_TRUE(stored.has_value());
    ASSERT_FALSE(stored->has_value());
    EXPECT_EQ(stored->error().kind(), core::AppErrorKind::MessageDeliveryFailed)
        << stored->error().debug();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(chunk_rows(t), "0");
    // Nor is the file the chunks were being assembled into left behind.
    EXPECT_EQ(count_files(profile() / "attachments" / t.transfer_id, ".partial"), 0u);
  }
}

// A pause does not wait for the chunks being stored, and the chunk handler checks it before the
// store step: a pause committed after that check leaves the chunk (alone, or a whole run) out,
// so that no byte is counted after the pause command answered. After the resume the same chunks
// come again and the file assembles whole, the running assembly kept across the pause.
TEST_F(AttachmentChunksTest, ChunksOfATransferPausedWhileTheyAreStoredAreNotKept) {
  struct Case {
    const char* name;
    const char* flag;
    bool run;  // the chunks after the first go as one run, else one chunk alone
  };
  const Case cases[] = {
      {"this side pauses a chunk", "receiver_paused", false},
      {"the sender pauses a chunk", "sender_paused", false},
      {"this side pauses a run", "receiver_paused", true},
      {"the sender pauses a run", "sender_paused", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer t = make_transfer("pause" + std::to_string(n++), 23, 5);
    ASSERT_TRUE(store(t.chunk(0)).has_value());
    const fs::path dir = profile() / "attachments" / t.transfer_id / "chunks";
    std::vector<records::FileChunkRequest> requests;
    for (std::int64_t index = 1; index < (c.run ? 4 : 2); ++index) {
      requests.push_back(t.chunk(index));
    }
    const auto store_them = [&]() -> core::Result<StoredChunk> {
      std::vector<core::Result<PreparedChunk>> opened;
      std::vector<const records::FileChunkRequest*> request_ptrs;
      std::vector<PreparedChunk*> prepared_ptrs;
      for (const auto& request : requests) {
        opened.push_back(prepare_inbound_attachment_chunk(storage_, profile(), key(), request));
      }
      for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!opened[i]) {
          return core::fail(opened[i].error());
        }
        request_ptrs.push_back(&requests[i]);
        prepared_ptrs.push_back(&*opened[i]);
      }
      if (!c.run) {
        return store_prepared_attachment_chunk(storage_, profile(), key(), kSender, requests[0],
                                               opened[0], clock_);
      }
      StoredChunkRun run = store_prepared_chunk_run(storage_, profile(), key(), kSender,
                                                    request_ptrs, prepared_ptrs, clock_);
      if (run.taken != requests.size()) {
        return core::fail(core::AppError::internal("run took " + std::to_string(run.taken)));
      }
      HALVO_TRY(run.recorded);
      HALVO_TRY_ASSIGN(auto view, std::move(run.view));
      return StoredChunk{std::move(view), run.paused, std::move(run.removed)};
    };
    auto other = open_db(profile());
    ASSERT_TRUE(other.has_value()) << other.error().debug();
    // The other connection holds the write lock until the chunks' files are in place: the step
    // has passed every check of its own and waits to record them while the pause commits.
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE").has_value());
    std::optional<core::Result<StoredChunk>> stored;
    std::thread storing([&] { stored = store_them(); });
    const fs::path last_file = dir / (std::to_string(requests.back().chunk_index) + ".chunk");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(last_file) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool written = fs::exists(last_file);
    const bool paused =
        other
            ->execute_batch(std::string("UPDATE message_attachments SET ") + c.flag +
                            " = 1 WHERE id = 'att-" + t.transfer_id + "'; COMMIT")
            .has_value();
    storing.join();
    ASSERT_TRUE(paused);
    ASSERT_TRUE(written);
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(stored->has_value()) << stored->error().debug();
    EXPECT_TRUE((*stored)->paused);
    EXPECT_EQ((*stored)->view.bytes_transferred, 5);
    EXPECT_EQ(chunk_rows(t), "1");
    EXPECT_EQ(col(t, "bytes_transferred"), "5");
    EXPECT_EQ(count_files(dir, ".chunk"), 1u);
    EXPECT_EQ(staged_files(dir), 0u);
    // The first chunk's file damaged: only the running assembly, which sealed that chunk as it
    // came, can still finish the file.
    ASSERT_TRUE(replace_file_atomically(dir / "0.chunk", pattern(64, 9)).has_value());

    // Resumed, the same chunks are stored, and the rest finishes the file.
    ASSERT_TRUE(storage_
                    .execute(std::string("UPDATE message_attachments SET ") + c.flag +
                                 " = 0 WHERE transfer_id = ?1",
                             {t.transfer_id})
                    .has_value());
    auto again = store_them();
    ASSERT_TRUE(again.has_value()) << again.error().debug();
    EXPECT_FALSE(again->paused);
    for (std::int64_t index = requests.back().chunk_index + 1; index < t.chunk_count(); ++index) {
      ASSERT_TRUE(store(t.chunk(index)).has_value());
    }
    EXPECT_EQ(col(t, "status"), "available");
    EXPECT_EQ(assembled(t), t.content);
  }
}

// Chunks stored in order are sealed into the file as they come, so the last one only finishes
// it (a chunk file damaged after it was stored is not read again); a lock of the profile drops
// that assembly with its file, and the transfer then assembles from the chunk files. The sealing
// runs beside the store steps with a few chunks queued at most: a transfer of many more chunks
// than that still ends with every one of them sealed, in order, before the file is finished.
TEST_F(AttachmentChunksTest, ChunksInOrderAreAssembledAsTheyComeUntilALockDropsIt) {
  // Chunks of 256 KiB are each one chunk of the stored blob, which the lane seals side by side;
  // chunks of other sizes go through one blob writer. A damaged chunk file shows that the file
  // published is the running assembly's, read back through the blob reader.
  constexpr std::int64_t kBlobChunk = 262144;
  struct Case {
    const char* name;
    std::int64_t full_chunks;
    bool lock_midway;
    bool damage_a_chunk_file;
    const char* status;
    std::int64_t chunk_size = 4096;
    std::int64_t tail = 17;  // the last chunk's length past the full ones
  };
  const Case cases[] = {
      {"in order", 5, false, false, "available"},
      {"in order, a chunk file damaged once stored", 5, false, true, "available"},
      {"many chunks in order, a chunk file damaged once stored", 40, false, true, "available"},
      {"a lock midway", 5, true, false, "available"},
      {"a lock midway, a chunk file damaged once stored", 5, true, true, "failed"},
      {"blob chunks, more than the lane holds, a chunk file damaged", 11, false, true, "available",
       kBlobChunk},
      {"blob chunks whose last is full", 3, false, true, "available", kBlobChunk, kBlobChunk},
      {"blob chunks, a lock midway while the lane is busy", 11, true, false, "available",
       kBlobChunk},
      {"blob chunks, a lock midway, a chunk file damaged", 11, true, true, "failed", kBlobChunk},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer t = make_transfer(
        "run" + std::to_string(n++),
        static_cast<std::size_t>(c.full_chunks * c.chunk_size + c.tail), c.chunk_size);
    const fs::path chunks = profile() / "attachments" / t.transfer_id / "chunks";
    for (std::int64_t index = 0; index < t.chunk_count(); ++index) {
      auto view = store(t.chunk(index));
      // A failed assembly is the last chunk's answer.
      const bool last = index + 1 == t.chunk_count();
      ASSERT_EQ(view.has_value(), !last || std::string_view(c.status) == "available")
          << (view ? "" : view.error().debug());
      if (index == 1) {
        EXPECT_EQ(count_files(chunks, ".partial"), 1u);  // the file being assembled
        if (c.damage_a_chunk_file) {
          ASSERT_TRUE(replace_file_atomically(chunks / "0.chunk", pattern(64, 9)).has_value());
        }
        if (c.lock_midway) {
          drop_running_assemblies();
          EXPECT_EQ(count_files(chunks, ".partial"), 0u);
        }
      }
    }
    EXPECT_EQ(col(t, "status"), c.status);
    if (std::string_view(c.status) == "available") {
      EXPECT_EQ(assembled(t), t.content);
    }
    EXPECT_EQ(count_files(profile() / "attachments" / t.transfer_id, ".partial"), 0u);
  }
}

TEST_F(AttachmentChunksTest, AFileLeftInPlaceByAnEndOfTheProgramIsPublishedOnlyWhenItIsTheContent) {
  // The program ended after the assembly and before the row read 'available': the file in place
  // is the content, and some chunk files may already be gone; or a file of another content is
  // there while every chunk file is.
  struct Case {
    const char* name;
    bool blob_is_content;
    bool chunk_files_gone;
  };
  const Case cases[] = {
      {"the checked file, its chunk files gone", true, true},
      {"the checked file, its chunk files still there", true, false},
      {"a file of another content", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer t = make_transfer("left" + std::to_string(n++), 13, 5);
    for (std::int64_t i : {0, 1}) {
      ASSERT_TRUE(store(t.chunk(i)).has_value());
    }
    auto prepared = prepare_inbound_attachment_chunk(storage_, key(), t.chunk(2));
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
    const fs::path dir = profile() / "attachments" / t.transfer_id;
    ASSERT_TRUE(replace_file_atomically(dir / "chunks/2.chunk", prepared->sealed).has_value());
    exec(
        "INSERT INTO attachment_chunks(id, attachment_id, chunk_index, size_bytes, rel_path, "
        "created_at) VALUES ('c-" +
        t.transfer_id + "', 'att-" + t.transfer_id + "', 2, 3, 'attachments/" + t.transfer_id +
        "/chunks/2.chunk', 't')");
    auto blob = crypto::encrypt_blob(key(), c.blob_is_content ? t.content : pattern(13, 9));
    ASSERT_TRUE(blob.has_value());
    ASSERT_TRUE(replace_file_atomically(dir / "blob.enc", *blob).has_value());
    if (c.chunk_files_gone) {
      fs::remove_all(dir / "chunks");
    }
    EXPECT_EQ(col(t, "status"), "pending");
    // The sender sends its unanswered chunk again.
    auto again = store(t.chunk(2));
    ASSERT_TRUE(again.has_value()) << again.error().debug();
    EXPECT_EQ(again->view.status, "available");
    EXPECT_EQ(assembled(t), t.content);
    EXPECT_EQ(chunk_rows(t), "0");
    EXPECT_FALSE(fs::exists(dir / "chunks"));
  }
}

}  // namespace
}  // namespace halvo::storage
