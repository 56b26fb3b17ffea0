// halvo-libp2p-peer: a small node of the native stack for interop runs against js-libp2p.
//
//   halvo-libp2p-peer [--listen MULTIADDR]... [--dial MULTIADDR]... [--seed HEX64]
//
// Prints one JSON object per line on stdout: "listening" once every listener is bound,
// "connected" and "closed" per connection, "echo" after checking the remote's echo protocol
// on each dialled connection, "error" on failures. Serves "/halvo-test/echo/1.0.0" on every
// connection: echoes every byte until the stream's end, then closes its side. Runs until
// SIGINT or SIGTERM.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libp2p/tcp_transport.h"

namespace {

using namespace halvo;
using namespace halvo::libp2p;

const std::vector<std::string> kEcho{"/halvo-test/echo/1.0.0"};

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit_error(std::string_view message) {
  emit(fmt::format(R"({{"event":"error","message":{}}})", json_string(message)));
}

Task<void> echo_stream(std::shared_ptr<YamuxStream> stream) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    auto n = co_await stream->read_some(buffer);
    if (!n || *n == 0)
      break;
    auto written = co_await stream->write(core::ByteView(buffer).first(*n));
    if (!written)
      co_return;
  }
  (void)co_await stream->close_write();
}

// Accepts every stream; each negotiates and runs on its own so one slow stream holds up none.
Task<void> serve(std::shared_ptr<Connection> connection) {
  while (true) {
    auto raw = co_await connection->accept_raw_stream();
    if (!raw)
      break;
    asio::co_spawn(
        connection->executor(),
        [connection, stream = std::move(*raw)]() mutable -> Task<void> {
          auto negotiated = co_await connection->negotiate_inbound(std::move(stream), kEcho);
          if (negotiated)
            co_await echo_stream(std::move(negotiated->stream));
        },
        asio::detached);
  }
  auto why = co_await connection->session().wait_closed();
  emit(fmt::format(R"({{"event":"closed","peer_id":{},"addr":{},"reason":{}}})",
                   json_string(connection->remote_peer().to_string()),
                   json_string(connection->remote_address().to_string()),
                   json_string(why.message())));
}

void announce(const std::shared_ptr<Connection>& connection) {
  emit(fmt::format(
      R"({{"event":"connected","peer_id":{},"addr":{},"direction":{}}})",
      json_string(connection->remote_peer().to_string()),
      json_string(connection->remote_address().to_string()),
      json_string(connection->direction() == ConnectionDirection::Inbound ? "inbound"
                                                                          : "outbound")));
  asio::co_spawn(connection->executor(), serve(connection), asio::detached);
}

// Checks the remote's echo protocol once over a dialled connection (1 MiB there and back).
Task<void> check_remote_echo(std::shared_ptr<Connection> connection) {
  auto opened = co_await connection->open_stream(kEcho);
  if (!opened) {
    emit_error("echo stream: " + opened.error().message());
    co_return;
  }
  std::shared_ptr<YamuxStream> stream(std::move(opened->stream));
  core::Bytes data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  asio::co_spawn(
      connection->executor(),
      [stream, data]() -> Task<void> {
        auto written = co_await stream->write(data);
        if (written)
          (void)co_await stream->close_write();
      },
      asio::detached);
  auto echoed = co_await read_to_end(*stream, data.size() + 1);
  const bool ok = echoed && *echoed == data;
  emit(fmt::format(R"({{"event":"echo","peer_id":{},"bytes":{},"ok":{}}})",
                   json_string(connection->remote_peer().to_string()), echoed ? echoed->size() : 0,
                   ok ? "true" : "false"));
}

std::optional<Keypair> identity_from_seed(std::string_view hex) {
  if (hex.size() != 64)
    return std::nullopt;
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    if (std::sscanf(std::string(hex.substr(2 * i, 2)).c_str(), "%2x", &v) != 1)
      return std::nullopt;
    seed[i] = static_cast<std::uint8_t>(v);
  }
  return Keypair::from_seed(seed);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listen;
  std::vector<std::string> dial;
  std::optional<Keypair> identity;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      emit_error(fmt::format("missing value for {}", arg));
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--listen") {
      listen.push_back(value);
    } else if (arg == "--dial") {
      dial.push_back(value);
    } else if (arg == "--seed") {
      identity = identity_from_seed(value);
      if (!identity) {
        emit_error("--seed needs 64 hexadecimal digits");
        return 2;
      }
    } else {
      emit_error(fmt::format("unknown flag {}", arg));
      return 2;
    }
  }
  if (!identity)
    identity = Keypair::generate();

  asio::io_context io;
  asio::thread_pool blocking_pool(2);
  TcpTransport transport(io, *identity);
  std::vector<std::shared_ptr<TcpListener>> listeners;
  std::vector<std::string> bound;
  for (const auto& text : listen) {
    auto addr = Multiaddr::parse(text);
    if (!addr) {
      emit_error(addr.error().message());
      return 1;
    }
    auto listener = transport.listen(*addr);
    if (!listener) {
      emit_error(listener.error().message());
      return 1;
    }
    (*listener)->start(announce, [](const Multiaddr& remote, const Error& e) {
      emit_error(fmt::format("inbound upgrade from {}: {}", remote.to_string(), e.message()));
    });
    bound.push_back(json_string((*listener)->local_address().to_string()));
    listeners.push_back(*listener);
  }
  emit(fmt::format(R"({{"event":"listening","peer_id":{},"addrs":[{}]}})",
                   json_string(identity->peer_id().to_string()), fmt::join(bound, ",")));

  for (const auto& text : dial) {
    asio::co_spawn(
        io,
        [&, text]() -> Task<void> {
          auto addr = Multiaddr::parse(text);
          if (!addr) {
            emit_error(addr.error().message());
            co_return;
          }
          auto connection = co_await transport.dial_resolved(*addr, blocking_pool);
          if (!connection) {
            emit_error(fmt::format("dial {}: {} ({})", text, connection.error().message(),
                                   error_kind_name(connection.error().kind())));
            co_return;
          }
          announce(*connection);
          co_await asio::co_spawn((*connection)->executor(), check_remote_echo(*connection),
                                  asio::use_awaitable);
        },
        asio::detached);
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    for (auto& l : listeners)
      l->close();
    io.stop();
  });
  io.run();
  blocking_pool.join();
  return 0;
}
