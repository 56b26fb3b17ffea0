// Command round trips against their bare primitives in the same run: the synchronous commands
// (and get_app_status) over the loopback IPC WebSocket, each alternating with a bare WebSocket
// echo inside one benchmark, and unlock through the command against one bare Argon2id
// derivation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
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
  // As a browser's WebSocket does.
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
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

// A WebSocket server that answers every message with one fixed reply: the bare baseline of a
// command's round trip. Async serves on an io_context run by one thread, as the page's server
// does; Blocking reads and writes on a thread of its own. Both set TCP_NODELAY and Beast's server
// options as the page's connection does (no permessage-deflate, no idle time-out), and reply
// with the command's own answer so that both ways carry the same bytes.
enum class EchoModel { Async, Blocking };

class EchoServer {
 public:
  EchoServer(EchoModel model, std::string reply)
      : reply_(std::move(reply)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    if (model == EchoModel::Async) {
      acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
          start_async(std::move(socket));
        }
      });
      thread_ = std::thread([this] { ioc_.run(); });
    } else {
      thread_ = std::thread([this] { serve_blocking(); });
    }
  }
  ~EchoServer() { thread_.join(); }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using ServerWs = websocket::stream<tcp::socket>;

  static void configure(ServerWs& ws) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(32 * 1024 * 1024);
  }

  void start_async(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    ws_ = std::make_unique<ServerWs>(std::move(socket));
    configure(*ws_);
    ws_->async_accept([this](beast::error_code ec) {
      if (!ec) {
        read_async();
      }
    });
  }
  void read_async() {
    ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        return;
      }
      buffer_.consume(buffer_.size());
      ws_->text(true);
      ws_->async_write(asio::buffer(reply_), [this](beast::error_code wec, std::size_t) {
        if (!wec) {
          read_async();
        }
      });
    });
  }

  void serve_blocking() {
    try {
      tcp::socket socket = acceptor_.accept();
      socket.set_option(tcp::no_delay(true));
      ServerWs ws(std::move(socket));
      configure(ws);
      ws.accept();
      for (;;) {
        ws.read(buffer_);
        buffer_.consume(buffer_.size());
        ws.text(true);
        ws.write(asio::buffer(reply_));
      }
    } catch (const std::exception&) {
    }
  }

  std::string reply_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::unique_ptr<ServerWs> ws_;
  beast::flat_buffer buffer_;
  std::thread thread_;
};

// The loopback shell over the registry of an initialised, unlocked profile, served on a thread.
struct LoopbackRun {
  Fixture fixture;
  std::unique_ptr<shell::LoopbackShell> loopback;
  std::thread runner;
  // How long each dispatch took on the server's side (the command's own time as it runs there).
  std::mutex dispatch_mutex;
  std::vector<double> dispatch_us;

  LoopbackRun() {
    fixture.call("init_profile", R"({"displayName":"A","masterPassword":"pw","uiLocale":"en"})");
    shell::ShellConfig config;
    config.commands = [this](shell::InvokeRequest& request, shell::Responder& responder) {
      const auto start = std::chrono::steady_clock::now();
      const bool taken = fixture.registry.invoke_dispatch(fixture.context, request, responder);
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      std::lock_guard lock(dispatch_mutex);
      dispatch_us.push_back(us);
      return taken;
    };
    config.answers_at_once = [this](std::string_view command) {
      return fixture.registry.answers_at_once(fixture.context, command);
    };
    // As the program's shell asks it; a kept answer's look and answer count as its dispatch.
    config.answer_kept = [this](const shell::InvokeRequest& request, shell::Responder& responder) {
      const auto start = std::chrono::steady_clock::now();
      const bool answered = fixture.registry.answer_kept(fixture.context, request, responder);
      if (answered) {
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        std::lock_guard lock(dispatch_mutex);
        dispatch_us.push_back(us);
      }
      return answered;
    };
    loopback = std::make_unique<shell::LoopbackShell>(std::move(config));
  }
  bool start() {
    if (!loopback->listen()) {
      return false;
    }
    runner = std::thread([this] { (void)loopback->run(); });
    return true;
  }
  ~LoopbackRun() {
    if (runner.joinable()) {
      loopback->exit(0);
      runner.join();
    }
  }
};

