// Encrypted attachment files: layout, whole and streaming writers, whole and ranged readers,
// and the refusal of every kind of damage.
#include "crypto/encrypted_blob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "crypto/encrypted_blob_internal.h"
#include "crypto/temp_dir.h"

namespace halvo::crypto {
namespace {

namespace bf = blob_format;
using core::AppError;
using core::AppErrorKind;

constexpr std::size_t C = bf::kChunkSize;
const core::Bytes kKey(32, 0x33);
constexpr bf::NoncePrefix kPrefix{1, 2, 3, 4, 5, 6, 7};

core::Bytes pattern(std::size_t size) {
  core::Bytes out(size);
  std::uint32_t x = 0x12345678;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

std::size_t expected_size(std::size_t p) {
  const std::size_t chunks = std::max<std::size_t>((p + C - 1) / C, 1);
  return 16 + p + 16 * chunks;
}

// A sink that takes bytes only through write(), as a file does: the writer then seals each
// chunk into its own buffer and copies it out, instead of sealing in the sink's memory.
class WriteOnlySink final : public BlobSink {
 public:
  explicit WriteOnlySink(core::Bytes& out) : out_(out) {}
  core::Result<void> write(core::ByteView bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  core::Result<void> flush() override { return {}; }

 private:
  core::Bytes& out_;
};

std::unique_ptr<BlobSink> sink_into(core::Bytes& out, bool in_memory) {
  if (in_memory) {
    return std::make_unique<MemoryBlobSink>(out);
  }
  return std::make_unique<WriteOnlySink>(out);
}

// Streams plaintext into a memory sink (or a write-only one) in pieces of the given size.
core::Bytes stream(core::ByteView plaintext, std::size_t piece, bool in_memory = true) {
  core::Bytes out;
  auto writer = blob_writer_with_prefix(kKey, sink_into(out, in_memory), kPrefix);
  EXPECT_TRUE(writer);
  for (std::size_t at = 0; at < plaintext.size(); at += piece) {
    EXPECT_TRUE(writer->write(plaintext.subspan(at, std::min(piece, plaintext.size() - at))));
  }
  EXPECT_TRUE(blob_writer_finish(std::move(*writer)));
  return out;
}

TEST(EncryptedBlob, LayoutAndRoundTripAcrossChunkBoundaries) {
  for (std::size_t p : {std::size_t{0}, std::size_t{1}, C - 1, C, C + 1, 2 * C, 2 * C + 1}) {
    const core::Bytes plaintext = pattern(p);
    auto blob = encrypt_blob_with_prefix(kKey, plaintext, kPrefix);
    ASSERT_TRUE(blob) << p;
    ASSERT_EQ(blob->size(), expected_size(p)) << p;
    EXPECT_EQ(core::Bytes(blob->begin(), blob->begin() + 16),
              (core::Bytes{'H', 'M', 'A', '2', 2, 0x00, 0x00, 0x04, 0x00, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(*blob_plaintext_len(*blob, blob->size()), p);
    auto opened = decrypt_blob_bytes(kKey, *blob);
    ASSERT_TRUE(opened) << p;
    EXPECT_EQ(*opened, plaintext) << p;
    // A random prefix gives a different file with the same content.
    auto random = encrypt_blob(kKey, plaintext);
    ASSERT_TRUE(random);
    EXPECT_NE(*random, *blob);
    EXPECT_EQ(*decrypt_blob_bytes(kKey, *random), plaintext);
  }
  EXPECT_EQ(encrypt_blob_with_prefix(kKey, {}, kPrefix)->size(), 32u);
  EXPECT_EQ(encrypt_blob_with_prefix(kKey, pattern(C), kPrefix)->size(), 262176u);
}

TEST(EncryptedBlob, LargeFreshOutputsRoundTrip) {
  // Outputs of several megabytes are reserved on huge pages, the first of them collapsed, and
  // those of 16 MiB or more are faulted in by a helper thread while the cipher fills them: the
  // bytes must be what the small-buffer paths give, at every size around the rounding and at
  // the smallest opened output that gets the helper (16 MiB, a whole number of chunks).
  for (std::size_t p : {16 * C - 64, 16 * C + 1, 24 * C - 20, 64 * C, 64 * C + 4099}) {
    const core::Bytes plaintext = pattern(p);
    auto blob = encrypt_blob_with_prefix(kKey, plaintext, kPrefix);
    ASSERT_TRUE(blob) << p;
    ASSERT_EQ(blob->size(), expected_size(p)) << p;
    EXPECT_EQ(stream(plaintext, 65536), *blob) << p;
    auto opened = decrypt_blob_bytes(kKey, *blob);
    ASSERT_TRUE(opened) << p;
    EXPECT_EQ(*opened, plaintext) << p;
    MemoryBlobSource source(*blob);
    auto ranged = decrypt_blob_reader(kKey, source, blob->size(), 7, p);
    ASSERT_TRUE(ranged) << p;
    EXPECT_EQ(*ranged, core::Bytes(plaintext.begin() + 7, plaintext.end())) << p;
  }
}

TEST(EncryptedBlob, ALargeDamagedBlobFailsWholeLeavingNothing) {
  // Damage in the first chunk fails the open while the helper thread still faults in the fresh
  // output, damage in the last after it has finished: each call must return the error (not hang
  // on the helper) and leave no plaintext in the caller's vector.
  const AppError failed(AppErrorKind::MessageDecryptionFailed);
  const core::Bytes plaintext = pattern(64 * C + 4099);
  const core::Bytes blob = *encrypt_blob_with_prefix(kKey, plaintext, kPrefix);
  for (std::size_t at : {std::size_t{16}, blob.size() / 2, blob.size() - 1}) {
    core::Bytes damaged = blob;
    damaged[at] ^= 0x01;
    EXPECT_EQ(decrypt_blob_bytes(kKey, damaged).error(), failed) << at;
    core::Bytes out;
    EXPECT_EQ(decrypt_blob_into(kKey, damaged, out).error(), failed) << at;
    EXPECT_TRUE(out.empty()) << at;
    MemoryBlobSource source(damaged);
    EXPECT_EQ(decrypt_blob_reader(kKey, source, damaged.size(), 1, plaintext.size()).error(),
              failed)
        << at;
  }
}

TEST(EncryptedBlob, StreamingWriterIsByteIdenticalToTheWholeWriter) {
  for (std::size_t p : {std::size_t{0}, std::size_t{5}, C, C + 1, 3 * C}) {
    const core::Bytes plaintext = pattern(p);
    const core::Bytes whole = *encrypt_blob_with_prefix(kKey, plaintext, kPrefix);
    for (std::size_t piece :
         {std::size_t{1000}, std::size_t{65536}, C, C + 7, std::size_t{100003}}) {
      if (p > 2 * C && piece < 10000) {
        continue;  // keep the byte-sized loops short
      }
      for (const bool in_memory : {true, false}) {
        EXPECT_EQ(stream(plaintext, piece, in_memory), whole)
            << p << " in pieces of " << piece << (in_memory ? " in memory" : " write-only");
      }
    }
  }
  // A writer moved in the middle of a chunk, by construction and by assignment, carries its
  // buffered plaintext along; the writer it was moved from refuses further use.
  const core::Bytes plaintext = pattern(C + 300);
  core::Bytes moved_out;
  auto first = blob_writer_with_prefix(kKey, std::make_unique<MemoryBlobSink>(moved_out), kPrefix);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write(core::ByteView(plaintext).first(100)));
  BlobWriter second(std::move(*first));
  // NOLINTNEXTLINE(bugprone-use-after-move): checking the moved-from state
  EXPECT_EQ(first->write(pattern(1)).error(), AppError(AppErrorKind::MessageEncryptionFailed));
  ASSERT_TRUE(second.write(core::ByteView(plaintext).subspan(100, C)));
  core::Bytes unused;
  auto third = blob_writer_new(kKey, std::make_unique<MemoryBlobSink>(unused));
  ASSERT_TRUE(third);
  *third = std::move(second);
  // NOLINTNEXTLINE(bugprone-use-after-move): checking the moved-from state
  EXPECT_EQ(std::move(second).finish().error(), AppError(AppErrorKind::MessageEncryptionFailed));
  ASSERT_TRUE(third->write(core::ByteView(plaintext).subspan(100 + C)));
  ASSERT_TRUE(std::move(*third).finish());
  EXPECT_EQ(moved_out, *encrypt_blob_with_prefix(kKey, plaintext, kPrefix));

  // Empty writes change nothing.
  core::Bytes out;
  auto writer = blob_writer_with_prefix(kKey, std::make_unique<MemoryBlobSink>(out), kPrefix);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(blob_writer_write(*writer, {}));
  ASSERT_TRUE(blob_writer_finish(std::move(*writer)));
  EXPECT_EQ(out, *encrypt_blob_with_prefix(kKey, {}, kPrefix));
}

TEST(EncryptedBlob, IntoFormsReplaceTheCallersContent) {
  core::Bytes sealed = pattern(100);  // stale content must not survive
  ASSERT_TRUE(encrypt_blob_into(kKey, pattern(C + 1), sealed));
  EXPECT_EQ(sealed.size(), expected_size(C + 1));
  core::Bytes opened = pattern(7);
  ASSERT_TRUE(decrypt_blob_into(kKey, sealed, opened));
  EXPECT_EQ(opened, pattern(C + 1));
  // A vector longer than needed, full of other bytes, is cut to the blob's size.
  core::Bytes oversized(3 * C, 0xee);
  ASSERT_TRUE(encrypt_blob_into(kKey, pattern(C + 1), oversized));
  EXPECT_EQ(oversized.size(), expected_size(C + 1));
  EXPECT_EQ(*decrypt_blob_bytes(kKey, oversized), pattern(C + 1));
  // Reusing both vectors for a smaller blob.
  ASSERT_TRUE(encrypt_blob_into(kKey, pattern(3), sealed));
  ASSERT_TRUE(decrypt_blob_into(kKey, sealed, opened));
  EXPECT_EQ(opened, pattern(3));
  // A failed open leaves nothing behind, not even the earlier plaintext.
  sealed.back() ^= 1;
  EXPECT_EQ(decrypt_blob_into(kKey, sealed, opened).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(encrypt_blob_into(core::Bytes(5), pattern(3), sealed).error(),
            AppError(AppErrorKind::MessageEncryptionFailed));
}

// One vector reused for blob after blob, as a thread that seals chunk after chunk reuses it:
// each blob is byte for byte the one a fresh vector gets, whatever the vector held before.
TEST(EncryptedBlob, AReusedOutputSealsEveryBlobAsAFreshOne) {
  struct Case {
    const char* what;
    std::size_t size;
  };
  const Case cases[] = {
      {"several chunks", 2 * C + 5},
      {"a smaller one after it", C},
      {"a few bytes", 3},
      {"empty", 0},
      {"a short last chunk", C + 1},
      {"a chunk again", C},
  };
  core::Bytes reused;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const bf::NoncePrefix prefix{static_cast<std::uint8_t>(i), 9, 8, 7, 6, 5, 4};
    const core::Bytes plain = pattern(cases[i].size);
    ASSERT_TRUE(encrypt_blob_into_with_prefix(kKey, plain, prefix, reused));
    EXPECT_EQ(reused, *encrypt_blob_with_prefix(kKey, plain, prefix));
  }
}

// Damage table: every row must fail with exactly MessageDecryptionFailed.
TEST(EncryptedBlob, DamagedBlobsAreRefused) {
  const core::Bytes three = *encrypt_blob_with_prefix(kKey, pattern(3 * C), kPrefix);
  const core::Bytes two = *encrypt_blob_with_prefix(kKey, pattern(C + 1), kPrefix);
  const core::Bytes empty = *encrypt_blob_with_prefix(kKey, {}, kPrefix);
  const std::size_t stride = C + 16;
  auto flipped = [](core::Bytes blob, std::size_t index) {
    blob[index] ^= 0x01;
    return blob;
  };
  auto with_byte = [](core::Bytes blob, std::size_t index, std::uint8_t value) {
    blob[index] = value;
    return blob;
  };
  auto cut = [](const core::Bytes& blob, std::size_t size) {
    return core::Bytes(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
  };
  auto swapped = [&](core::Bytes blob) {
    std::swap_ranges(blob.begin() + 16, blob.begin() + 16 + static_cast<std::ptrdiff_t>(stride),
                     blob.begin() + 16 + static_cast<std::ptrdiff_t>(stride));
    return blob;
  };
  auto last_moved_first = [&] {
    // Chunks 0, 1, 2 become 2, 0, 1.
    core::Bytes blob = three;
    std::rotate(blob.begin() + 16, blob.begin() + 16 + static_cast<std::ptrdiff_t>(2 * stride),
                blob.end());
    return blob;
  };
  struct Row {
    const char* name;
    core::Bytes key;
    core::Bytes blob;
  };
  const Row rows[] = {
      {"empty file", kKey, {}},
      {"header only", kKey, cut(empty, 16)},
      {"31 bytes", kKey, cut(empty, 31)},
      {"magic", kKey, flipped(two, 0)},
      {"version 1", kKey, with_byte(two, 4, 1)},
      {"chunk size 0", kKey,
       [&] {
         core::Bytes b = two;
         std::fill(b.begin() + 5, b.begin() + 9, 0);
         return b;
       }()},
      {"chunk size changed", kKey, flipped(two, 6)},
      {"nonce prefix changed", kKey, flipped(two, 9)},
      {"first ciphertext byte", kKey, flipped(two, 16)},
      {"tag of first chunk", kKey, flipped(two, 16 + stride - 1)},
      {"tag of last chunk", kKey, flipped(two, two.size() - 1)},
      {"tag of empty plaintext", kKey, flipped(empty, 31)},
      {"chunks 0 and 1 swapped", kKey, swapped(three)},
      {"last chunk moved first", kKey, last_moved_first()},
      {"truncated inside last chunk", kKey, cut(two, two.size() - 1)},
      {"truncated inside last tag", kKey, cut(two, 16 + stride + 5)},
      {"cut after a whole chunk", kKey, cut(three, 16 + 2 * stride)},
      {"cut to header and first tag", kKey, cut(two, 32)},
      {"extra byte appended", kKey,
       [&] {
         core::Bytes b = two;
         b.push_back(0);
         return b;
       }()},
      {"wrong key", core::Bytes(32, 0x34), two},
      {"short key", core::Bytes(16, 0x33), two},
  };
  for (const Row& row : rows) {
    auto opened = decrypt_blob_bytes(row.key, row.blob);
    ASSERT_FALSE(opened) << row.name;
    EXPECT_EQ(opened.error(), AppError(AppErrorKind::MessageDecryptionFailed)) << row.name;
    MemoryBlobSource source(row.blob);
    auto ranged = decrypt_blob_reader(row.key, source, row.blob.size(), 0,
                                      std::numeric_limits<std::uint64_t>::max());
    // A ranged read of the whole plaintext opens the last chunk, so it fails too, except where
    // the damage leaves a well-formed blob with no plaintext (nothing read, nothing claimed).
    if (ranged) {
      EXPECT_TRUE(ranged->empty()) << row.name;
    } else {
      EXPECT_EQ(ranged.error(), AppError(AppErrorKind::MessageDecryptionFailed)) << row.name;
    }
  }
}

TEST(BlobPlaintextLen, HeaderAndSizeRules) {
  const core::Bytes two = *encrypt_blob_with_prefix(kKey, pattern(C + 1), kPrefix);
  const core::ByteView head = core::ByteView(two).first(16);
  core::Bytes one_byte_chunks(two.begin(), two.begin() + 16);
  one_byte_chunks[5] = 1;
  one_byte_chunks[6] = one_byte_chunks[7] = one_byte_chunks[8] = 0;
  struct Row {
    core::ByteView head;
    std::uint64_t total;
    std::optional<std::uint64_t> plaintext;
  };
  const Row rows[] = {
      {head, two.size(), C + 1},
      {head, 32, 0},
      {head, 16 + C + 16, C},
      {head, 16 + C + 16 + 16, {}},  // a second chunk holding only its tag
      {head, 16 + C + 16 + 17, C + 1},
      {head, 16 + C + 16 + 15, {}},  // a second chunk shorter than its tag
      {head, 31, {}},
      // Chunk indexes must fit in 32 bits: with a chunk size of 1, 2^32 chunks fit, one more not.
      {one_byte_chunks, 16 + 17 * (std::uint64_t{1} << 32), std::uint64_t{1} << 32},
      {one_byte_chunks, 16 + 17 * ((std::uint64_t{1} << 32) + 1), {}},
      {core::ByteView(two).first(15), two.size(), {}},
  };
  for (const Row& row : rows) {
    auto p = blob_plaintext_len(row.head, row.total);
    if (row.plaintext) {
      ASSERT_TRUE(p) << row.total;
      EXPECT_EQ(*p, *row.plaintext) << row.total;
    } else {
      ASSERT_FALSE(p) << row.total;
      EXPECT_EQ(p.error(), AppError(AppErrorKind::MessageDecryptionFailed));
    }
  }
}

// A source that records which offsets were read, to show that only overlapping chunks are read.
class RecordingSource final : public BlobSource {
 public:
  explicit RecordingSource(core::ByteView bytes) : inner_(bytes) {}
  core::Result<void> seek(std::uint64_t offset) override {
    seeks.push_back(offset);
    return inner_.seek(offset);
  }
  core::Result<std::size_t> read(std::span<std::uint8_t> out) override { return inner_.read(out); }
  std::vector<std::uint64_t> seeks;

 private:
  MemoryBlobSource inner_;
};

TEST(DecryptBlobReader, EveryRangeEqualsTheSliceOfTheWholePlaintext) {
  const std::uint64_t p = 2 * C + 100;
  const core::Bytes plaintext = pattern(p);
  const core::Bytes blob = *encrypt_blob(kKey, plaintext);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t offset;
    std::uint64_t length;
  };
  const Row rows[] = {
      {0, 0},      {0, 1},         {0, C},       {C - 1, 1}, {C - 1, 2},   {C, 1},
      {C, C},      {C - 1, C + 2}, {1, p - 2},   {p - 1, 1}, {p - 1, 10},  {p, 5},
      {p + 10, 5}, {0, max},       {C + 5, max}, {max, max}, {2 * C, 100}, {2 * C - 1, 1},
  };
  for (const Row& row : rows) {
    MemoryBlobSource source(blob);
    auto range = decrypt_blob_reader(kKey, source, blob.size(), row.offset, row.length);
    ASSERT_TRUE(range) << row.offset << "+" << row.length;
    const std::uint64_t start = std::min(row.offset, p);
    const std::uint64_t end = row.length > p - start ? p : start + row.length;
    EXPECT_EQ(*range, core::Bytes(plaintext.begin() + static_cast<std::ptrdiff_t>(start),
                                  plaintext.begin() + static_cast<std::ptrdiff_t>(end)))
        << row.offset << "+" << row.length;
  }
}

TEST(DecryptBlobReader, ReadsAndAuthenticatesOnlyOverlappingChunks) {
  const core::Bytes plaintext = pattern(3 * C);
  core::Bytes blob = *encrypt_blob(kKey, plaintext);
  const std::uint64_t stride = C + 16;

  RecordingSource source(blob);
  auto middle = decrypt_blob_reader(kKey, source, blob.size(), C + 10, 20);
  ASSERT_TRUE(middle);
  EXPECT_EQ(source.seeks, (std::vector<std::uint64_t>{0, 16 + stride}));

  // Damage in chunk 2 is invisible to a range inside chunk 0 and fatal to one touching chunk 2.
  blob[16 + 2 * stride + 3] ^= 0x40;
  MemoryBlobSource damaged(blob);
  EXPECT_TRUE(decrypt_blob_reader(kKey, damaged, blob.size(), 0, C));
  EXPECT_EQ(decrypt_blob_reader(kKey, damaged, blob.size(), C, C + 1).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));

  // A damaged chunk-size field (2^32 - 1) with a total size claiming a terabyte: the read of the
  // first chunk runs into the end of the source instead of allocating the claimed chunk.
  core::Bytes huge_header = blob;
  std::fill(huge_header.begin() + 5, huge_header.begin() + 9, 0xff);
  MemoryBlobSource lying(huge_header);
  EXPECT_EQ(decrypt_blob_reader(kKey, lying, std::uint64_t{1} << 40, 0, 10).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));

  // A caller's total size larger than the file: the last chunk's read hits the end of file.
  MemoryBlobSource short_file(core::ByteView(blob).first(blob.size() - 20));
  EXPECT_EQ(decrypt_blob_reader(kKey, short_file, blob.size(), 3 * C - 1, 1).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
}

// Hands out at most one byte per read, as a pipe or an interrupted read may.
class TricklingSource final : public BlobSource {
 public:
  explicit TricklingSource(core::ByteView bytes) : inner_(bytes) {}
  core::Result<void> seek(std::uint64_t offset) override { return inner_.seek(offset); }
  core::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    return inner_.read(out.first(std::min<std::size_t>(out.size(), 1)));
  }

 private:
  MemoryBlobSource inner_;
};

TEST(DecryptBlobReader, RandomRangesMatchSlicesEvenWithShortReads) {
  const std::uint64_t p = 3 * C + 777;
  const core::Bytes plaintext = pattern(p);
  const core::Bytes blob = *encrypt_blob(kKey, plaintext);
  std::uint64_t x = 0x9e3779b97f4a7c15u;  // fixed seed: the same ranges on every run
  auto next = [&](std::uint64_t bound) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % bound;
  };
  for (int round = 0; round < 60; ++round) {
    const std::uint64_t offset = next(p + 10);
    const std::uint64_t length = round % 3 == 0 ? next(64) : next(2 * C);
    // Half the rounds read through a source without a view, whose chunks of differing lengths
    // (the last is short) pass through one reused chunk buffer.
    MemoryBlobSource in_memory(blob);
    RecordingSource read_through(blob);
    BlobSource& source = round % 2 == 0 ? static_cast<BlobSource&>(in_memory) : read_through;
    auto range = decrypt_blob_reader(kKey, source, blob.size(), offset, length);
    ASSERT_TRUE(range) << offset << "+" << length;
    const std::uint64_t start = std::min(offset, p);
    const std::uint64_t end = std::min(p, start + length);
    ASSERT_EQ(*range, core::Bytes(plaintext.begin() + static_cast<std::ptrdiff_t>(start),
                                  plaintext.begin() + static_cast<std::ptrdiff_t>(end)))
        << offset << "+" << length;
  }
  const core::Bytes small_plain = pattern(5000);
  const core::Bytes small = *encrypt_blob(kKey, small_plain);
  TricklingSource trickle(small);
  auto range = decrypt_blob_reader(kKey, trickle, small.size(), 100, 4000);
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, core::Bytes(small_plain.begin() + 100, small_plain.begin() + 4100));
}

class FailingSink final : public BlobSink {
 public:
  explicit FailingSink(int writes_before_failure) : left_(writes_before_failure) {}
  core::Result<void> write(core::ByteView) override {
    if (left_-- <= 0) {
      return core::fail(AppError::internal("disk full"));
    }
    return {};
  }
  core::Result<void> flush() override { return core::fail(AppError::internal("disk full")); }

