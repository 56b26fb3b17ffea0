#include "core/allocator_settings.h"

#include <malloc.h>

namespace halvo::core {

namespace {

// glibc raises its mmap threshold to the size of each mmapped block freed (up to 32 MiB) and
// its trim threshold to twice that. After one large request body or frame has come and gone,
// a thread arena's free top of up to 64 MiB is never handed back, and malloc_trim does not
// shrink thread arenas' tops at all: a hostile peer's burst left megabytes resident for good.
// Fixed values end that adjustment. Blocks from 512 KiB up are mapped on their own and go back
// to the system when freed: a burst of large request bodies (up to 1 MiB each) read side by side
// on many connections otherwise left tens of megabytes of free arena pages resident, between
// live blocks where no trim reaches them. Smaller blocks (Yamux chunks, Noise frames, stream
// buffers) still come from the arenas; a free top beyond kTrimThreshold goes back at once.
constexpr int kMmapThreshold = 512 * 1024;
constexpr int kTrimThreshold = 1024 * 1024;

}  // namespace

void apply_allocator_settings() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace halvo::core
