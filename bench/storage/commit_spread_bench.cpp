// The spread of one commit-path step, inbound apply, over 8000 messages on one connection: its
// p50, p95, p99 and largest time and their ratios to the p50. A checkpoint run inside a commit
// shows as the tail. BM_ApplySpreadCheckpointsOnAPool runs the write-ahead log's checkpoints on
// a worker thread (as the program's blocking pool does); BM_ApplySpreadCheckpointsInTheCommit,
// the baseline in the same run, installs no checkpointer, so the commit that takes the log past
// its bound checkpoints itself, as SQLite's automatic checkpoint does.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/base64.h"
#include "core/clock.h"
#include "crypto/random.h"
#include "records/envelope.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "storage/db.h"
#include "storage/inbound_message.h"
#include "storage/wal_checkpoint.h"

#include "checkpoint_worker.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMessages = 8000;

void apply_spread(benchmark::State& state, bool on_a_pool) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / fmt::format("halvo-spread-bench-{:08x}", rd());
  const core::Bytes key = crypto::random_bytes(32);
  const auto own = crypto::Ed25519KeyPair::generate();
  const auto peer = crypto::Ed25519KeyPair::generate();
  const std::string own_key = core::base64_encode(own.public_key());
  const std::string peer_key = core::base64_encode(peer.public_key());
  const core::Bytes peer_storage = crypto::random_bytes(32);
  std::vector<std::string> texts;
  std::vector<records::MessageEnvelope> envelopes;
  for (std::size_t i = 0; i < kMessages; ++i) {
    envelopes.push_back(*records::seal_text_message(
        peer_storage, peer, "chat", peer_key, own_key, "a short message of some words",
        "direct_message_envelope", std::nullopt, std::nullopt));
    texts.push_back(records::message_envelope_to_json(envelopes.back()));
  }

  std::optional<bench::Worker> worker;
  std::shared_ptr<WalCheckpointer> checkpointer;
  if (on_a_pool) {
    worker.emplace();
    checkpointer = std::make_shared<WalCheckpointer>(
        [&worker](WalCheckpointer::Job job) { worker->post(std::move(job)); },
        [](std::chrono::steady_clock::duration, WalCheckpointer::Job) {},  // no idle check here
        core::SystemClock::instance());
    install_wal_checkpointer(checkpointer);
  }
  {
    auto storage = open_db(dir);
    if (!storage) {
      state.SkipWithError(storage.error().debug().c_str());
      return;
    }
    const InboundSender sender{"Peer", "12D3KooWPeer", "fp", {}};
    std::vector<double> micros;
    micros.reserve(kMessages);
    std::size_t i = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      auto outcome = apply_inbound_message(*storage, dir, key, own, sender, own_key, envelopes[i],
                                           texts[i], std::nullopt);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      ++i;
      if (!outcome) {
        state.SkipWithError(outcome.error().debug().c_str());
        break;
      }
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
      const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
      };
      state.counters["p50_us"] = at(0.50);
      state.counters["p95_us"] = at(0.95);
      state.counters["p99_us"] = at(0.99);
      state.counters["max_us"] = micros.back();
      state.counters["p95_over_p50"] = at(0.95) / at(0.50);
      state.counters["p99_over_p50"] = at(0.99) / at(0.50);
    }
  }
  if (checkpointer)
    uninstall_wal_checkpointer(checkpointer.get());
  worker.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_ApplySpreadCheckpointsOnAPool(benchmark::State& state) {
  apply_spread(state, true);
}
BENCHMARK(BM_ApplySpreadCheckpointsOnAPool)
    ->Iterations(kMessages)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_ApplySpreadCheckpointsInTheCommit(benchmark::State& state) {
  apply_spread(state, false);
}
BENCHMARK(BM_ApplySpreadCheckpointsInTheCommit)
    ->Iterations(kMessages)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvo::storage
