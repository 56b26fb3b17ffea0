#include "crypto/encrypted_blob.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "core/try.h"
#include "crypto/encrypted_blob_internal.h"
#include "crypto/random.h"
#include "crypto/secret.h"

namespace halvo::crypto {

namespace bf = blob_format;

namespace {

using core::AppErrorKind;

std::unexpected<core::AppError> encryption_failed() {
  return core::fail(AppErrorKind::MessageEncryptionFailed);
}
std::unexpected<core::AppError> decryption_failed() {
  return core::fail(AppErrorKind::MessageDecryptionFailed);
}

struct Layout {
  std::uint64_t chunk_size = 0;
  std::uint64_t chunks = 0;
  std::uint64_t plaintext = 0;
  bf::NoncePrefix prefix{};
};

// Faults in the pages of a fresh output on a short-lived helper thread while the calling thread
// fills the output from the front. The kernel zeroes each fresh page as it is faulted in (about a
// sixth of a whole-blob call on 64 MiB); the helper takes that zeroing to a second core and runs
// well ahead of the cipher, so the caller mostly finds its pages already there. Whichever thread
// reaches a page first faults it in, and a present page is left as it is, so the output is the
// same either way. The helper works in pieces and stops after the piece at hand once asked to:
// the object joins it on destruction, on every path out of the call, before the output can be
// freed or handed back. Where the advice is refused (kernels before 5.14) or no thread can be
// started, the caller faults its pages itself as before.
class PagesAhead {
 public:
  PagesAhead() = default;
  PagesAhead(std::uint8_t* begin, std::size_t size) {
    const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(kPage - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size + kPage - 1) & ~(kPage - 1);
    try {
      helper_ = std::jthread([first, last](const std::stop_token& stop) {
        for (std::uintptr_t at = first; at < last && !stop.stop_requested(); at += kPiece) {
          const std::uintptr_t n = last - at < kPiece ? last - at : kPiece;
          if (::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) {
            return;
          }
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: the caller faults the pages in itself.
    }
  }

 private:
  static constexpr std::uintptr_t kPage = 4096;
  // One huge page per call: the helper answers a stop request within a fraction of a
  // millisecond.
  static constexpr std::uintptr_t kPiece = std::uintptr_t{2} << 20;
  std::jthread helper_;
};

// From this size on a fresh output is faulted in ahead by a helper thread: below it the
// thread's start costs about as much as the zeroing it moves.
constexpr std::size_t kFaultAheadSize = std::size_t{16} << 20;

// Reserves capacity for a large output and, when the reservation is fresh (its pages not yet
// touched), asks the kernel for transparent huge pages over it: a 64 MiB buffer then costs 32
// page faults instead of 16384, which otherwise take two thirds of the time of a whole-blob call.
// The request is rounded so that the allocator's mapping (the request, a 16-byte block header,
// rounded up to pages) is a whole number of huge pages; the kernel then places such a mapping
// on a huge-page boundary, so the first and last few megabytes get huge pages too instead of
// hundreds of small faults. Where neither happens (another allocator, huge pages off), only
// the aligned interior is advised, and where the advice fails nothing changes. A fresh output
// of kFaultAheadSize or more is then faulted in ahead of the caller (PagesAhead), as far as
// `capacity` reaches, when `fault_ahead` says that the output will certainly reach that size;
// the result must live until the output is written.
[[nodiscard]] PagesAhead reserve_large(core::Bytes& out, std::size_t capacity, bool fault_ahead) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kHeaderSlack = 32;
  // MADV_COLLAPSE (Linux 6.1), which glibc 2.36's headers do not name; older kernels refuse it.
  constexpr int kCollapse = 25;
  if (out.capacity() >= capacity) {
    return {};
  }
  if (capacity < 2 * kHuge || !out.empty()) {
    out.reserve(capacity);
    return {};
  }
  out.reserve((capacity + kHeaderSlack + kHuge - 1) / kHuge * kHuge - kHeaderSlack);
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t end = begin + out.capacity();
  const std::uintptr_t page = begin & ~(kPage - 1);
  const bool aligned = page % kHuge == 0;
  const std::uintptr_t first = aligned ? page : (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = aligned ? (end + kPage - 1) & ~(kPage - 1) : end & ~(kHuge - 1);
  if (last > first) {
    // Advice only: an error (no huge-page support) changes nothing.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  if (fault_ahead && capacity >= kFaultAheadSize) {
    // The helper faults the first huge page in too, as small pages and off this thread, which
    // costs this thread less than the collapse below (0.4 to 7 ms on 64 MiB).
    return PagesAhead(out.data(), capacity);
  }
  if (aligned && last - first >= kHuge) {
    // The allocator wrote its block header into the first page before the advice, so that huge
    // page would come as 511 separate small faults; one collapse makes it a huge page now.
    (void)::madvise(reinterpret_cast<void*>(first), kHuge, kCollapse);
  }
  return {};
}

// Makes out at least `end` bytes long. Bytes already there are kept (a reused buffer of the right
// size is not zero-filled again); new ones are added in small steps, because one large resize
// zero-fills with a memset that past a size threshold uses non-temporal stores: the chunk then
// leaves the cache just before the cipher writes it, costing a third of the throughput on 64 MiB.
void extend_to(core::Bytes& out, std::size_t end) {
  constexpr std::size_t kStep = 16 * 1024;
  while (out.size() + kStep < end) {
    out.resize(out.size() + kStep);
  }
  if (out.size() < end) {
    out.resize(end);
  }
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

std::uint64_t chunk_count(std::uint64_t plaintext) {
  return std::max<std::uint64_t>(ceil_div(plaintext, bf::kChunkSize), 1);
}

core::Result<Layout> parse_layout(core::ByteView head, std::uint64_t total) {
  if (head.size() < bf::kHeaderSize ||
      !std::equal(bf::kMagic.begin(), bf::kMagic.end(), head.begin()) || head[4] != bf::kVersion) {
    return decryption_failed();
  }
  Layout layout;
  layout.chunk_size = std::uint64_t{head[5]} | std::uint64_t{head[6]} << 8 |
                      std::uint64_t{head[7]} << 16 | std::uint64_t{head[8]} << 24;
  std::copy_n(head.begin() + 9, bf::kNoncePrefixSize, layout.prefix.begin());
  if (layout.chunk_size == 0 || total < bf::kHeaderSize + bf::kTagSize) {
    return decryption_failed();
  }
  const std::uint64_t body = total - bf::kHeaderSize;
  const std::uint64_t stride = layout.chunk_size + bf::kTagSize;
  layout.chunks = std::max<std::uint64_t>(ceil_div(body, stride), 1);
  if (layout.chunks - 1 > bf::kMaxChunkIndex) {
    return decryption_failed();
  }
  // The last chunk must hold its tag and, unless it is the only chunk, at least one plaintext
  // byte, as every writer makes it. Checking only body >= 16 N would let a file cut inside its
  // last chunk pass as a shorter plaintext whose last chunk no reader ever opens.
  const std::uint64_t last_len = body - (layout.chunks - 1) * stride;
  if (last_len < bf::kTagSize || (layout.chunks > 1 && last_len == bf::kTagSize)) {
    return decryption_failed();
  }
  layout.plaintext = body - bf::kTagSize * layout.chunks;
  return layout;
}

core::Result<void> read_exact(BlobSource& source, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = source.read(out);
    if (!n || *n == 0) {
      return decryption_failed();
    }
    out = out.subspan(*n);
  }
  return {};
}

// Reads len bytes into the first len bytes of chunk, growing it only past its current size
// and only as the bytes arrive: a total size that claims more than the source holds then fails
// at the end of the source instead of first allocating whatever a (possibly damaged)
// chunk-size field asks for. A chunk buffer reused for the next chunk is not zero-filled again.
core::Result<std::span<std::uint8_t>> read_chunk(BlobSource& source, core::Bytes& chunk,
                                                 std::uint64_t len) {
  constexpr std::size_t kStep = 1 << 20;
  std::size_t at = 0;
  while (at < len) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, len - at));
    if (chunk.size() < at + n) {
      chunk.resize(at + n);
    }
    HALVO_TRY(read_exact(source, std::span<std::uint8_t>(chunk).subspan(at, n)));
    at += n;
  }
  return std::span<std::uint8_t>(chunk).first(at);
}

// No exception leaves this library: an allocation that fails becomes the operation's error.
template <class F>
auto without_exceptions(AppErrorKind failure, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return core::fail(failure);
  } catch (const std::length_error&) {
    return core::fail(failure);
  }
}

}  // namespace

