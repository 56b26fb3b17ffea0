// Data-channel throughput with 61 440-byte messages on loopback: our stack to our stack over ICE,
// DTLS and SCTP, against aiortc to aiortc on the same machine in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "webrtc/peer_connection.h"

namespace halvo::webrtc {
namespace {

constexpr std::size_t kMessage = 61440;

// Counts the bytes received over the whole run. Nothing resets it, so waiters must pass a
// cumulative target.
struct Counter {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t bytes = 0;  // guarded by mutex

  void add(std::size_t n) {
    {
      std::lock_guard lock(mutex);
      bytes += n;
    }
    // Notifying after the lock is released lets the woken waiter take the mutex at once.
    cv.notify_all();
  }
  bool wait_for(std::size_t target) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so bytes that arrived earlier are not missed. The
    // result is false if the target is not reached within 60 seconds.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return bytes >= target; });
  }
};

// One connected pair, built once per benchmark run.
struct Pair {
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  // The outer pointer is a shared slot and the inner one is null until the answerer receives its
  // channel. The slot is read and written under remote_mutex.
  std::shared_ptr<std::shared_ptr<DataChannel>> remote =
      std::make_shared<std::shared_ptr<DataChannel>>();
  std::shared_ptr<std::mutex> remote_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> remote_cv = std::make_shared<std::condition_variable>();
  std::unique_ptr<PeerConnection> offerer;
  std::unique_ptr<PeerConnection> answerer;
  std::shared_ptr<DataChannel> channel;

  bool connect() {
    PeerConnectionConfig config;
    config.local_addresses = {"127.0.0.1"};
    PeerConnectionCallbacks answerer_callbacks;
    // Captures this, so the Pair must stay at the same address once connect() has been called.
    answerer_callbacks.data_channel = [this](std::shared_ptr<DataChannel> c) {
      auto received = this->counter;
      // The handler is attached before the channel is published below, so connect() cannot return,
      // and sending cannot start, before arrivals are counted. It holds its own reference to the
      // counter.
      c->set_on_message([received](DataChannelMessage m) { received->add(m.data.size()); });
      {
        std::lock_guard lock(*remote_mutex);
        *remote = c;
      }
      remote_cv->notify_all();
    };
    auto o = PeerConnection::create(config, {});
    auto a = PeerConnection::create(config, answerer_callbacks);
    if (!o || !a) {
      return false;
    }
    offerer = std::move(*o);
    answerer = std::move(*a);
    // The channel has to exist before create_offer: a WebRTC offer describes only what has been
    // set up by then, and without a channel it would have no data section.
    auto c = offerer->create_data_channel("halvo-msg-v1");
    if (!c) {
      return false;
    }
    channel = *c;
    auto offer = offerer->create_offer();
    if (!offer || !answerer->set_remote_offer(*offer)) {
      return false;
    }
    auto answer = answerer->create_answer();
    if (!answer || !offerer->set_remote_answer(*answer)) {
      return false;
    }
    std::unique_lock lock(*remote_mutex);
    // The channel may already have arrived during the exchange above; the predicate then returns
    // true without waiting.
    return remote_cv->wait_for(lock, std::chrono::seconds(20), [&] { return *remote != nullptr; });
  }
};

void BM_OurDataChannelLoopback(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  Pair pair;
  if (!pair.connect()) {
    state.SkipWithError("peer connections did not connect");
    return;
  }
  const core::Bytes payload(kMessage, 0x5a);
  std::size_t target = 0;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < total; sent += kMessage) {
      if (!pair.channel->send(payload)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    // The send loop rounds up to whole messages, and so must the target. For 8 388 608 bytes that
    // is 137 messages, or 8 417 280 bytes, added on each iteration.
    target += (total + kMessage - 1) / kMessage * kMessage;
    if (!pair.counter->wait_for(target)) {
      state.SkipWithError("messages did not arrive");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(target));
}
// Wall-clock time, because the benchmark thread spends part of the transfer blocked in wait_for,
// which its CPU time would leave out.
BENCHMARK(BM_OurDataChannelLoopback)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same transfer between two aiortc peers; the script measures its own transfer time, which
// becomes the iteration time.
void BM_AiortcDataChannelLoopback(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  // The script's error output is discarded, so a failure shows only as a missing number on its
  // standard output.
  const std::string command = "/usr/bin/python3 " + std::string(HALVO_BENCH_DIR) +
                              "/aiortc_throughput.py " + std::to_string(total) + " 2>/dev/null";
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = 0;
    bool ok = pipe != nullptr && std::fscanf(pipe, "%lf", &seconds) == 1;
    if (pipe != nullptr) {
      // Closed before the result is judged, so the child process is reaped on the failure path
      // too.
      pclose(pipe);
    }
    if (!ok || seconds <= 0) {
      state.SkipWithError("aiortc baseline did not run (python3-aiortc missing?)");
      return;
    }
    // Leaves the interpreter's start-up, which popen sets off in each iteration, out of the
    // reported time.
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
// UseManualTime makes the library use the value from SetIterationTime. The fixed count limits the
// run to two launches of the script instead of letting the library choose.
BENCHMARK(BM_AiortcDataChannelLoopback)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace
}  // namespace halvo::webrtc