 private:
  int left_;
};

TEST(BlobWriter, SinkAndIndexFailuresAreEncryptionFailures) {
  const AppError failed(AppErrorKind::MessageEncryptionFailed);
  EXPECT_EQ(blob_writer_new(kKey, std::make_unique<FailingSink>(0)).error(), failed);
  core::Bytes unused;
  EXPECT_EQ(blob_writer_new(core::Bytes(31), std::make_unique<MemoryBlobSink>(unused)).error(),
            failed);

  // Header written, first chunk write fails; the writer then refuses further use.
  auto writer = blob_writer_new(kKey, std::make_unique<FailingSink>(1));
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->write(pattern(C + 1)).error(), failed);
  EXPECT_EQ(writer->write(pattern(1)).error(), failed);
  EXPECT_EQ(std::move(*writer).finish().error(), failed);

  // The buffered last chunk's write fails at finish.
  auto last_write = blob_writer_new(kKey, std::make_unique<FailingSink>(1));
  ASSERT_TRUE(last_write);
  ASSERT_TRUE(last_write->write(pattern(10)));
  EXPECT_EQ(std::move(*last_write).finish().error(), failed);

  // Flush failure at finish.
  auto flushing = blob_writer_new(kKey, std::make_unique<FailingSink>(5));
  ASSERT_TRUE(flushing);
  EXPECT_EQ(std::move(*flushing).finish().error(), failed);

