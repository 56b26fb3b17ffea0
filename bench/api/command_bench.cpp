// Command round trips against their bare primitives in the same run: a synchronous command over
// the loopback IPC WebSocket against a bare WebSocket echo, and unlock through the command
// against one bare Argon2id derivation.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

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