core::Result<void> encrypt_blob_into_with_prefix(core::ByteView key, core::ByteView plaintext,
                                                 const bf::NoncePrefix& prefix, core::Bytes& out) {
  const std::uint64_t chunks = chunk_count(plaintext.size());
  auto aead = ChaCha20Poly1305::create(key);
  if (chunks - 1 > bf::kMaxChunkIndex || !aead) {
    out.clear();
    return encryption_failed();
  }
  // Reserved once at the final size, then extended one chunk at a time so that any zero-fill
  // happens in cache just before the cipher overwrites it.
  const std::size_t total = bf::kHeaderSize + plaintext.size() + bf::kTagSize * chunks;
  out.resize(std::min(out.size(), total));
  const PagesAhead ahead = out.empty() ? reserve_large(out, total, true) : PagesAhead();
  out.reserve(total);
  extend_to(out, bf::kHeaderSize);
  const bf::Header header = bf::make_header(prefix);
  std::copy(header.begin(), header.end(), out.begin());
  std::size_t in = 0;
  std::size_t at = bf::kHeaderSize;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::size_t n = std::min<std::size_t>(bf::kChunkSize, plaintext.size() - in);
    extend_to(out, at + n + bf::kTagSize);
    const auto nonce = bf::chunk_nonce(prefix, static_cast<std::uint32_t>(i), i + 1 == chunks);
    if (!aead->seal_into(nonce, {}, plaintext.subspan(in, n),
                         std::span<std::uint8_t>(out).subspan(at, n + bf::kTagSize))) {
      out.clear();
      return encryption_failed();
    }
    in += n;
    at += n + bf::kTagSize;
  }
  return {};
}

