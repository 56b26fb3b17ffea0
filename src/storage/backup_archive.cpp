/*
 * Packs the backup's JSON text into a one-member zip archive in memory, and unpacks such an
 * archive or passes bare JSON through. On reading, the bytes pass the size limit, the signature
 * test, the checks on the archive's directory entry and then a bounded unpacking loop, and each
 * refusal gives the same error. On writing, libzip does the work inside zip_close: it pulls the
 * JSON through a callback that also reports progress, and the finished archive is read back from a
 * memory buffer. The buffer and the callback's state must therefore outlive the zip handle's
 * close.
 */
#include "storage/backup_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/c_handle.h"

namespace halvo::storage {
namespace {

constexpr std::array<std::uint8_t, 4> kZipSignature = {0x50, 0x4B, 0x03, 0x04};
constexpr std::size_t kReadBlockBytes = 1024 * 1024;
constexpr std::uint32_t kMemberMode = 0100644;  // regular file, rw-r--r--
// 1980-01-01 00:00:00 in MS-DOS form: the zip format's earliest date.
constexpr zip_uint16_t kDosTime = 0;
// Bits 9 and up count years since 1980, bits 5 to 8 hold the month and the low five bits the day,
// so this is 0 + 32 + 1 = 33.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

core::AppError integrity() {
  return core::AppError(core::AppErrorKind::BackupIntegrityFailed);
}

using Archive = core::CHandle<zip_t, zip_discard>;
using Member = core::CHandle<zip_file_t, zip_fclose>;
using Source = core::CHandle<zip_source_t, zip_source_free>;

// Serves the JSON text to the archive writer and reports how much of it has been packed.
struct PackSource {
  // A view, not a copy: the caller's text must stay in place until zip_close has returned.
  std::string_view json;
  const BackupProgress* progress;
  std::size_t offset = 0;
  // The last count handed to the progress callback; it trails offset by less than one block
  // between reports.
  std::uint64_t reported = 0;
  zip_error_t error{};
};

// libzip calls this with one command at a time while zip_close runs; `state` is the PackSource
// given to zip_source_function_create.
zip_int64_t pack_source_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* source = static_cast<PackSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      source->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Once the text is used up this gives 0, which libzip takes as the end of the data.
      const std::size_t n = std::min<std::size_t>(len, source->json.size() - source->offset);
      std::memcpy(data, source->json.data() + source->offset, n);
      source->offset += n;
      const std::uint64_t total = source->json.size();
      // With 20 MiB of text, reports come at 8 and 16 MiB and then at 20 MiB through `end`. The
      // test against total keeps the final zero-length read from reporting the end twice, and
      // empty text reports nothing here.
      const bool boundary = source->offset - source->reported >= kBackupPackBlockBytes;
      const bool end = source->offset == source->json.size() && source->reported != total;
      if ((boundary || end) && *source->progress) {
        // Reports at every 8 MiB boundary crossed (the grain the progress bar shows).
        source->reported =
            boundary && !end
                ? source->reported + kBackupPackBlockBytes * ((source->offset - source->reported) /
                                                              kBackupPackBlockBytes)
                : total;
        (*source->progress)("pack", source->reported, total);
      }
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = source->json.size();
      // Only the size is marked as known; libzip disregards fields whose valid bit is unset.
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, len);
    // Must not touch `source`: when zip_backup_json returns early, its PackSource is destroyed
    // before the archive handle is discarded, and the discard still sends this command.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list is variadic and ends at -1. Seeking is not offered, so the text is read front to
      // back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Call this before zip_error_fini, which frees the text that zip_error_strerror points to.
core::AppError writer_error(zip_error_t* error) {
  return core::AppError::internal(zip_error_strerror(error));
}

}  // namespace

std::uint64_t backup_json_bound(std::uint64_t file_bytes) noexcept {
  // The size is tested before doubling so that a huge value cannot overflow. For example, a 10 MiB
  // file may unpack to 20 + 16 = 36 MiB, and the largest accepted file, 256 MiB, to 528 MiB.
  const std::uint64_t doubled =
      file_bytes > kMaxBackupJsonBytes ? kMaxBackupJsonBytes : 2 * file_bytes;
  return std::min<std::uint64_t>(kMaxBackupJsonBytes, kBackupJsonSlackBytes + doubled);
}

