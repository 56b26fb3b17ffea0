/*
 * Turns a stored, encrypted attachment back into plaintext, as a file on disk or as a byte window
 * for a player, and cleans file names sent by peers. Both readers look up the row, resolve its
 * relative path inside the profile and open the blob, whose header and file size give the
 * plaintext length, so a range is settled before any blob content is decrypted. A file in the
 * legacy format goes through read_attachment_plaintext, which also tries to rewrite it as a blob:
 * the export then opens the rewritten file, while playback cuts its window from the plaintext in
 * memory. Name cleaning touches no storage.
 */
#include "storage/attachment_export.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/text.h"
#include "crypto/blob_format.h"
#include "crypto/blob_io.h"
#include "crypto/encrypted_blob.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_files.h"
#include "storage/attachments_internal.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

// A request may carry the largest 64-bit value as its end. The sum then stays at that maximum
// instead of wrapping to 0, which would give a window that ends before it starts.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// An opened blob with its two lengths: file_size counts the sealed bytes on disk and is passed to
// the decrypting reader, plaintext_size is the bound for offsets and ranges.
struct OpenBlob {
  std::unique_ptr<crypto::FileBlobSource> source;
  std::uint64_t file_size = 0;
  std::uint64_t plaintext_size = 0;
};

// One read may give fewer bytes than asked for, so it is repeated until the span is full or a read
// gives 0. A result below out.size() therefore means that the file ended first.
core::Result<std::size_t> read_up_to(crypto::BlobSource& source, std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    HALVO_TRY_ASSIGN(auto got, source.read(out.subspan(have)));
    if (got == 0) {
      break;
    }
    have += got;
  }
  return have;
}

// Opens a current-format blob and measures its plaintext; none when the file is in the legacy
// format (or too short to tell).
core::Result<std::optional<OpenBlob>> open_current_blob(const fs::path& path) {
  HALVO_TRY_ASSIGN(auto source, crypto::FileBlobSource::open(path));
  HALVO_TRY_ASSIGN(auto size, source->size());
  std::array<std::uint8_t, crypto::blob_format::kHeaderSize> head{};
  HALVO_TRY_ASSIGN(auto got, read_up_to(*source, head));
  // Four magic bytes and the version byte decide the format. A file that has both but ends inside
  // the header does not count as legacy: it goes on to blob_plaintext_len with just the bytes that
  // were read.
  if (got < 5 ||
      !std::equal(crypto::blob_format::kMagic.begin(), crypto::blob_format::kMagic.end(),
                  head.begin()) ||
      head[4] != crypto::blob_format::kVersion) {
    return std::nullopt;
  }
  HALVO_TRY_ASSIGN(auto plain, crypto::blob_plaintext_len(core::ByteView(head.data(), got), size));
  return OpenBlob{std::move(source), size, plain};
}

// Decodes one UTF-8 sequence at `i`; an invalid byte reads as the replacement code point U+FFFD
// over one byte.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Tests the bound before the byte, so a sequence cut off by the end of the string counts as
  // invalid and nothing past the end is read.
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A broken sequence uses up one byte, not `len`, so that the bytes after it are decoded on their
  // own: E2 41 gives U+FFFD and then "A".
  for (int k = 1; k < len; ++k) {
    if (!cont(i + k)) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  // An overlong form spells a character in more bytes than it needs: C0 AF would come out as "/"
  // (0x2F). It is refused like surrogates and values above U+10FFFF, and gives U+FFFD twice, once
  // for each of its bytes.
  const bool overlong =
      (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(decode_at(s, i));
  }
  return out;
}

std::string encode(std::span<const char32_t> cps) {
  std::string out;
  for (char32_t cp : cps) {
    core::append_utf8(out, cp);
  }
  return out;
}

// Control characters (with DEL and U+0080 to U+009F) and the characters Windows refuses in file
// names. U+FFFD passes, so an invalid byte of the peer's name shows up as the replacement
// character.
bool is_unsafe(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '*' || cp == '/' ||
         cp == ':' || cp == '<' || cp == '>' || cp == '?' || cp == '\\' || cp == '|';
}

void strip_trailing_dots_and_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) {
    s.pop_back();
  }
}

// Windows reserves these names whatever the case and whatever follows the first dot, so the test
// takes the part before that dot: "Con.tar.gz" is caught as "con". "com1" to "com9" are caught,
// "com0" and "com10" are not.
bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") {
    return true;
  }
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The longest prefix of at most `limit` bytes that ends on a code point boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) {
    return s;
  }
  // s[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. "aé" (61 C3 A9) with a limit of 2 moves back from A9 to C3 and gives "a".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return s.substr(0, cut);
}

}  // namespace

