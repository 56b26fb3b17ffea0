/*
 * Turns an untrusted picture into a small JPEG in one pass: detect the format from the leading
 * bytes, decode to packed RGB, scale, encode. The three decoders share one contract: they read the
 * header, check both sides, and only then allocate the pixel buffer, returning nothing on failure.
 * normalize_avatar_jpeg maps each of these failures to the same InvalidAvatarImage error, so
 * callers cannot tell the reasons apart. No state outlives a call.
 */
#include "storage/avatar_image.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace halvo::storage {
namespace {

// Decoded 8-bit RGB pixels, row by row.
struct RgbImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> pixels;
};

core::AppError refused() {
  return core::AppError(core::AppErrorKind::InvalidAvatarImage);
}

// Takes long long so that the int sides of JPEG and WebP and the unsigned ones of PNG compare
// without a sign change. With 512 as the limit, a decoded buffer holds at most 512 x 512 x 3 =
// 786432 bytes.
bool acceptable_side(long long side) {
  return side >= 1 && side <= static_cast<long long>(kMaxAvatarSourceSide);
}

// The length test comes first, so input shorter than the signature is a mismatch and is not read
// past its end.
bool starts_with(core::ByteView bytes, std::initializer_list<std::uint8_t> prefix,
                 std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) {
    return false;
  }
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Owns a TurboJPEG handle, so the early returns of the JPEG functions release it. Copying is
// deleted because two owners would destroy the same handle twice.
struct TjHandle {
  tjhandle handle = nullptr;
  explicit TjHandle(tjhandle h) : handle(h) {}
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  ~TjHandle() {
    if (handle != nullptr) {
      tjDestroy(handle);
    }
  }
};

std::optional<RgbImage> decode_jpeg(core::ByteView bytes) {
  TjHandle tj(tjInitDecompress());
  if (tj.handle == nullptr) {
    return std::nullopt;
  }
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj.handle, data, static_cast<unsigned long>(bytes.size()), &width,
                          &height, &subsampling, &colorspace) != 0 ||
      !acceptable_side(width) || !acceptable_side(height)) {
    return std::nullopt;
  }
  RgbImage image;
  image.width = static_cast<std::size_t>(width);
  image.height = static_cast<std::size_t>(height);
  image.pixels.resize(image.width * image.height * 3);
  // A truncated or corrupt picture is refused, not padded: TJFLAG_STOPONWARNING turns the
  // decoder's "premature end of data" warning into an error.
  if (tjDecompress2(tj.handle, data, static_cast<unsigned long>(bytes.size()), image.pixels.data(),
                    width, 0, height, TJPF_RGB, TJFLAG_STOPONWARNING) != 0) {
    return std::nullopt;
  }
  return image;
}

std::optional<RgbImage> decode_png(core::ByteView bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    return std::nullopt;
  }
  if (!acceptable_side(png.width) || !acceptable_side(png.height)) {
    png_image_free(&png);
    return std::nullopt;
  }
  png.format = PNG_FORMAT_RGB;  // the alpha channel, if any, is dropped
  RgbImage image;
  image.width = png.width;
  image.height = png.height;
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  // With no background colour given, libpng composes transparent pixels onto what the buffer
  // already holds, here the zeros written by resize, so they come out black. The stride of 0 means
  // tightly packed rows, the layout RgbImage expects.
  if (png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

std::optional<RgbImage> decode_webp(core::ByteView bytes) {
  int width = 0;
  int height = 0;
  if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) == 0 || !acceptable_side(width) ||
      !acceptable_side(height)) {
    return std::nullopt;
  }
  RgbImage image;
  image.width = static_cast<std::size_t>(width);
  image.height = static_cast<std::size_t>(height);
  image.pixels.resize(image.width * image.height * 3);
  if (WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                        width * 3) == nullptr) {
    return std::nullopt;
  }
  return image;
}

std::optional<RgbImage> decode(core::ByteView bytes) {
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) {
    return decode_jpeg(bytes);
  }
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) {
    return decode_png(bytes);
  }
  // RIFF is a container used by other formats too, so the type at offset 8, after the 4-byte chunk
  // length, must match as well.
  if (starts_with(bytes, {'R', 'I', 'F', 'F'}) && starts_with(bytes, {'W', 'E', 'B', 'P'}, 8)) {
    return decode_webp(bytes);
  }
  return std::nullopt;
}