core::Result<core::Bytes> encrypt_blob_with_prefix(core::ByteView key, core::ByteView plaintext,
                                                   const bf::NoncePrefix& prefix) {
  core::Bytes out;
  HALVO_TRY(encrypt_blob_into_with_prefix(key, plaintext, prefix, out));
  return out;
}

core::Result<void> encrypt_blob_into(core::ByteView key, core::ByteView plaintext,
                                     core::Bytes& out) {
  bf::NoncePrefix prefix{};
  random_bytes(prefix);
  return without_exceptions(AppErrorKind::MessageEncryptionFailed, [&] {
    return encrypt_blob_into_with_prefix(key, plaintext, prefix, out);
  });
}

core::Result<core::Bytes> encrypt_blob(core::ByteView key, core::ByteView plaintext) {
  return without_exceptions(AppErrorKind::MessageEncryptionFailed,
                            [&]() -> core::Result<core::Bytes> {
                              core::Bytes out;
                              HALVO_TRY(encrypt_blob_into(key, plaintext, out));
                              return out;
                            });
}

core::Result<std::uint64_t> blob_plaintext_len(core::ByteView head, std::uint64_t total_size) {
  HALVO_TRY_ASSIGN(auto layout, parse_layout(head, total_size));
  return layout.plaintext;
}

namespace {

core::Result<void> open_blob_into(core::ByteView key, core::ByteView blob, core::Bytes& out) {
  auto layout = parse_layout(blob, blob.size());
  auto aead = ChaCha20Poly1305::create(key);
  if (!layout || !aead) {
    secure_wipe(out);
    return decryption_failed();
  }
  out.resize(std::min<std::uint64_t>(out.size(), layout->plaintext));
  const PagesAhead ahead = out.empty() ? reserve_large(out, layout->plaintext, true) : PagesAhead();
  out.reserve(layout->plaintext);
  std::size_t at = 0;
  const std::uint64_t stride = layout->chunk_size + bf::kTagSize;
  // Every chunk is opened, the empty last chunk of an empty plaintext included: a file cut down
  // to a header and one tag must not read as empty content.
  for (std::uint64_t i = 0; i < layout->chunks; ++i) {
    const std::uint64_t start = bf::kHeaderSize + i * stride;
    const std::uint64_t len = std::min<std::uint64_t>(stride, blob.size() - start);
    const std::uint64_t plain = len - bf::kTagSize;
    const auto nonce =
        bf::chunk_nonce(layout->prefix, static_cast<std::uint32_t>(i), i + 1 == layout->chunks);
    extend_to(out, at + plain);
    if (!aead->open_into(nonce, {}, blob.subspan(start, len),
                         std::span<std::uint8_t>(out).subspan(at, plain))) {
      secure_wipe(out);
      return decryption_failed();
    }
    at += plain;
  }
  return {};
}

}  // namespace

