// Core codecs and time text against the bare primitive: memcpy for the byte codecs,
// gmtime_r + strftime for the time writer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <random>

#include "core/base64.h"
#include "core/hex.h"
#include "core/text.h"
#include "core/time.h"

namespace halvo::core {
namespace {

Bytes random_bytes(std::size_t size) {
  std::mt19937_64 rng(42);
  Bytes bytes(size);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(rng());
  return bytes;
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const Bytes in = random_bytes(static_cast<std::size_t>(state.range(0)));
  Bytes out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Encode(benchmark::State& state) {
  const Bytes in = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(base64_encode(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64_encode(random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(base64_decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64UrlDecode(benchmark::State& state) {
  const std::string text = base64url_encode(random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(base64url_decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_HexEncode(benchmark::State& state) {
  const Bytes in = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(hex_encode(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_HexDecode(benchmark::State& state) {
  const std::string text = hex_encode(random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(hex_decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The UTF-8 check every CBOR and JSON text passes, over base64 text (all ASCII), as a chunk
// request's ciphertext is.
void BM_Utf8ValidateAscii(benchmark::State& state) {
  const std::string text = base64_encode(random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
constexpr std::int64_t kSizes[] = {64, 1 << 20};

const auto kInstant =
    std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'798'489'800'123'456'000));

void BM_StrftimeBaseline(benchmark::State& state) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(kInstant);
  char text[64];
  for (auto _ : state) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    benchmark::DoNotOptimize(std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm));
  }
}

void BM_FormatRfc3339(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(format_rfc3339(kInstant));
}

void BM_ParseRfc3339(benchmark::State& state) {
  const std::string text = format_rfc3339(kInstant);
  for (auto _ : state)
    benchmark::DoNotOptimize(parse_rfc3339(text));
}

BENCHMARK(BM_MemcpyBaseline)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_Base64Encode)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_Base64Decode)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_Base64UrlDecode)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_HexEncode)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_HexDecode)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_Utf8ValidateAscii)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_StrftimeBaseline);
BENCHMARK(BM_FormatRfc3339);
BENCHMARK(BM_ParseRfc3339);

}  // namespace
}  // namespace halvo::core
