// Plaintext buffers of received attachment chunks, handed back once the running assembly has
// written and hashed a chunk and taken again to open the next received chunk into. A new
// 256 KiB vector for every chunk was allocated, zero-filled and faulted in page by page on the
// blocking pool, on the path each chunk waits on before its answer.
//
// A buffer is wiped when it is given back, where the old code let the vector go: the pool only
// ever holds zeros. It keeps at most kKept buffers of at most kMaxCapacity bytes each and frees
// any other. Thread-safe.
#pragma once

#include <cstddef>

#include "core/bytes.h"

namespace halvo::storage::detail {

inline constexpr std::size_t kChunkBuffersKept = 16;
inline constexpr std::size_t kChunkBufferMaxCapacity = std::size_t{2} << 20;

// A kept buffer (its bytes all zero, its length that of its last chunk, so that decoding the
// next chunk into it fills only what it adds), or an empty new one.
[[nodiscard]] core::Bytes take_chunk_buffer();

// Wipes the buffer and keeps it for take_chunk_buffer, unless the pool is full or the buffer
// too large, when it is freed.
void give_chunk_buffer(core::Bytes buffer) noexcept;

}  // namespace halvo::storage::detail
