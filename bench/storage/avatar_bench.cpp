// The avatar normaliser on the largest pictures it takes (512 x 512 JPEG, PNG and WebP within
// 256 KiB) and on a JPEG whose header claims 60000 x 60000 pixels, beside a bare libjpeg-turbo
// decode of the same JPEG in the same run. Each reports the process's resident size after its
// runs and the peak so far: a picture that declared its way to a huge allocation, or a buffer
// kept per call, shows as a peak far above the baseline's.
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "storage/avatar_image.h"

namespace halvo::storage {
namespace {

constexpr int kSide = 512;

double status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::stod(line.substr(std::strlen(key))) / 1024.0;
    }
  }
  return 0;
}

void report_memory(benchmark::State& state) {
  state.counters["rss_mib"] = status_mib("VmRSS:");
  state.counters["peak_rss_mib"] = status_mib("VmHWM:");
}

// A photo-like picture: smooth gradients with grain, so it compresses as a photo does.
std::vector<std::uint8_t> photo_rgb(int side = kSide) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(side) * side * 3);
  std::uint32_t seed = 11;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      seed = seed * 1103515245u + 12345u;
      const auto grain = static_cast<int>((seed >> 16) & 15);
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * side + x) * 3];
      p[0] = static_cast<std::uint8_t>((x * 255 / side + grain) & 255);
      p[1] = static_cast<std::uint8_t>((y * 255 / side + grain) & 255);
      p[2] = static_cast<std::uint8_t>(((x + y) * 127 / side + grain) & 255);
    }
  }
  return rgb;
}

core::Bytes jpeg_of(const std::vector<std::uint8_t>& rgb, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), kSide, 0, kSide, TJPF_RGB, &out, &size, TJSAMP_420, quality,
              TJFLAG_FASTDCT);
  core::Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// The largest quality whose JPEG still fits the normaliser's input bound.
core::Bytes largest_jpeg() {
  const auto rgb = photo_rgb();
  for (int quality = 95; quality > 10; quality -= 5) {
    auto bytes = jpeg_of(rgb, quality);
    if (bytes.size() <= kMaxAvatarInputBytes) {
      return bytes;
    }
  }
  return jpeg_of(rgb, 10);
}

core::Bytes png_of(const std::vector<std::uint8_t>& rgb, int side) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
  core::Bytes bytes(size);
  png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), 0, nullptr);
  bytes.resize(size);
  return bytes;
}

core::Bytes webp_of(const std::vector<std::uint8_t>& rgb) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(rgb.data(), kSide, kSide, kSide * 3, 80, &out);
  core::Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// The SOF frame header patched to claim 60000 x 60000 pixels.
core::Bytes claiming_60000(core::Bytes bytes) {
  for (std::size_t i = 0; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
      bytes[i + 5] = bytes[i + 7] = static_cast<std::uint8_t>(60000 >> 8);
      bytes[i + 6] = bytes[i + 8] = static_cast<std::uint8_t>(60000 & 0xFF);
      break;
    }
  }
  return bytes;
}

void BM_BareJpegDecode(benchmark::State& state) {
  const core::Bytes jpeg = largest_jpeg();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kSide) * kSide * 3);
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), kSide, 0,
                  kSide, TJPF_RGB, 0);
    benchmark::DoNotOptimize(rgb.data());
  }
  tjDestroy(tj);
  state.SetLabel("baseline");
  report_memory(state);
}
BENCHMARK(BM_BareJpegDecode);

void normalise(benchmark::State& state, const core::Bytes& input, bool expect_ok) {
  for (auto _ : state) {
    auto out = normalize_avatar_jpeg(input);
    if (static_cast<bool>(out) != expect_ok) {
      state.SkipWithError("unexpected normaliser result");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["input_kib"] = static_cast<double>(input.size()) / 1024.0;
  report_memory(state);
}

void BM_NormaliseJpeg(benchmark::State& state) {
  normalise(state, largest_jpeg(), true);
}
BENCHMARK(BM_NormaliseJpeg);

// A grainy photo does not fit 256 KiB as a 512 x 512 PNG: the largest side that does.
core::Bytes largest_png() {
  for (int side = kSide;; side -= 32) {
    auto bytes = png_of(photo_rgb(side), side);
    if (bytes.size() <= kMaxAvatarInputBytes || side <= 64) {
      return bytes;
    }
  }
}

void BM_NormalisePng(benchmark::State& state) {
  normalise(state, largest_png(), true);
}
BENCHMARK(BM_NormalisePng);

void BM_NormaliseWebp(benchmark::State& state) {
  normalise(state, webp_of(photo_rgb()), true);
}
BENCHMARK(BM_NormaliseWebp);

void BM_RefuseJpegClaiming60000Square(benchmark::State& state) {
  normalise(state, claiming_60000(largest_jpeg()), false);
}
BENCHMARK(BM_RefuseJpegClaiming60000Square);

}  // namespace
}  // namespace halvo::storage
