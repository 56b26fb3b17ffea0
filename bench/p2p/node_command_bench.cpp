// A node command posted to a running node and answered through its reply slot, against the
// bare primitive: the same channel and reply slot served by a plain thread. The difference is
// what the node adds: the command pump, the run loop's pass and the dispatcher call on the
// node strand.
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <variant>

#include <benchmark/benchmark.h>

#include "core/channel.h"
#include "core/reply_slot.h"
#include "p2p/node/runtime.h"

namespace halvo::p2p {
namespace {

namespace fs = std::filesystem;

void BM_NodeCommandThroughRunLoop(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("halvo-node-bench-" + std::to_string(std::random_device{}()));
  NodeRuntimeOptions options;
  options.profile_dir = dir;
  options.steps.dispatch_node_command = [](NodeContext&, NodeCommand command) -> Task<void> {
    if (auto* dial = std::get_if<DialAddress>(&command))
      dial->reply.send({});
    co_return;
  };
  auto node = start_node_runtime(std::move(options));
  for (auto _ : state) {
    auto answer = node->dial_address("/ip4/192.0.2.1/tcp/4001");
    if (!answer)
      state.SkipWithError("the node did not answer");
    benchmark::DoNotOptimize(answer);
  }
  (void)node->stop(std::chrono::seconds(5));
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_NodeCommandThroughRunLoop)->UseRealTime();

void BM_BareChannelAndReplySlot(benchmark::State& state) {
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  std::thread server([rx = std::move(receiver)]() mutable {
    while (auto command = rx.recv()) {
      if (auto* dial = std::get_if<DialAddress>(&*command))
        dial->reply.send({});
      if (std::holds_alternative<Shutdown>(*command))
        return;
    }
  });
  for (auto _ : state) {
    auto [reply, slot] = core::make_reply_slot<core::Result<void>>();
    sender.send(DialAddress{std::move(reply), "/ip4/192.0.2.1/tcp/4001"});
    auto answer = slot.wait_for(std::chrono::seconds(6));
    if (!answer)
      state.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer);
  }
  sender.send(Shutdown{});
  server.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareChannelAndReplySlot)->UseRealTime();

}  // namespace
}  // namespace halvo::p2p
