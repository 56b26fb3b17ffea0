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

#include "api/app_port.h"
#include "api/context.h"
#include "api/registry/command_table.h"
#include "crypto/storage_crypto.h"
#include "shell/loopback/loopback_shell.h"
#include "storage/db.h"
#include "storage/profile_registry.h"

namespace halvo::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

class BenchPort final : public AppPort {
 public:
  explicit BenchPort(fs::path base) : base_(std::move(base)) {
    auto location = storage::resolve_profile_layout(base_);
    location_ = location ? *location : base_;
  }
  fs::path base_data_dir() const override { return base_; }
  fs::path active_profile_location() const override { return location_; }
  std::optional<storage::UnlockedSession> session() const override {
    std::lock_guard guard(mutex_);
    return session_ ? std::optional(session_->clone()) : std::nullopt;
  }
  void set_session(storage::UnlockedSession session) override {
    std::lock_guard guard(mutex_);
    session_ = std::move(session);
  }
  void lock() override {
    std::lock_guard guard(mutex_);
    session_.reset();
  }
  core::Result<void> switch_active_profile(const fs::path&) override { return {}; }
  NodeView node() const override { return {}; }
  bool autostart_launch() const override { return false; }
  std::optional<std::pair<std::uint16_t, std::string>> media_server() const override {
    return std::nullopt;
  }
  void quit() override {}

 private:
  fs::path base_;
  fs::path location_;
  mutable std::mutex mutex_;  // guards session_
  std::optional<storage::UnlockedSession> session_;
};

fs::path fresh_folder() {
  std::random_device random;
  fs::path folder = fs::temp_directory_path() / ("halvo-api-bench-" + std::to_string(random()));
  fs::create_directories(folder);
  return folder;
}

struct Fixture {
  fs::path base = fresh_folder();
  BenchPort port{base};
  asio::thread_pool pool{2};
  CommandContext context{port, pool};
  CommandRegistry registry;
  ~Fixture() {
    pool.join();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  std::string call(const std::string& name, const std::string& body) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    shell::InvokeRequest request{name, body};
    shell::Responder responder(
        name, [promise](bool, std::string json) { promise->set_value(std::move(json)); });
    registry.invoke_dispatch(context, request, responder);
    return future.get();
  }
};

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
