// A stand-in for libFuzzer's main where the compiler has none: runs every file named on the
// command line through the target, or, without arguments, a deterministic mutation loop over the
// target's seeds (HalvoFuzzSeeds) for HALVO_FUZZ_RUNS inputs (default 100000). A fault in the
// target aborts, as under libFuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Valid inputs to start mutating from, defined by each target.
std::vector<std::vector<std::uint8_t>> HalvoFuzzSeeds();

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    return 0;
  }
  long runs = 100000;
  if (const char* env = std::getenv("HALVO_FUZZ_RUNS")) {
    runs = std::strtol(env, nullptr, 10);
  }
  auto seeds = HalvoFuzzSeeds();
  std::mt19937_64 rng(0x68616c766fULL);
  for (long run = 0; run < runs; ++run) {
    std::vector<std::uint8_t> input = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = input.empty() ? 0 : rng() % input.size();
      switch (rng() % 5) {
        case 0:
          if (!input.empty()) {
            input[at] = static_cast<std::uint8_t>(rng());
          }
          break;
        case 1:
          if (!input.empty()) {
            input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          }
          break;
        case 2:
          if (!input.empty()) {
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
          }
          break;
        case 3:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<std::uint8_t>(rng()));
          break;
        default: {
          // Splice a piece of another seed.
          const auto& other = seeds[rng() % seeds.size()];
          if (!other.empty()) {
            std::size_t from = rng() % other.size();
            std::size_t len = std::min<std::size_t>(1 + rng() % 64, other.size() - from);
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                         other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.begin() + static_cast<std::ptrdiff_t>(from + len));
          }
        }
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld inputs\n", runs);
  return 0;
}
