// The pool of received chunks' plaintext buffers (chunk_buffer_pool.h).
#include "storage/chunk_buffer_pool.h"

#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "crypto/secret.h"

namespace halvo::storage::detail {
namespace {

struct Pool {
  Pool() { kept.reserve(kChunkBuffersKept); }  // so that keeping a buffer never allocates
  std::mutex mutex;                            // guards kept
  std::vector<core::Bytes> kept;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

core::Bytes take_chunk_buffer() {
  Pool& p = pool();
  std::lock_guard guard(p.mutex);
  if (p.kept.empty()) {
    return {};
  }
  core::Bytes buffer = std::move(p.kept.back());
  p.kept.pop_back();
  return buffer;
}

void give_chunk_buffer(core::Bytes buffer) noexcept {
  if (buffer.capacity() == 0) {
    return;
  }
  // Outside the lock: wiping a chunk takes a while, and nothing else touches this buffer. Its
  // plaintext is its bytes up to its length: past it lie at most the tag bytes of the
  // ciphertext it was opened from.
  crypto::secure_wipe(std::span<std::uint8_t>(buffer));
  if (buffer.capacity() > kChunkBufferMaxCapacity) {
    return;
  }
  Pool& p = pool();
  std::lock_guard guard(p.mutex);
  if (p.kept.size() < kChunkBuffersKept) {
    p.kept.push_back(std::move(buffer));
  }
}

}  // namespace halvo::storage::detail