  // The last possible index may hold the last chunk but no chunk after which another follows.
  core::Bytes out;
  auto at_limit = blob_writer_new(kKey, std::make_unique<MemoryBlobSink>(out));
  ASSERT_TRUE(at_limit);
  BlobWriterTestAccess::set_next_index(*at_limit, bf::kMaxChunkIndex);
  ASSERT_TRUE(at_limit->write(pattern(C)));
  EXPECT_EQ(at_limit->write(pattern(1)).error(), failed);

  core::Bytes last_out;
  auto last_ok = blob_writer_new(kKey, std::make_unique<MemoryBlobSink>(last_out));
  ASSERT_TRUE(last_ok);
  BlobWriterTestAccess::set_next_index(*last_ok, bf::kMaxChunkIndex);
  ASSERT_TRUE(last_ok->write(pattern(10)));
  EXPECT_TRUE(std::move(*last_ok).finish());
}

// A memory sink that offers held chunks and keeps what a writer gives back of them.
class WatchedHeldSink final : public BlobSink {
 public:
  WatchedHeldSink(core::Bytes& out, std::vector<core::Bytes>& dropped)
      : out_(out), dropped_(dropped) {}
  core::Result<void> write(core::ByteView bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  core::Result<void> flush() override { return {}; }
  bool hold_chunk() override {
    at_ = out_.size();
    return true;
  }
  std::span<std::uint8_t> append_held(core::ByteView bytes, std::size_t room) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    out_.resize(out_.size() + room);
    return std::span<std::uint8_t>(out_).subspan(at_);
  }
  void release_held(std::size_t drop) override {
    if (drop > 0) {
      dropped_.emplace_back(out_.end() - static_cast<std::ptrdiff_t>(drop), out_.end());
      out_.resize(out_.size() - drop);
    }
  }