// The request's end is inclusive, the window's is not, hence the 1 added. With a total of 1000,
// FromTo 200 to 299 gives [200, 300), FromTo 900 to 5000 gives [900, 1000) and Suffix 100 gives
// [900, 1000).
std::optional<std::pair<std::uint64_t, std::uint64_t>> clamp_playback_range(
    std::uint64_t total, const ByteRangeRequest& request) noexcept {
  using Kind = ByteRangeRequest::Kind;
  switch (request.kind) {
    case Kind::Full:
      // The one case without the cap, and the one that empty content can satisfy, as [0, 0); the
      // ranged kinds give none for a total of 0.
      return std::pair{std::uint64_t{0}, total};
    case Kind::FromTo:
      if (request.start >= total || request.end < request.start) {
        return std::nullopt;
      }
      return std::pair{request.start,
                       std::min({saturating_add(request.end, 1), total,
                                 saturating_add(request.start, kPlaybackWindowMax)})};
    case Kind::From:
      if (request.start >= total) {
        return std::nullopt;
      }
      return std::pair{request.start,
                       std::min(total, saturating_add(request.start, kPlaybackWindowMax))};
    case Kind::Suffix:
      if (total == 0 || request.length == 0) {
        return std::nullopt;
      }
      // The minimum never exceeds `total`, so the subtraction cannot wrap: a suffix longer than
      // the content starts at 0, and one longer than the cap gives the last 1 MiB.
      return std::pair{total - std::min({request.length, total, kPlaybackWindowMax}), total};
    case Kind::Invalid:
      return std::nullopt;
  }
  return std::nullopt;
}

// Row, name, path, format and length are all settled before the destination is created, so an
// attachment that fails one of these checks leaves an existing file there untouched.
core::Result<ExportedAttachment> stream_attachment_to_file(Storage& storage,
                                                           const fs::path& profile_dir,
                                                           core::ByteView storage_key,
                                                           std::string_view attachment_id,
                                                           const fs::path& destination) {
  HALVO_TRY_ASSIGN(auto row, detail::read_available_attachment_row(storage, attachment_id));
  HALVO_TRY_ASSIGN(auto file_name, crypto::decrypt_field(storage_key, row.file_name_encrypted));
  auto path = attachment_file_path(profile_dir, row.rel_path);
  if (!path) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  if (!is_current_blob_file(*path)) {
    // Called for its side effect, the rewrite as a blob; the plaintext is dropped. A rewrite that
    // fails is not reported by this call, so the format is tested again below, and a file that is
    // still legacy ends in MessageDecryptionFailed.
    HALVO_TRY(read_attachment_plaintext(profile_dir, storage_key, row.rel_path));
  }
  HALVO_TRY_ASSIGN(auto blob, open_current_blob(*path));
  if (!blob) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  HALVO_TRY_ASSIGN(auto sink, crypto::FileBlobSink::create_regular(destination));
  std::uint64_t offset = 0;
  while (offset < blob->plaintext_size) {
    // The last piece takes what is left: 2,500,000 bytes go out as 1,048,576, 1,048,576 and
    // 402,848.
    const std::uint64_t want = std::min(blob->plaintext_size - offset, kExportPieceSize);
    // What was written so far is flushed before a failure is returned.
    HALVO_TRY_ASSIGN_MAP(
        auto piece,
        crypto::decrypt_blob_reader(storage_key, *blob->source, blob->file_size, offset, want),
        [&sink](core::AppError error) {
          (void)sink->flush();
          return error;
        });
    // An empty piece would leave `offset` where it is, and the loop would never end.
    if (piece.empty()) {
      (void)sink->flush();
      return core::fail(core::AppErrorKind::MessageDecryptionFailed);
    }
    HALVO_TRY(sink->write(piece));
    offset += piece.size();
  }
  // Here the outcome of the flush counts. After a failed piece it is dropped, so that the caller
  // gets the first error.
  HALVO_TRY(sink->flush());
  return ExportedAttachment{std::move(row.mime_type), std::move(file_name)};
}

