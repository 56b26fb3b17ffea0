// Internal entry points of the encrypted-blob code for tests: a fixed nonce prefix (to compare
// the whole and the streaming writer byte for byte) and the writer's chunk counter.
#pragma once

#include "crypto/encrypted_blob.h"

namespace halvo::crypto {

[[nodiscard]] core::Result<core::Bytes> encrypt_blob_with_prefix(
    core::ByteView key, core::ByteView plaintext, const blob_format::NoncePrefix& prefix);

[[nodiscard]] core::Result<void> encrypt_blob_into_with_prefix(
    core::ByteView key, core::ByteView plaintext, const blob_format::NoncePrefix& prefix,
    core::Bytes& out);

[[nodiscard]] core::Result<BlobWriter> blob_writer_with_prefix(
    core::ByteView key, std::unique_ptr<BlobSink> sink, const blob_format::NoncePrefix& prefix);

struct BlobWriterTestAccess {
  static void set_next_index(BlobWriter& writer, std::uint64_t index) {
    writer.next_index_ = index;
  }
};

}  // namespace halvo::crypto