 private:
  core::Bytes& out_;
  std::vector<core::Bytes>& dropped_;
  std::size_t at_ = 0;
};

TEST(BlobWriter, PlaintextOfAnUnsealedHeldChunkIsWipedAndGivenBack) {
  // However a writer ends before sealing its open chunk, the chunk's plaintext is wiped where
  // it lies in the sink and taken out of the output; sealed chunks stay.
  const core::Bytes plaintext = pattern(C + 1000);
  core::Bytes other_out;
  struct Case {
    const char* name;
    std::size_t written;
    std::function<void(std::optional<BlobWriter>&)> end;
  };
  const Case cases[] = {
      {"destroyed", 1000, [](std::optional<BlobWriter>& w) { w.reset(); }},
      {"destroyed after a sealed chunk", C + 1000, [](std::optional<BlobWriter>& w) { w.reset(); }},
      {"assigned over", 1000,
       [&other_out](std::optional<BlobWriter>& w) {
         *w = std::move(*blob_writer_new(kKey, std::make_unique<MemoryBlobSink>(other_out)));
         w.reset();
       }},
      {"refused at the chunk index limit", C,
       [](std::optional<BlobWriter>& w) {
         BlobWriterTestAccess::set_next_index(*w, bf::kMaxChunkIndex);
         EXPECT_FALSE(w->write(pattern(1)));
         w.reset();
       }},
  };
  for (const auto& c : cases) {
    core::Bytes out;
    std::vector<core::Bytes> dropped;
    auto created =
        blob_writer_with_prefix(kKey, std::make_unique<WatchedHeldSink>(out, dropped), kPrefix);
    ASSERT_TRUE(created) << c.name;
    std::optional<BlobWriter> writer(std::move(*created));
    ASSERT_TRUE(writer->write(core::ByteView(plaintext).first(c.written))) << c.name;
    c.end(writer);
    const std::size_t open = c.written > C ? c.written - C : c.written;
    ASSERT_EQ(dropped.size(), 1u) << c.name;
    EXPECT_EQ(dropped[0], core::Bytes(open, 0)) << c.name;
    const std::size_t sealed = c.written > C ? C + 16 : 0;
    EXPECT_EQ(out.size(), 16 + sealed) << c.name;
    if (sealed > 0) {
      const core::Bytes whole = *encrypt_blob_with_prefix(kKey, plaintext, kPrefix);
      EXPECT_EQ(out, core::Bytes(whole.begin(), whole.begin() + 16 + C + 16)) << c.name;
    }
  }
}

TEST(BlobFiles, StreamToFileThenReadWholeAndRanged) {
  testing::TempDir dir;
  const auto path = dir.file("blob.enc");
  const core::Bytes plaintext = pattern(C + 12345);
  {
    auto sink = FileBlobSink::create(path);
    ASSERT_TRUE(sink);
    auto writer = blob_writer_new(kKey, std::move(*sink));
    ASSERT_TRUE(writer);
    // Small pieces exercise the sink's buffer, big ones its pass-through path.
    ASSERT_TRUE(writer->write(core::ByteView(plaintext).first(10)));
    ASSERT_TRUE(writer->write(core::ByteView(plaintext).subspan(10, C)));
    ASSERT_TRUE(writer->write(core::ByteView(plaintext).subspan(10 + C)));
    ASSERT_TRUE(std::move(*writer).finish());
  }
  const core::Bytes file = testing::read_file(path);
  EXPECT_EQ(file.size(), expected_size(plaintext.size()));
  EXPECT_EQ(*decrypt_blob_bytes(kKey, file), plaintext);

  auto source = FileBlobSource::open(path);
  ASSERT_TRUE(source);
  const std::uint64_t total = *(*source)->size();
  auto range = decrypt_blob_reader(kKey, **source, total, C - 3, 6);
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, core::Bytes(plaintext.begin() + C - 3, plaintext.begin() + C + 3));