// Each target pixel is the average of the source area it covers, partly covered source pixels
// weighted by the covered fraction; this serves enlarging as well as shrinking.
RgbImage scale_by_area(const RgbImage& source, ImageSize target) {
  RgbImage out;
  out.width = target.width;
  out.height = target.height;
  out.pixels.resize(out.width * out.height * 3);
  // Source pixels per target pixel, below 1 when enlarging. Shrinking 300 columns to 192 gives
  // 1.5625: target column 1 covers 1.5625 to 3.125, so source columns 1, 2 and 3 weigh 0.4375, 1
  // and 0.125.
  const double sx = static_cast<double>(source.width) / static_cast<double>(target.width);
  const double sy = static_cast<double>(source.height) / static_cast<double>(target.height);
  for (std::size_t ty = 0; ty < target.height; ++ty) {
    const double y0 = static_cast<double>(ty) * sy;
    const double y1 = std::min(static_cast<double>(source.height), y0 + sy);
    for (std::size_t tx = 0; tx < target.width; ++tx) {
      const double x0 = static_cast<double>(tx) * sx;
      // The cap keeps floating-point rounding from carrying the last target column past the source
      // edge, where the inner loop would read outside the pixel buffer.
      const double x1 = std::min(static_cast<double>(source.width), x0 + sx);
      double sum[3] = {0, 0, 0};
      double area = 0;
      for (auto y = static_cast<std::size_t>(y0); static_cast<double>(y) < y1; ++y) {
        const double wy =
            std::min(y1, static_cast<double>(y + 1)) - std::max(y0, static_cast<double>(y));
        for (auto x = static_cast<std::size_t>(x0); static_cast<double>(x) < x1; ++x) {
          const double w = wy * (std::min(x1, static_cast<double>(x + 1)) -
                                 std::max(x0, static_cast<double>(x)));
          const std::uint8_t* p = &source.pixels[(y * source.width + x) * 3];
          sum[0] += w * p[0];
          sum[1] += w * p[1];
          sum[2] += w * p[2];
          area += w;
        }
      }
      std::uint8_t* q = &out.pixels[(ty * out.width + tx) * 3];
      for (int c = 0; c < 3; ++c) {
        // Dividing by the summed weights, not by sx * sy, keeps the average right where the cap
        // above has narrowed the area.
        const double v = area > 0 ? sum[c] / area : 0;
        q[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return out;
}

std::optional<core::Bytes> encode_jpeg(const RgbImage& image) {
  TjHandle tj(tjInitCompress());
  if (tj.handle == nullptr) {
    return std::nullopt;
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.handle, image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGB, &buffer, &size, TJSAMP_420,
                             kAvatarJpegQuality, 0);
  // TurboJPEG allocates the buffer, so tjFree must release it. Ownership is taken before rc is
  // checked, so a failed compression that left a buffer does not leak it.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, tjFree);
  if (rc != 0 || buffer == nullptr) {
    return std::nullopt;
  }
  return core::Bytes(buffer, buffer + size);
}

}  // namespace

// The smaller of the two ratios makes both sides fit: 512 x 256 scales by 0.375 to 192 x 96, and
// 96 x 48 by 2 to the same size. A 512 x 1 strip would round to height 0, hence the minimum of 1.
// Both source sides must be at least 1, which the decoders ensure.
ImageSize avatar_target_size(ImageSize source) noexcept {
  const double box = static_cast<double>(kAvatarBox);
  const double scale =
      std::min(box / static_cast<double>(source.width), box / static_cast<double>(source.height));
  const auto side = [scale](std::size_t length) {
    return std::max<std::size_t>(
        1, static_cast<std::size_t>(std::lround(static_cast<double>(length) * scale)));
  };
  return ImageSize{side(source.width), side(source.height)};
}

core::Result<core::Bytes> normalize_avatar_jpeg(core::ByteView image) {
  if (image.empty() || image.size() > kMaxAvatarInputBytes) {
    return core::fail(refused());
  }
  auto decoded = decode(image);
  if (!decoded) {
    return core::fail(refused());
  }
  const ImageSize target = avatar_target_size({decoded->width, decoded->height});
  auto jpeg = encode_jpeg(scale_by_area(*decoded, target));
  // The box limits the pixels, not the encoded length, so the length is checked on the finished
  // JPEG.
  if (!jpeg || jpeg->size() > kMaxAvatarJpegBytes) {
    return core::fail(refused());
  }
  return std::move(*jpeg);
}

}  // namespace halvo::storage
