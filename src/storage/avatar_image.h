// The avatar normaliser: whatever picture the user or a contact supplies (JPEG, PNG or WebP,
// recognised by its content) becomes a JPEG of 8-bit RGB at quality 85 that fits within
// 192 x 192 pixels and 64 KiB. The picture's declared size is checked before any pixel is
// decoded, so a small file declaring a huge picture costs no memory.
#pragma once

#include <cstddef>

#include "core/app_error.h"
#include "core/bytes.h"

namespace halvo::storage {

inline constexpr std::size_t kMaxAvatarInputBytes = 262144;
inline constexpr std::size_t kMaxAvatarSourceSide = 512;
inline constexpr std::size_t kAvatarBox = 192;
inline constexpr std::size_t kMaxAvatarJpegBytes = 65536;
inline constexpr int kAvatarJpegQuality = 85;

// The normalised JPEG; every refusal (size, format, dimensions, decoding, encoding, output
// length) is InvalidAvatarImage.
[[nodiscard]] core::Result<core::Bytes> normalize_avatar_jpeg(core::ByteView image);

// The side lengths of a picture scaled to fit the box, aspect kept (smaller pictures are
// enlarged): each side the nearest whole number of pixels, at least 1.
struct ImageSize {
  std::size_t width = 0;
  std::size_t height = 0;
  bool operator==(const ImageSize&) const = default;
};
[[nodiscard]] ImageSize avatar_target_size(ImageSize source) noexcept;

}  // namespace halvo::storage