  EXPECT_FALSE(FileBlobSource::open(dir.file("missing")));
  EXPECT_FALSE(FileBlobSink::create(dir.file("no/such/dir")));
}

TEST(BlobFiles, SystemWriteAndReadErrorsBecomeBlobErrors) {
  // A full disk: /dev/full accepts the open and fails every write with ENOSPC. The header sits
  // in the sink's buffer, so the failure shows at the first chunk or at the final flush.
  if (std::filesystem::exists("/dev/full")) {
    auto sink = FileBlobSink::create("/dev/full");
    ASSERT_TRUE(sink);
    auto writer = blob_writer_new(kKey, std::move(*sink));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(pattern(10)));
    EXPECT_EQ(std::move(*writer).finish().error(), AppError(AppErrorKind::MessageEncryptionFailed));

    auto big_sink = FileBlobSink::create("/dev/full");
    ASSERT_TRUE(big_sink);
    auto big = blob_writer_new(kKey, std::move(*big_sink));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->write(pattern(2 * C)).error(), AppError(AppErrorKind::MessageEncryptionFailed));
  }
  // Reading a directory fails with EISDIR.
  testing::TempDir dir;
  auto source = FileBlobSource::open(dir.path());
  ASSERT_TRUE(source);
  EXPECT_EQ(decrypt_blob_reader(kKey, **source, 1000, 0, 10).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
}