core::Result<std::string> read_backup_json(core::ByteView bytes) {
  if (bytes.size() > kMaxBackupFileBytes) {
    return core::fail(integrity());
  }
  // An archive without members starts with a different signature, so it is returned as text here
  // and left to the JSON parser.
  if (bytes.size() < kZipSignature.size() ||
      !std::equal(kZipSignature.begin(), kZipSignature.end(), bytes.begin())) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the data: it reads straight from `bytes`, which must outlive
  // the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return core::fail(integrity());
  }
  // On success the archive owns the source; on failure ownership stays here, hence the explicit
  // free below. ZIP_CHECKCONS adds libzip's stricter consistency checks between the archive's
  // headers.
  Archive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return core::fail(integrity());
  }
  if (zip_get_num_entries(archive.get(), 0) != 1) {
    return core::fail(integrity());
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.get(), 0, 0, &st) != 0) {
    return core::fail(integrity());
  }
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  // A field means something only when its valid bit is set, so the bits are tested before the
  // values.
  if ((st.valid & kNeeded) != kNeeded || st.name == nullptr ||
      std::string_view(st.name) != kBackupMemberName || st.size > backup_json_bound(bytes.size()) ||
      st.encryption_method != ZIP_EM_NONE ||
      (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
    return core::fail(integrity());
  }
  // A member marked as a link (or anything but a regular file) is refused.
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive.get(), 0, 0, &opsys, &attributes) != 0) {
    return core::fail(integrity());
  }
  if (opsys == ZIP_OPSYS_UNIX) {
    // Unix writers keep the file mode in the upper 16 bits. A mode of 0 means none was recorded
    // and is accepted.
    const std::uint32_t mode = attributes >> 16;
    if (mode != 0 && !S_ISREG(mode)) {
      return core::fail(integrity());
    }
  }
  Member member(zip_fopen_index(archive.get(), 0, 0));
  if (!member) {
    return core::fail(integrity());
  }
  // Never more than the member declares: a stream that goes on past its declared size is
  // damaged or hostile, and the declared size is already bounded by the archive's own size.
  const std::uint64_t limit = st.size;
  std::string out;
  // Reserves at most 64 MiB up front, whatever size is declared; beyond that the string grows with
  // the data that really arrives.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kReadBlockBytes * 64)));
  while (true) {
    const std::size_t before = out.size();
    // Asks for one byte past the limit so that an overlong stream shows itself. With a limit of
    // 10, the first read asks for 11: getting 11 is refused, getting 10 leads to a one-byte read
    // that must return 0. Room is never 0, so a zero read always means the end, where libzip also
    // checks the member's checksum.
    const std::uint64_t room = limit + 1 - before;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, kReadBlockBytes));
    out.resize(before + want);
    const zip_int64_t n = zip_fread(member.get(), out.data() + before, want);
    if (n < 0) {
      return core::fail(integrity());
    }
    // Cuts off the part of the block that the read did not fill.
    out.resize(before + static_cast<std::size_t>(n));
    if (out.size() > limit) {
      return core::fail(integrity());
    }
    if (n == 0) {
      break;
    }
  }
  if (out.size() != limit) {
    return core::fail(integrity());
  }
  return out;
}

core::Result<core::Bytes> zip_backup_json(std::string_view json, const BackupProgress& progress) {
  zip_error_t error;
  zip_error_init(&error);
  // Starts as an empty memory buffer that libzip replaces with the finished archive on close.
  Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    auto e = writer_error(&error);
    zip_error_fini(&error);
    return core::fail(std::move(e));
  }
  zip_t* raw = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (raw == nullptr) {
    auto e = writer_error(&error);
    zip_error_fini(&error);
    return core::fail(std::move(e));
  }
  zip_error_fini(&error);
  // The archive now owns one reference to the buffer; keep ours to read the result back.
  zip_source_keep(buffer.get());
  Archive archive(raw);

  // Declared in this scope because nothing is read from it until zip_close below.
  PackSource state{json, &progress};
  zip_error_init(&state.error);
  zip_error_t create_error;
  zip_error_init(&create_error);
  zip_source_t* member = zip_source_function_create(&pack_source_callback, &state, &create_error);
  if (member == nullptr) {
    auto e = writer_error(&create_error);
    zip_error_fini(&create_error);
    return core::fail(std::move(e));
  }
  zip_error_fini(&create_error);
  const zip_int64_t index = zip_file_add(archive.get(), std::string(kBackupMemberName).c_str(),
                                         member, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  // A successful add passes the member source to the archive; after a failed one it must be freed
  // here.
  if (index < 0) {
    zip_source_free(member);
    return core::fail(core::AppError::internal(zip_strerror(archive.get())));
  }
  const auto idx = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive.get(), idx, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_external_attributes(archive.get(), idx, 0, ZIP_OPSYS_UNIX, kMemberMode << 16) !=
          0 ||
      zip_file_set_dostime(archive.get(), idx, kDosTime, kDosDate, 0) != 0) {
    return core::fail(core::AppError::internal(zip_strerror(archive.get())));
  }
  if (progress) {
    progress("pack", 0, json.size());
  }
  // Compression and the callback's reads happen in this call. On failure the handle stays valid,
  // so its error text can be read and the destructor discards it.
  if (zip_close(archive.get()) != 0) {
    return core::fail(core::AppError::internal(zip_strerror(archive.get())));
  }
  (void)archive.release();  // zip_close freed it

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer.get(), &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      zip_source_open(buffer.get()) != 0) {
    return core::fail(core::AppError::internal(zip_error_strerror(zip_source_error(buffer.get()))));
  }
  core::Bytes out(static_cast<std::size_t>(st.size));
  // One read must deliver the whole archive; a short count is an error, not a reason to read
  // again.
  const zip_int64_t n = zip_source_read(buffer.get(), out.data(), out.size());
  zip_source_close(buffer.get());
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    return core::fail(core::AppError::internal("zip archive could not be read back"));
  }
  return out;
}

}  // namespace halvo::storage