core::Result<void> decrypt_blob_into(core::ByteView key, core::ByteView blob, core::Bytes& out) {
  return without_exceptions(AppErrorKind::MessageDecryptionFailed,
                            [&] { return open_blob_into(key, blob, out); });
}

core::Result<core::Bytes> decrypt_blob_bytes(core::ByteView key, core::ByteView blob) {
  return without_exceptions(AppErrorKind::MessageDecryptionFailed,
                            [&]() -> core::Result<core::Bytes> {
                              core::Bytes out;
                              HALVO_TRY(decrypt_blob_into(key, blob, out));
                              return out;
                            });
}

namespace {

core::Result<core::Bytes> read_blob_range(core::ByteView key, BlobSource& source,
                                          std::uint64_t total_size, std::uint64_t offset,
                                          std::uint64_t length) {
  bf::Header header{};
  if (!source.seek(0)) {
    return decryption_failed();
  }
  HALVO_TRY(read_exact(source, header));
  HALVO_TRY_ASSIGN(auto layout, parse_layout(header, total_size));
  const std::uint64_t p = layout.plaintext;
  const std::uint64_t start = std::min(offset, p);
  const std::uint64_t end =
      std::min(p, length > std::numeric_limits<std::uint64_t>::max() - start ? p : start + length);
  if (start >= end) {
    return core::Bytes{};
  }
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) {
    return decryption_failed();
  }
  const std::uint64_t c = layout.chunk_size;
  const std::uint64_t stride = c + bf::kTagSize;
  core::Bytes out;
  // The output is faulted in ahead only when the source holds the whole claimed size: a total
  // size that claims more than a file holds must fail at the end of the file, not first commit
  // memory for all of it. Declared after out: the helper is joined before out is freed or
  // returned.
  const bool backed = source.view(0, static_cast<std::size_t>(total_size)).has_value();
  const PagesAhead ahead = reserve_large(out, end - start, backed);
  core::Bytes chunk;
  for (std::uint64_t i = start / c; i <= (end - 1) / c; ++i) {
    const std::uint64_t pos = bf::kHeaderSize + i * stride;
    const std::uint64_t len = std::min<std::uint64_t>(stride, total_size - pos);
    const std::uint64_t plain = len - bf::kTagSize;
    const auto nonce =
        bf::chunk_nonce(layout.prefix, static_cast<std::uint32_t>(i), i + 1 == layout.chunks);
    // A source in memory is opened in place; others are read into the chunk buffer.
    const auto in_memory = source.view(pos, static_cast<std::size_t>(len));
    core::ByteView sealed;
    if (in_memory) {
      sealed = *in_memory;
    } else {
      auto read = source.seek(pos) ? read_chunk(source, chunk, len) : decryption_failed();
      if (!read) {
        secure_wipe(out);
        return decryption_failed();
      }
      sealed = *read;
    }
    const std::uint64_t chunk_start = i * c;
    const std::uint64_t from = start > chunk_start ? start - chunk_start : 0;
    const std::uint64_t to = std::min(plain, end - chunk_start);
    const std::size_t at = out.size();
    // A chunk wholly inside the range is opened straight into the result; a partly covered one
    // is opened in place and its slice copied.
    const bool whole = from == 0 && to == plain;
    if (whole) {
      extend_to(out, at + plain);
    } else if (chunk.size() < plain) {
      chunk.resize(plain);
    }
    const auto target = whole ? std::span<std::uint8_t>(out).subspan(at, plain)
                              : std::span<std::uint8_t>(chunk).first(plain);
    if (!aead->open_into(nonce, {}, sealed, target)) {
      secure_wipe(out);
      return decryption_failed();
    }
    if (!whole) {
      out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(from),
                 chunk.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  secure_wipe(chunk);
  return out;
}

}  // namespace

core::Result<core::Bytes> decrypt_blob_reader(core::ByteView key, BlobSource& source,
                                              std::uint64_t total_size, std::uint64_t offset,
                                              std::uint64_t length) {
  return without_exceptions(AppErrorKind::MessageDecryptionFailed, [&] {
    return read_blob_range(key, source, total_size, offset, length);
  });
}

BlobWriter::BlobWriter(ChaCha20Poly1305 aead, std::unique_ptr<BlobSink> sink,
                       const bf::NoncePrefix& prefix)
    : aead_(std::move(aead)),
      sink_(std::move(sink)),
      prefix_(prefix),
      buffer_(bf::kChunkSize + bf::kTagSize) {}

// A moved-from writer has no sink and nothing buffered.
BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : aead_(std::move(other.aead_)),
      sink_(std::move(other.sink_)),
      prefix_(other.prefix_),
      next_index_(other.next_index_),
      buffer_(std::move(other.buffer_)),
      held_(std::exchange(other.held_, false)),
      held_bytes_(std::exchange(other.held_bytes_, {})),
      buffered_(std::exchange(other.buffered_, 0)) {}

BlobWriter& BlobWriter::operator=(BlobWriter&& other) noexcept {
  if (this != &other) {
    wipe_open_chunk();
    secure_wipe(buffer_);
    aead_ = std::move(other.aead_);
    sink_ = std::move(other.sink_);
    prefix_ = other.prefix_;
    next_index_ = other.next_index_;
    buffer_ = std::move(other.buffer_);
    held_ = std::exchange(other.held_, false);
    held_bytes_ = std::exchange(other.held_bytes_, {});
    buffered_ = std::exchange(other.buffered_, 0);
  }
  return *this;
}

BlobWriter::~BlobWriter() {
  wipe_open_chunk();
  secure_wipe(buffer_);
}

void BlobWriter::wipe_open_chunk() noexcept {
  // A held chunk is open only while the writer has its sink, and the sink was not called since
  // it last gave the chunk's place.
  if (held_ && sink_) {
    secure_wipe(held_bytes_);
    sink_->release_held(held_bytes_.size());
  }
  held_ = false;
  held_bytes_ = {};
  buffered_ = 0;
}

core::Result<void> BlobWriter::add_to_chunk(core::ByteView bytes) {
  if (buffered_ == 0) {
    held_ = sink_->hold_chunk();
  }
  if (!held_) {
    std::copy_n(bytes.begin(), bytes.size(),
                buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_));
    buffered_ += bytes.size();
    return {};
  }
  held_bytes_ = sink_->append_held(bytes, 0);
  buffered_ += bytes.size();
  if (held_bytes_.size() != buffered_) {
    held_bytes_ = held_bytes_.first(std::min(held_bytes_.size(), buffered_));
    wipe_open_chunk();
    sink_.reset();
    return encryption_failed();
  }
  return {};
}