// The chunks of a blob sealed apart, in any order, and joined after the header: the very file a
// writer of the same prefix makes, which every reader opens.
TEST(EncryptedBlob, ChunksSealedApartMakeTheWritersFile) {
  auto aead = ChaCha20Poly1305::create(kKey);
  ASSERT_TRUE(aead);
  for (std::size_t p : {std::size_t{0}, std::size_t{1}, C, C + 1, 3 * C, 3 * C - 5}) {
    SCOPED_TRACE(p);
    const core::Bytes plaintext = pattern(p);
    const std::size_t chunks = std::max<std::size_t>((p + C - 1) / C, 1);
    std::vector<core::Bytes> sealed(chunks);
    for (std::size_t k = chunks; k-- > 0;) {  // the last first
      const core::ByteView plain =
          core::ByteView(plaintext).subspan(k * C, std::min(C, p - std::min(p, k * C)));
      sealed[k].resize(plain.size() + bf::kTagSize);
      ASSERT_TRUE(seal_blob_chunk(*aead, kPrefix, k, k + 1 == chunks, plain, sealed[k]));
    }
    const bf::Header header = bf::make_header(kPrefix);
    core::Bytes joined(header.begin(), header.end());
    for (const auto& piece : sealed) {
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(joined, stream(plaintext, C));
    auto opened = decrypt_blob_bytes(kKey, joined);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(EncryptedBlob, AChunkSealedApartMustHaveItsPlaceInTheLayout) {
  auto aead = ChaCha20Poly1305::create(kKey);
  ASSERT_TRUE(aead);
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t index;
    bool last;
    std::size_t out_size;  // 0: size + 16
  };
  const Case cases[] = {
      {"a short chunk that is not the last", C - 1, 0, false, 0},
      {"a chunk over the chunk size", C + 1, 0, true, 0},
      {"an empty last chunk after others", 0, 1, true, 0},
      {"an index past the format's", 1, std::uint64_t{bf::kMaxChunkIndex} + 1, true, 0},
      {"the format's last index with more to come", C, bf::kMaxChunkIndex, false, 0},
      {"room for no tag", 10, 0, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Bytes plain = pattern(c.size);
    core::Bytes out(c.out_size != 0 ? c.out_size : c.size + bf::kTagSize);
    auto sealed = seal_blob_chunk(*aead, kPrefix, c.index, c.last, plain, out);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind(), AppErrorKind::MessageEncryptionFailed);
  }
}

}  // namespace
}  // namespace halvo::crypto