core::Result<PlaybackAnswer> media_file_for_playback(Storage& storage, const fs::path& profile_dir,
                                                     core::ByteView storage_key,
                                                     std::string_view attachment_id,
                                                     const ByteRangeRequest& request) {
  HALVO_TRY_ASSIGN(auto row, detail::read_available_attachment_row(storage, attachment_id));
  auto path = attachment_file_path(profile_dir, row.rel_path);
  if (!path) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  HALVO_TRY_ASSIGN(auto blob, open_current_blob(*path));
  if (!blob) {
    // The whole plaintext is in memory for this one answer. Once the rewrite has succeeded, the
    // next request finds a blob and decrypts its window alone.
    HALVO_TRY_ASSIGN(auto plain, read_attachment_plaintext(profile_dir, storage_key, row.rel_path));
    const auto window = clamp_playback_range(plain.size(), request);
    if (!window) {
      return NotSatisfiable{plain.size()};
    }
    core::Bytes bytes(plain.begin() + static_cast<std::ptrdiff_t>(window->first),
                      plain.begin() + static_cast<std::ptrdiff_t>(window->second));
    return PlaybackSlice{std::move(bytes), std::move(row.mime_type), plain.size(), window->first};
  }
  const auto window = clamp_playback_range(blob->plaintext_size, request);
  if (!window) {
    return NotSatisfiable{blob->plaintext_size};
  }
  HALVO_TRY_ASSIGN(auto bytes,
                   crypto::decrypt_blob_reader(storage_key, *blob->source, blob->file_size,
                                               window->first, window->second - window->first));
  return PlaybackSlice{std::move(bytes), std::move(row.mime_type), blob->plaintext_size,
                       window->first};
}

// The steps build on one another: ends are trimmed before the device name test, and the length
// limits come after the "_" it may add. "C:\tmp\con.txt. " is cut to "con.txt. ", trimmed to
// "con.txt" and becomes "_con.txt".
std::string sanitize_attachment_file_name(std::string_view name) {
  // 1. The last path component.
  const auto cut = name.find_last_of("/\\:");
  if (cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  // 2. Unsafe characters.
  std::vector<char32_t> cps = code_points(name);
  for (char32_t& cp : cps) {
    if (is_unsafe(cp)) {
      cp = '_';
    }
  }
  std::string text = encode(cps);
  // 3. White space at both ends, trailing dots and spaces, then leading white space again.
  text = std::string(core::trim_unicode(text));
  strip_trailing_dots_and_spaces(text);
  {
    const std::string_view trimmed = core::trim_unicode(text);
    text = text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
  }
  // 4. Never empty (nor "." or "..", which step 3 already empties).
  if (text.empty() || text == "." || text == "..") {
    text = "attachment";
  }
  // 5. Device names.
  if (is_reserved_device_name(text)) {
    text.insert(text.begin(), '_');
  }
  // 6. At most 120 characters, keeping a short extension.
  cps = code_points(text);
  std::string extension;
  bool keep_extension = false;
  {
    const auto dot = text.rfind('.');
    if (dot != std::string::npos) {
      extension = text.substr(dot + 1);
      const auto ext_chars = code_points(extension).size();
      // Text after the last dot counts as an extension only when it is short and has no space:
      // "Mr. Smith" has none. The 16 are characters, not bytes.
      keep_extension =
          !extension.empty() && ext_chars <= 16 && extension.find(' ') == std::string::npos;
    }
  }
  if (cps.size() > 120) {
    if (keep_extension) {
      const std::size_t ext_chars = code_points(extension).size();
      // One place goes to the dot: with "jpeg", 115 characters, the dot and 4 more make 120. The
      // extension has at most 16 characters, so the count stays positive, and the prefix ends
      // before the old dot because the name has more than 120.
      text = encode(std::span<const char32_t>(cps.data(), 119 - ext_chars)) + "." + extension;
    } else {
      text = encode(std::span<const char32_t>(cps.data(), 120));
    }
  }
  // 7. At most 255 bytes (the limit of common file systems), cut on a character boundary.
  if (text.size() > 255) {
    if (keep_extension && extension.size() + 1 < 255) {
      // Only the stem is shortened. 100 characters of three bytes with ".jpeg" are 305 bytes: the
      // stem may have 250, the boundary lies at 249, and the name ends up with 254.
      const std::string stem(
          utf8_prefix(std::string_view(text).substr(0, text.size() - extension.size() - 1),
                      255 - extension.size() - 1));
      text = stem + "." + extension;
    } else {
      text = std::string(utf8_prefix(text, 255));
    }
    // Without a kept extension the cut can fall right after a dot or space that stood inside the
    // name, so the end is stripped once more.
    strip_trailing_dots_and_spaces(text);
    if (text.empty()) {
      text = "attachment";
    }
  }
  return text;
}

}  // namespace halvo::storage
