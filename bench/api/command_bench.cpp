// Command round trips against their bare primitives in the same run: a synchronous command over
// the loopback IPC WebSocket against a bare WebSocket echo, the same for get_app_status and
// get_version_info alternating with the echo inside one benchmark, and unlock through the
// command against one bare Argon2id derivation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench_fixture.h"
#include "crypto/storage_crypto.h"
#include "shell/loopback/loopback_shell.h"
#include "storage/db.h"
#include "storage/profile_registry.h"

namespace halvo::api {
namespace {

using bench::Fixture;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

using Ws = websocket::stream<beast::tcp_stream>;

std::unique_ptr<Ws> connect(asio::io_context& ioc, std::uint16_t port, const std::string& target) {
  auto ws = std::make_unique<Ws>(ioc);
  beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  ws->set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
    req.set(beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
  }));
  ws->handshake("127.0.0.1:" + std::to_string(port), target);
  ws->text(true);
  return ws;
}

void round_trips(benchmark::State& state, Ws& ws, const std::string& message) {
  beast::flat_buffer buffer;
  for (auto _ : state) {
    ws.write(asio::buffer(message));
    ws.read(buffer);
    benchmark::DoNotOptimize(buffer.size());
    buffer.consume(buffer.size());
  }
  state.SetItemsProcessed(state.iterations());
}

// A synchronous command (get_version_info) through the loopback shell and the registry.
void BM_SyncCommandOverLoopback(benchmark::State& state) {
  Fixture fixture;
  shell::ShellConfig config;
  config.commands = [&fixture](shell::InvokeRequest& request, shell::Responder& responder) {
    return fixture.registry.invoke_dispatch(fixture.context, request, responder);
  };
  shell::LoopbackShell loopback(std::move(config));
  if (!loopback.listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread runner([&loopback] { (void)loopback.run(); });
  {
    asio::io_context ioc;
    auto ws = connect(ioc, loopback.port(), "/ipc?t=" + loopback.token());
    round_trips(state, *ws, R"({"id":1,"cmd":"get_version_info","args":{}})");
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
  loopback.exit(0);
  runner.join();
}
BENCHMARK(BM_SyncCommandOverLoopback)->UseRealTime();

// The baseline: a bare Beast WebSocket echo server on loopback, one thread.
void BM_BareWebSocketEcho(benchmark::State& state) {
  asio::io_context server_ioc;
  tcp::acceptor acceptor(server_ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::uint16_t port = acceptor.local_endpoint().port();
  std::thread server([&acceptor] {
    try {
      Ws ws(acceptor.accept());
      ws.accept();
      beast::flat_buffer buffer;
      for (;;) {
        ws.read(buffer);
        ws.text(true);
        ws.write(buffer.data());
        buffer.consume(buffer.size());
      }
    } catch (const std::exception&) {
    }
  });
  {
    asio::io_context ioc;
    auto ws = connect(ioc, port, "/");
    round_trips(state, *ws, R"({"id":1,"cmd":"get_version_info","args":{}})");
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
  server.join();
}
BENCHMARK(BM_BareWebSocketEcho)->UseRealTime();

// One command over the loopback IPC WebSocket and the bare echo, alternating blocks of 50 round
// trips within one benchmark so both see the same load, on an initialised, unlocked profile.
// "times_echo" is the command's p50 over the echo's: the command's cost beyond the bare socket.
void command_against_echo(benchmark::State& state, const std::string& message) {
  Fixture fixture;
  fixture.call("init_profile", R"({"displayName":"A","masterPassword":"pw","uiLocale":"en"})");
  shell::ShellConfig config;
  config.commands = [&fixture](shell::InvokeRequest& request, shell::Responder& responder) {
    return fixture.registry.invoke_dispatch(fixture.context, request, responder);
  };
  shell::LoopbackShell loopback(std::move(config));
  if (!loopback.listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread runner([&loopback] { (void)loopback.run(); });

  asio::io_context echo_ioc;
  tcp::acceptor acceptor(echo_ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::thread echo([&acceptor] {
    try {
      Ws ws(acceptor.accept());
      ws.accept();
      beast::flat_buffer buffer;
      for (;;) {
        ws.read(buffer);
        ws.text(true);
        ws.write(buffer.data());
        buffer.consume(buffer.size());
      }
    } catch (const std::exception&) {
    }
  });
  {
    asio::io_context ioc;
    auto command_ws = connect(ioc, loopback.port(), "/ipc?t=" + loopback.token());
    auto echo_ws = connect(ioc, acceptor.local_endpoint().port(), "/");
    constexpr int kBlock = 50;
    std::vector<double> command_us, echo_us;
    beast::flat_buffer buffer;
    int in_block = 0;
    bool echo_turn = false;
    for (auto _ : state) {
      Ws& ws = echo_turn ? *echo_ws : *command_ws;
      const auto start = std::chrono::steady_clock::now();
      ws.write(asio::buffer(message));
      ws.read(buffer);
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      (echo_turn ? echo_us : command_us).push_back(us);
      buffer.consume(buffer.size());
      if (++in_block == kBlock) {
        in_block = 0;
        echo_turn = !echo_turn;
      }
    }
    std::sort(command_us.begin(), command_us.end());
    std::sort(echo_us.begin(), echo_us.end());
    if (!command_us.empty() && !echo_us.empty()) {
      const double command_p50 = command_us[command_us.size() / 2];
      const double echo_p50 = echo_us[echo_us.size() / 2];
      state.counters["command_p50_us"] = command_p50;
      state.counters["echo_p50_us"] = echo_p50;
      state.counters["times_echo"] = command_p50 / echo_p50;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*command_ws).socket().close(ignored);
    beast::get_lowest_layer(*echo_ws).socket().close(ignored);
  }
  echo.join();
  loopback.exit(0);
  runner.join();
}

void BM_AppStatusAgainstEcho(benchmark::State& state) {
  command_against_echo(state, R"({"id":1,"cmd":"get_app_status","args":{}})");
}
BENCHMARK(BM_AppStatusAgainstEcho)->UseRealTime()->MinTime(2.0);

void BM_VersionInfoAgainstEcho(benchmark::State& state) {
  command_against_echo(state, R"({"id":1,"cmd":"get_version_info","args":{}})");
}
BENCHMARK(BM_VersionInfoAgainstEcho)->UseRealTime()->MinTime(2.0);

// unlock_profile through the registry: the task on the blocking pool, Argon2id, the database
// open and the session store, the answer view.
void BM_UnlockThroughCommand(benchmark::State& state) {
  Fixture fixture;
  fixture.call("init_profile", R"({"displayName":"A","masterPassword":"pw","uiLocale":"en"})");
  for (auto _ : state) {
    fixture.port.lock();
    benchmark::DoNotOptimize(fixture.call("unlock_profile", R"({"masterPassword":"pw"})"));
  }
}
BENCHMARK(BM_UnlockThroughCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareArgon2id(benchmark::State& state) {
  auto salt = crypto::random_salt16();
  for (auto _ : state) {
    auto key = crypto::derive_storage_key(core::as_bytes("pw"), salt);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halvo::api

namespace halvo::api {
namespace {
// The store's own unlock (database open and unlock_profile_storage), the second baseline.
void BM_UnlockStorageOnly(benchmark::State& state) {
  Fixture fixture;
  fixture.call("init_profile", R"({"displayName":"A","masterPassword":"pw","uiLocale":"en"})");
  for (auto _ : state) {
    auto db = storage::open_db(fixture.port.active_profile_location());
    auto r = storage::unlock_profile_storage(*db, "pw");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UnlockStorageOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
}  // namespace halvo::api