core::Result<BlobWriter> blob_writer_with_prefix(core::ByteView key, std::unique_ptr<BlobSink> sink,
                                                 const bf::NoncePrefix& prefix) {
  if (!sink) {
    return encryption_failed();
  }
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) {
    return encryption_failed();
  }
  const bf::Header header = bf::make_header(prefix);
  if (!sink->write(header)) {
    return encryption_failed();
  }
  return BlobWriter(std::move(*aead), std::move(sink), prefix);
}

core::Result<void> seal_blob_chunk(ChaCha20Poly1305& aead, const bf::NoncePrefix& prefix,
                                   std::uint64_t index, bool last, core::ByteView plaintext,
                                   std::span<std::uint8_t> out) {
  const bool size_fits =
      last ? plaintext.size() <= bf::kChunkSize && (!plaintext.empty() || index == 0)
           : plaintext.size() == bf::kChunkSize;
  if (!size_fits || index > bf::kMaxChunkIndex || (!last && index == bf::kMaxChunkIndex) ||
      out.size() != plaintext.size() + bf::kTagSize) {
    return encryption_failed();
  }
  const bf::ChunkNonce nonce = bf::chunk_nonce(prefix, static_cast<std::uint32_t>(index), last);
  if (!aead.seal_into(nonce, {}, plaintext, out)) {
    return encryption_failed();
  }
  return {};
}

