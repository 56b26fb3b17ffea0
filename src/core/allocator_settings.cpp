#include "core/allocator_settings.h"

#include <malloc.h>

namespace halvo::core {

namespace {

// glibc raises its mmap threshold to the size of each mmapped block freed (up to 32 MiB) and
// its trim threshold to twice that. After one large request body or frame has come and gone,
// a thread arena's free top of up to 64 MiB is never handed back, and malloc_trim does not
// shrink thread arenas' tops at all: a hostile peer's burst left megabytes resident for good.
// Fixed values end that adjustment. Blocks up to kMmapThreshold still come from the arenas,
// as the adjusted threshold would have put them, so buffers reused by the streaming paths do
// not cost a mapping each; a free top beyond kTrimThreshold goes back at once.
constexpr int kMmapThreshold = 4 * 1024 * 1024;
constexpr int kTrimThreshold = 1024 * 1024;

}  // namespace

void apply_allocator_settings() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace halvo::core