std::string round_trip(Ws& ws, const std::string& message) {
  beast::flat_buffer buffer;
  ws.write(asio::buffer(message));
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

void close(Ws& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// A synchronous command (get_version_info) through the loopback shell and the registry.
void BM_SyncCommandOverLoopback(benchmark::State& state) {
  LoopbackRun run;
  if (!run.start()) {
    state.SkipWithError("listen failed");
    return;
  }
  asio::io_context ioc;
  auto ws = connect(ioc, run.loopback->port(), "/ipc?t=" + run.loopback->token());
  round_trips(state, *ws, R"({"id":1,"cmd":"get_version_info","args":{}})");
  close(*ws);
}
BENCHMARK(BM_SyncCommandOverLoopback)->UseRealTime();

// The blocking echo alone, answering with get_version_info's answer.
void BM_BareWebSocketEcho(benchmark::State& state) {
  const std::string call = R"({"id":1,"cmd":"get_version_info","args":{}})";
  std::string reply;
  {
    LoopbackRun run;
    if (!run.start()) {
      state.SkipWithError("listen failed");
      return;
    }
    asio::io_context ioc;
    auto ws = connect(ioc, run.loopback->port(), "/ipc?t=" + run.loopback->token());
    reply = round_trip(*ws, call);
    close(*ws);
  }
  EchoServer echo(EchoModel::Blocking, reply);
  asio::io_context ioc;
  auto ws = connect(ioc, echo.port(), "/");
  round_trips(state, *ws, call);
  close(*ws);
}
BENCHMARK(BM_BareWebSocketEcho)->UseRealTime();

// The synchronous commands (and get_app_status, answered on the calling thread from its cache,
// and list_chats and list_contacts, the page's first reads) that an unlocked profile answers
// without further set-up, each with its arguments. Not here: get_current_call and
// get_call_ice_servers (they need the program's call port) and get_desktop_integration_prefs (it
// needs a start-at-login facility), which the benchmark's port does not have; the commands that
// change what they read, and those that need a contact or a chat that the profile does not have.
struct EchoCommand {
  const char* name;
  const char* args;
};
constexpr EchoCommand kEchoCommands[] = {
    {"get_app_status", "{}"},
    {"get_version_info", "{}"},
    {"get_attachment_receive_settings", "{}"},
    {"get_background_restriction_status", "{}"},
    {"get_bootstrap_network_summary", "{}"},
    {"get_connect_policy", "{}"},
    {"get_device_sync_mode", "{}"},
    {"get_file_logging_status", "{}"},
    {"get_listen_addresses", "{}"},
    {"get_media_server_info", "{}"},
    {"get_my_profile", "{}"},
    {"get_network_routes_status", "{}"},
    {"get_notification_prefs", "{}"},
    {"get_offline_delivery_enabled", "{}"},
    {"get_proxy_status", "{}"},
    {"get_reachability_status", "{}"},
    {"get_ui_locale", "{}"},
    {"get_ui_prefs", "{}"},
    {"get_update_check_status", "{}"},
    {"list_access_bundle_imports", "{}"},
    {"list_bootstrap_nodes", "{}"},
    {"list_chats", "{}"},
    {"list_connected_peers", "{}"},
    {"list_contacts", "{}"},
    {"list_local_profiles", "{}"},
    {"list_own_devices", "{}"},
    {"list_pending_outbox_per_peer", "{}"},
    {"list_proxies", "{}"},
    {"list_relay_reservations", "{}"},
    {"parse_proxy_line", R"({"text":"socks5://127.0.0.1:1080"})"},
    {"should_show_main_window_on_startup", "{}"},
};

double p50(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// One command over the loopback IPC WebSocket against the bare echo, in rotating blocks of 50
// round trips within one benchmark so that all see the same load. Both echoes answer with the
// command's own answer. "times_echo" is the command's p50 over the p50 of the echo served as the
// page is (an io_context on one thread); "times_blocking_echo" over that of the blocking one.
void command_against_echo(benchmark::State& state, const EchoCommand& command) {
  LoopbackRun run;
  if (!run.start()) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::string message =
      std::string(R"({"id":1,"cmd":")") + command.name + R"(","args":)" + command.args + "}";
  asio::io_context ioc;
  auto command_ws = connect(ioc, run.loopback->port(), "/ipc?t=" + run.loopback->token());
  const std::string reply = round_trip(*command_ws, message);
  if (reply.find(R"("ok":true)") == std::string::npos) {
    state.SkipWithError(("the command failed: " + reply).c_str());
    close(*command_ws);
    return;
  }
  EchoServer async_echo(EchoModel::Async, reply);
  EchoServer blocking_echo(EchoModel::Blocking, reply);
  auto async_ws = connect(ioc, async_echo.port(), "/");
  auto blocking_ws = connect(ioc, blocking_echo.port(), "/");
  std::array<Ws*, 3> targets{command_ws.get(), async_ws.get(), blocking_ws.get()};
  std::array<std::vector<double>, 3> us;
  constexpr int kBlock = 50;
  beast::flat_buffer buffer;
  int in_block = 0;
  std::size_t turn = 0;
  for (auto _ : state) {
    Ws& ws = *targets[turn];
    const auto start = std::chrono::steady_clock::now();
    ws.write(asio::buffer(message));
    ws.read(buffer);
    us[turn].push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    buffer.consume(buffer.size());
    if (++in_block == kBlock) {
      in_block = 0;
      turn = (turn + 1) % targets.size();
    }
  }
  if (std::ranges::none_of(us, [](const auto& v) { return v.empty(); })) {
    const double command_p50 = p50(us[0]);
    const double echo_p50 = p50(us[1]);
    const double blocking_p50 = p50(us[2]);
    state.counters["command_p50_us"] = command_p50;
    state.counters["echo_p50_us"] = echo_p50;
    state.counters["blocking_echo_p50_us"] = blocking_p50;
    state.counters["times_echo"] = command_p50 / echo_p50;
    state.counters["times_blocking_echo"] = command_p50 / blocking_p50;
    std::lock_guard lock(run.dispatch_mutex);
    if (!run.dispatch_us.empty()) {
      state.counters["dispatch_p50_us"] = p50(run.dispatch_us);
    }
  }
  for (Ws* ws : targets) {
    close(*ws);
  }
}

// The same command through the registry alone, on the calling thread: its own cost without the
// WebSocket.
void command_through_registry(benchmark::State& state, const EchoCommand& command) {
  Fixture fixture;
  fixture.call("init_profile", R"({"displayName":"A","masterPassword":"pw","uiLocale":"en"})");
  if (auto [ok, first] = fixture.answer(command.name, command.args); !ok) {
    state.SkipWithError(("the command failed: " + first).c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.call(command.name, command.args));
  }
}

[[maybe_unused]] const bool kEchoCommandsRegistered = [] {
  for (const EchoCommand& command : kEchoCommands) {
    benchmark::RegisterBenchmark(
        (std::string("BM_CommandAgainstEcho/") + command.name).c_str(),
        [&command](benchmark::State& state) { command_against_echo(state, command); })
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(
        (std::string("BM_CommandThroughRegistry/") + command.name).c_str(),
        [&command](benchmark::State& state) { command_through_registry(state, command); })
        ->UseRealTime();
  }
  return true;
}();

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
