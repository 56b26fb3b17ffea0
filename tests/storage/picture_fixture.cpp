/*
 * Draws pixels with a deterministic generator and encodes them in memory as JPEG, PNG or WebP. The
 * grain starts from a constant, so equal arguments draw equal pixels. Each encoder returns its own
 * copy of the bytes. JPEG and PNG encoder errors are reported through gtest expectations, so the
 * functions belong inside a running test.
 */
#include "picture_fixture.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace halvo::storage::testing {

namespace {

// Pure noise would not fit any JPEG budget; channels per pixel as asked.
std::vector<std::uint8_t> pixels(int width, int height, int channels) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width * height * channels));
  std::uint32_t grain = 12345;
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        grain = grain * 1103515245U + 12345U;
        // Each channel gets its own slope: at x = 10, y = 20, channel 1 the base is 10 * 2 + 20 *
        // 2 = 60, and the grain of 0 to 7 makes it 60 to 67.
        const int base = (x * (c + 1) + y * (3 - c % 3)) % 256;
        out[i++] = static_cast<std::uint8_t>((base + static_cast<int>((grain >> 16) % 8)) % 256);
      }
    }
  }
  return out;
}

}  // namespace

core::Bytes jpeg(int width, int height, int quality) {
  auto rgb = pixels(width, height, 3);
  tjhandle tj = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &buffer, &size, TJSAMP_444,
                        quality, 0),
            0);
  // Copied before tjFree, since TurboJPEG allocated the buffer.
  core::Bytes out(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(tj);
  return out;
}

core::Bytes png_rgba(int width, int height) {
  auto rgba = pixels(width, height, 4);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, this call just reports the size needed.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr), 0);
  core::Bytes out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

core::Bytes webp(int width, int height) {
  auto rgb = pixels(width, height, 3);
  std::uint8_t* buffer = nullptr;
  const std::size_t size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 80, &buffer);
  core::Bytes out(buffer, buffer + size);
  WebPFree(buffer);
  return out;
}

}  // namespace halvo::storage::testing
