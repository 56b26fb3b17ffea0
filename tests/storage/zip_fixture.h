// Archive helpers of the backup tests: the bytes of an archive built in a libzip buffer, and an
// archive whose member claims another size than it holds.
#pragma once

#include <zip.h>

#include <cstdint>

#include "core/bytes.h"

namespace halvo::storage::testing {

// The bytes of the archive in `buffer` (closed and kept by the caller); the buffer is freed.
[[nodiscard]] core::Bytes take_zip_buffer(zip_source_t* buffer);

// The archive with the member's uncompressed size, in its local and central headers, set to
// `size`: a member claiming more than it holds, or holding more than it claims.
[[nodiscard]] core::Bytes with_declared_size(core::Bytes zip, std::uint32_t size);

}  // namespace halvo::storage::testing
