// Codec throughput on about 1 MiB of input, with the bare primitives as baselines in the same
// run: memcpy of the same bytes, and a raw scan of the JSON text that only finds its structure.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#if HALVO_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#include "codec/members.h"
#include "codec/value.h"

namespace halvo::codec {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

struct Entry {
  std::string id;
  std::string author;
  std::int64_t created = 0;
  std::uint32_t size = 0;
  bool seen = false;
  std::optional<std::string> reply_to;
  std::vector<std::string> tags;
  static const RecordTable<Entry>& codec_table() {
    static const RecordTable<Entry> table{
        "Entry",
        {field<&Entry::id>("id"), field<&Entry::author>("author"),
         field<&Entry::created>("created"), field<&Entry::size>("size"),
         field<&Entry::seen>("seen", kDefault), field<&Entry::reply_to>("reply_to"),
         field<&Entry::tags>("tags")}};
    return table;
  }
};

// About 1 MiB of records in their compact JSON form.
std::vector<Entry> sample_entries() {
  std::vector<Entry> out;
  std::size_t bytes = 0;
  for (int i = 0; bytes < kMiB; ++i) {
    Entry e;
    e.id = "3f0c2a51-9b1e-4c7d-8e2f-" + std::to_string(100000000000 + i);
    e.author = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
    e.created = 1766300000000 + i;
    e.size = static_cast<std::uint32_t>(i * 37);
    e.seen = (i % 3) == 0;
    if (i % 2 == 0) {
      e.reply_to = "quoted \"text\" with escapes\n and unicode \xc3\xa9";
    }
    e.tags = {"a", "bb", "ccc"};
    bytes += to_json(e).size() + 1;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_Memcpy(benchmark::State& state) {
  auto src = random_bytes(kMiB);
  std::vector<std::uint8_t> dst(kMiB);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Memcpy);

void BM_CborEncodeByteVector(benchmark::State& state) {
  auto bytes = random_bytes(kMiB);
  core::Bytes out;
  for (auto _ : state) {
    out.clear();
    append_cbor(bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_CborEncodeByteVector);

// A chunk request is nearly all one long text (the ciphertext in base64): its encoding should
// cost about a memcpy of the same bytes.
void BM_CborEncodeLongText(benchmark::State& state) {
  std::string text(kMiB, 'A');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
  }
  core::Bytes out;
  for (auto _ : state) {
    out.clear();
    append_cbor(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_CborEncodeLongText);

void BM_CborDecodeByteVector(benchmark::State& state) {
  auto encoded = to_cbor(random_bytes(kMiB));
  for (auto _ : state) {
    auto back = from_cbor<std::vector<std::uint8_t>>(encoded);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_CborDecodeByteVector);

void BM_JsonEncodeByteVector(benchmark::State& state) {
  auto bytes = random_bytes(kMiB);
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json(bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_JsonEncodeByteVector);

void BM_JsonDecodeByteVector(benchmark::State& state) {
  auto text = to_json(random_bytes(kMiB));
  for (auto _ : state) {
    auto back = from_json<std::vector<std::uint8_t>>(text);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_JsonDecodeByteVector);

void BM_CborEncodeRecords(benchmark::State& state) {
  auto entries = sample_entries();
  core::Bytes out;
  for (auto _ : state) {
    out.clear();
    append_cbor(entries, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CborEncodeRecords);

void BM_CborDecodeRecords(benchmark::State& state) {
  auto encoded = to_cbor(sample_entries());
  for (auto _ : state) {
    auto back = from_cbor<std::vector<Entry>>(encoded);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_CborDecodeRecords);

void BM_JsonEncodeRecords(benchmark::State& state) {
  auto entries = sample_entries();
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json(entries, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_JsonEncodeRecords);

void BM_JsonDecodeRecords(benchmark::State& state) {
  auto text = to_json(sample_entries());
  for (auto _ : state) {
    auto back = from_json<std::vector<Entry>>(text);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonDecodeRecords);

// Baseline: one pass over the text that tracks strings and counts structural characters, the
// least any JSON parser must do.
void BM_JsonRawScanBaseline(benchmark::State& state) {
  auto text = to_json(sample_entries());
  for (auto _ : state) {
    std::size_t structural = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
        ++structural;
      }
    }
    benchmark::DoNotOptimize(structural);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonRawScanBaseline);

void BM_JsonSkipDocument(benchmark::State& state) {
  auto text = to_json(sample_entries());
  for (auto _ : state) {
    JsonReader r(text);
    auto ok = r.skip_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonSkipDocument);

void BM_JsonParseGenericValue(benchmark::State& state) {
  auto text = to_json(sample_entries());
  for (auto _ : state) {
    auto v = parse_json_value(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseGenericValue);

#if HALVO_BENCH_NLOHMANN
// The same documents parsed into nlohmann::json, for the ratio to BM_JsonParseGenericValue and
// BM_JsonDecodeByteVector.
void BM_NlohmannParseDocument(benchmark::State& state) {
  auto text = to_json(sample_entries());
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseDocument);

void BM_NlohmannParseByteVector(benchmark::State& state) {
  auto text = to_json(random_bytes(kMiB));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text).get<std::vector<std::uint8_t>>();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_NlohmannParseByteVector);
#endif

void BM_CborSkipDocument(benchmark::State& state) {
  auto encoded = to_cbor(sample_entries());
  for (auto _ : state) {
    CborReader r(encoded);
    auto ok = r.skip();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_CborSkipDocument);

}  // namespace
}  // namespace halvo::codec
