// Encrypted attachment files (layout in blob_format.h) under the storage key: whole-buffer
// sealing and opening, ranged reads that open only the chunks a range touches, and a streaming
// writer whose output is byte-identical to the whole-buffer form.
//
// Blocking work: run on the blocking pool. Keys are 32 bytes. Sealing failures (including sink
// errors) are MessageEncryptionFailed, opening failures (bad header, bad lengths, a failed tag,
// read or seek errors) MessageDecryptionFailed; no partial plaintext is ever returned.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/aead.h"
#include "crypto/blob_format.h"
#include "crypto/blob_io.h"

namespace halvo::crypto {

// Seals a whole plaintext with a fresh random nonce prefix.
[[nodiscard]] core::Result<core::Bytes> encrypt_blob(core::ByteView key, core::ByteView plaintext);

// Opens a whole blob; every chunk is authenticated.
[[nodiscard]] core::Result<core::Bytes> decrypt_blob_bytes(core::ByteView key, core::ByteView blob);

// The same two operations writing into a caller's vector, whose earlier content is replaced and
// whose capacity is reused: callers that seal or open many large blobs avoid a fresh allocation,
// and its page faults, per call. On failure out is empty (and wiped, when opening).
[[nodiscard]] core::Result<void> encrypt_blob_into(core::ByteView key, core::ByteView plaintext,
                                                   core::Bytes& out);
[[nodiscard]] core::Result<void> decrypt_blob_into(core::ByteView key, core::ByteView blob,
                                                   core::Bytes& out);

// The plaintext length of a blob from its first bytes (at least the 16-byte header) and its
// total size. Checks the header and that the sizes fit the chunk layout.
[[nodiscard]] core::Result<std::uint64_t> blob_plaintext_len(core::ByteView head,
                                                             std::uint64_t total_size);

// The plaintext bytes [offset, offset + length) of a blob of total_size bytes read from source,
// clamped to the plaintext. Reads and authenticates only the overlapping chunks, holding one
// chunk at a time. An empty range (offset at or past the end, or length 0) gives empty bytes.
[[nodiscard]] core::Result<core::Bytes> decrypt_blob_reader(core::ByteView key, BlobSource& source,
                                                            std::uint64_t total_size,
                                                            std::uint64_t offset,
                                                            std::uint64_t length);

// One chunk of a blob sealed apart from the others, for a writer that seals a blob's chunks side
// by side and writes them in order after the header of make_header(prefix): chunk `index` of
// the blob whose nonce prefix is `prefix`, its last chunk when `last`, sealed into out
// (plaintext.size() + 16 bytes). The chunks so made, in index order after that header, are
// byte for byte the blob a BlobWriter with that prefix writes of the same plaintext. A chunk
// that is not the last holds exactly kChunkSize bytes and the last 1 to kChunkSize (0 only as
// the only chunk): anything else, or an index past the format's, is MessageEncryptionFailed.
// Each (prefix, index) may be sealed once only: a nonce used twice under one key gives the
// cipher away. Use one aead per thread.
[[nodiscard]] core::Result<void> seal_blob_chunk(ChaCha20Poly1305& aead,
                                                 const blob_format::NoncePrefix& prefix,
                                                 std::uint64_t index, bool last,
                                                 core::ByteView plaintext,
                                                 std::span<std::uint8_t> out);

// A fresh random nonce prefix for a blob.
[[nodiscard]] blob_format::NoncePrefix new_blob_prefix();

// Streaming writer: owns the sink and a context holding a copy of the key (wiped when the
// writer ends). Holds at most one chunk of plaintext, in its own buffer or in a room the sink
// holds for it, and wipes it there if it ends before sealing it. Owned by one caller at a time.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&&) noexcept;
  BlobWriter& operator=(BlobWriter&&) noexcept;
  ~BlobWriter();

  // Writes the header to the sink.
  [[nodiscard]] static core::Result<BlobWriter> create(core::ByteView key,
                                                       std::unique_ptr<BlobSink> sink);
  // Appends plaintext; a full chunk is sealed only once more data arrives, so the final chunk
  // is empty only for an empty plaintext.
  [[nodiscard]] core::Result<void> write(core::ByteView bytes);
  // Seals the buffered rest as the last chunk, flushes the sink and releases it and the key.
  [[nodiscard]] core::Result<void> finish() &&;

 private:
  friend struct BlobWriterTestAccess;
  friend core::Result<BlobWriter> blob_writer_with_prefix(core::ByteView key,
                                                          std::unique_ptr<BlobSink> sink,
                                                          const blob_format::NoncePrefix& prefix);
  BlobWriter(ChaCha20Poly1305 aead, std::unique_ptr<BlobSink> sink,
             const blob_format::NoncePrefix& prefix);
  // The nonce of the next chunk, or an error when its index is out of range (a chunk that is
  // not the last needs an index for the chunk after it) or the writer has failed.
  core::Result<blob_format::ChunkNonce> next_nonce(bool last) const;
  // Seals a whole chunk that is not the last straight from the caller's bytes, into the sink's
  // room when it gives one and else into the (empty) buffer, and writes it to the sink.
  core::Result<void> seal_direct(core::ByteView plaintext);
  // Seals the buffered plaintext in place; from the writer's buffer it is then written to the
  // sink, in a held chunk it is already there.
  core::Result<void> seal_buffered(bool last);
  // Copies plaintext into the open chunk, in the sink's held chunk or in the buffer.
  core::Result<void> add_to_chunk(core::ByteView bytes);
  // Wipes the open chunk's plaintext wherever it lies and forgets it.
  void wipe_open_chunk() noexcept;

  ChaCha20Poly1305 aead_;
  std::unique_ptr<BlobSink> sink_;
  blob_format::NoncePrefix prefix_{};
  std::uint64_t next_index_ = 0;
  // One sealed chunk long, allocated once: unless the sink holds a room for it, the open
  // chunk's plaintext is its first buffered_ bytes and is sealed there in place, so that the
  // buffer holds ciphertext, not plaintext, once it is handed to the sink. Sinks without room
  // in memory also get direct chunks here.
  core::Bytes buffer_;
  // Whether the open chunk lies in the sink (a held chunk): its plaintext is then copied
  // straight to where its ciphertext goes, and held_bytes_ is where the sink last said it is.
  bool held_ = false;
  std::span<std::uint8_t> held_bytes_;
  std::size_t buffered_ = 0;
};

[[nodiscard]] inline core::Result<BlobWriter> blob_writer_new(core::ByteView key,
                                                              std::unique_ptr<BlobSink> sink) {
  return BlobWriter::create(key, std::move(sink));
}
[[nodiscard]] inline core::Result<void> blob_writer_write(BlobWriter& writer,
                                                          core::ByteView bytes) {
  return writer.write(bytes);
}
[[nodiscard]] inline core::Result<void> blob_writer_finish(BlobWriter writer) {
  return std::move(writer).finish();
}

}  // namespace halvo::crypto