bf::NoncePrefix new_blob_prefix() {
  bf::NoncePrefix prefix{};
  random_bytes(prefix);
  return prefix;
}

core::Result<BlobWriter> BlobWriter::create(core::ByteView key, std::unique_ptr<BlobSink> sink) {
  bf::NoncePrefix prefix{};
  random_bytes(prefix);
  return blob_writer_with_prefix(key, std::move(sink), prefix);
}

core::Result<bf::ChunkNonce> BlobWriter::next_nonce(bool last) const {
  if (!sink_ || next_index_ > bf::kMaxChunkIndex || (!last && next_index_ == bf::kMaxChunkIndex)) {
    return encryption_failed();
  }
  return bf::chunk_nonce(prefix_, static_cast<std::uint32_t>(next_index_), last);
}

core::Result<void> BlobWriter::seal_direct(core::ByteView plaintext) {
  HALVO_TRY_ASSIGN(const auto nonce, next_nonce(false));
  const std::size_t size = plaintext.size() + bf::kTagSize;
  const auto room = sink_->append_room(size);
  const bool in_place = !room.empty();
  const auto out = in_place ? room : std::span<std::uint8_t>(buffer_).first(size);
  if (!aead_.seal_into(nonce, {}, plaintext, out) || (!in_place && !sink_->write(out))) {
    // The sink may hold part of a chunk now; the writer cannot continue.
    sink_.reset();
    return encryption_failed();
  }
  ++next_index_;
  return {};
}

core::Result<void> BlobWriter::seal_buffered(bool last) {
  HALVO_TRY_ASSIGN(const auto nonce, next_nonce(last));
  // Sealed where it lies: the ciphertext replaces the plaintext byte for byte and the tag goes
  // after it, so the memory needs no wiping afterwards and no second buffer is involved.
  std::span<std::uint8_t> chunk;
  if (held_) {
    held_bytes_ = sink_->append_held({}, bf::kTagSize);
    chunk = held_bytes_;
  } else {
    chunk = std::span<std::uint8_t>(buffer_).first(buffered_ + bf::kTagSize);
  }
  bool written = chunk.size() == buffered_ + bf::kTagSize &&
                 aead_.seal_into(nonce, {}, chunk.first(buffered_), chunk).has_value();
  if (!written) {
    wipe_open_chunk();
    secure_wipe(buffer_);
  } else if (held_) {
    sink_->release_held(0);
  } else {
    written = sink_->write(chunk).has_value();
  }
  held_ = false;
  held_bytes_ = {};
  buffered_ = 0;
  if (!written) {
    sink_.reset();
    return encryption_failed();
  }
  ++next_index_;
  return {};
}

core::Result<void> BlobWriter::write(core::ByteView bytes) {
  if (!sink_) {
    return encryption_failed();
  }
  while (!bytes.empty()) {
    if (buffered_ == bf::kChunkSize) {
      HALVO_TRY(seal_buffered(false));
    }
    // With nothing buffered and more than a chunk at hand, the next chunk is certainly not the
    // last: seal it straight from the input instead of copying it through the buffer.
    if (buffered_ == 0 && bytes.size() > bf::kChunkSize) {
      HALVO_TRY(seal_direct(bytes.first(bf::kChunkSize)));
      bytes = bytes.subspan(bf::kChunkSize);
      continue;
    }
    const std::size_t n = std::min(bytes.size(), bf::kChunkSize - buffered_);
    HALVO_TRY(add_to_chunk(bytes.first(n)));
    bytes = bytes.subspan(n);
  }
  return {};
}

core::Result<void> BlobWriter::finish() && {
  // Whatever happens, the key copy and the sink are gone when this returns.
  BlobWriter self(std::move(*this));
  HALVO_TRY(self.seal_buffered(true));
  if (!self.sink_->flush()) {
    return encryption_failed();
  }
  return {};
}

}  // namespace halvo::crypto
