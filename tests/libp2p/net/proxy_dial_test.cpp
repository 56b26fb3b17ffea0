// Tunnels through real proxies on loopback (microsocks for SOCKS5, tinyproxy for HTTP CONNECT),
// with and without credentials, and through a scripted proxy that lies, closes early or stalls:
// each failure gets its code, a reply header is bounded, no tunnel byte is eaten by the
// handshake, and one deadline ends a stalled dial.
#include "libp2p/proxy_dial.h"

#include <gtest/gtest.h>

// GCC 12 at -O1 reports the coroutine frames of Asio awaitables as a new/delete mismatch (the
// frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.h"
#include "libp2p/net/proxy_server_fixture.h"
#include "libp2p/unit/pipe_fixture_impl.h"

namespace halvo::libp2p {
namespace {

using testing::EchoTarget;
using testing::ExternalProxy;
using testing::ScriptedProxy;
using Code = ProxyDialCode;
using tcp = asio::ip::tcp;

// Real time on the system clock, so it bounds a dial that hangs rather than shaping a passing
// case. The stall test passes its own limit with a manual clock.
constexpr auto kLimit = std::chrono::seconds(10);

// Unset credentials stay `nullopt`, which is not the same as an empty string. A user without a
// password is a case of its own, and several tests rely on it.
core::ProxyConfig proxy_at(core::ProxyKind kind, std::uint16_t port,
                           std::optional<std::string> user = std::nullopt,
                           std::optional<std::string> password = std::nullopt) {
  core::ProxyConfig config;
  config.id = "p";
  config.label = "p";
  config.kind = kind;
  config.host = "127.0.0.1";
  config.port = port;
  config.username = std::move(user);
  config.password = std::move(password);
  return config;
}

// Dials through the proxy, then sends `payload` and reads as many bytes back.
Task<Expected<core::Bytes>> dial_and_exchange(core::ProxyConfig config, ProxyTarget target,
                                              core::Bytes payload, std::size_t read_back) {
  // A failed dial leaves the coroutine here with the dial's own error, which is what lets
  // `code_of` recover the code. Later failures carry a plain Io error instead, so the two stay
  // distinguishable in a test's output.
  HALVO_CO_TRY_ASSIGN(auto socket, co_await proxy_dial(std::move(config), std::move(target), kLimit,
                                                       core::SystemClock::instance()));
  // `payload` is a by-value parameter and so lives in the coroutine frame. The buffer handed to
  // the write stays valid while the coroutine is suspended.
  if (!payload.empty()) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(payload),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec)
      co_return fail(ErrorKind::Io, "write");
  }
  core::Bytes back(read_back);
  // Reads until `back` is full, so an early end of the stream shows up as an error, never as a
  // short result. With `read_back` 0 there is nothing to wait for and the result is empty.
  auto [ec, n] =
      co_await asio::async_read(socket, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
  if (ec || n != read_back)
    co_return fail(ErrorKind::Io, "read");
  co_return back;
}

// Blocking wrapper around the coroutine. The echo target and the scripted proxy are built on the
// same `io`, so they make progress only while it is being run here.
Expected<core::Bytes> exchange(asio::io_context& io, core::ProxyConfig config, ProxyTarget target,
                               core::Bytes payload, std::size_t read_back) {
  return test::run_task(
      io, dial_and_exchange(std::move(config), std::move(target), std::move(payload), read_back));
}

std::string code_of(const Expected<core::Bytes>& result) {
  if (result)
    return "ok";
  // An error without a dial code is spelled out with its message. A failed comparison then shows
  // what happened, for example a tunnel read that came up short.
  const auto code = proxy_dial_code_of(result.error());
  return code ? std::string(proxy_dial_code_text(*code)) : "other: " + result.error().message();
}

// Takes ints so that numbers and characters can be mixed in one list, as in {1, 1, 'u', 0}. Each
// value is cut to its low eight bits.
core::Bytes bytes(std::initializer_list<int> list) {
  core::Bytes out;
  for (int b : list)
    out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Copies the characters without a terminating zero, so the sizes can be compared with what goes
// over the wire.
core::Bytes text(std::string_view s) {
  return core::Bytes(s.begin(), s.end());
}

// `a` is taken by value and extended, so the shared constants such as `kGreeting` can be passed
// without being changed.
core::Bytes cat(core::Bytes a, const core::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `server_user` and `server_password` are what the proxy demands; `user` and `password` are what
// the client is given. Keeping them apart allows a wrong password, or a proxy that demands
// credentials from a client that has none.
struct RealCase {
  const char* name;
  ExternalProxy::Kind server;
  std::optional<std::string> server_user;
  std::optional<std::string> server_password;
  core::ProxyKind kind;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string target_host;
  std::string expected;  // "ok" or a code
};

TEST(ProxyDialRealProxies, TunnelsReachTheTargetAndRefusalsGetTheirCodes) {
  using K = ExternalProxy::Kind;
  using P = core::ProxyKind;
  // The `localhost` row hands the name to the dial unresolved. The rows are grouped by server,
  // microsocks first, which matters for the skip below.
  const std::vector<RealCase> cases = {
      {"socks5 without auth", K::Microsocks, {}, {}, P::Socks5, {}, {}, "127.0.0.1", "ok"},
      {"socks5 resolves the name itself",
       K::Microsocks,
       {},
       {},
       P::Socks5,
       {},
       {},
       "localhost",
       "ok"},
      {"socks5 with user and password", K::Microsocks, "bob", "p@ss word", P::Socks5, "bob",
       "p@ss word", "127.0.0.1", "ok"},
      {"socks5 wrong password", K::Microsocks, "bob", "right", P::Socks5, "bob", "wrong",
       "127.0.0.1", "proxy_auth_failed"},
      {"socks5 credentials required, none set",
       K::Microsocks,
       "bob",
       "right",
       P::Socks5,
       {},
       {},
       "127.0.0.1",
       "proxy_auth_failed"},
      {"connect without auth", K::Tinyproxy, {}, {}, P::HttpConnect, {}, {}, "127.0.0.1", "ok"},
      {"connect with basic auth", K::Tinyproxy, "alice", "s3cret", P::HttpConnect, "alice",
       "s3cret", "127.0.0.1", "ok"},
      {"connect wrong password", K::Tinyproxy, "alice", "s3cret", P::HttpConnect, "alice", "nope",
       "127.0.0.1", "proxy_auth_failed"},
      {"connect credentials required, none set",
       K::Tinyproxy,
       "alice",
       "s3cret",
       P::HttpConnect,
       {},
       {},
       "127.0.0.1",
       "proxy_auth_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The skip leaves the whole test, not just this row. Without microsocks nothing runs; with
    // only tinyproxy missing, the SOCKS5 rows have already been checked.
    if (!ExternalProxy::available(c.server))
      GTEST_SKIP() << "microsocks or tinyproxy is not installed (scripts/install-deps)";
    asio::io_context io;
    EchoTarget target(io);
    ExternalProxy proxy(c.server, c.server_user, c.server_password);
    ASSERT_TRUE(proxy.ready());
    // Kept const and copied into the exchange, so it is still intact for the comparison with the
    // echoed bytes.
    const core::Bytes payload = text("hello through the tunnel");
    auto got = exchange(io, proxy_at(c.kind, proxy.port(), c.user, c.password),
                        {c.target_host, target.port()}, payload, payload.size());
    EXPECT_EQ(code_of(got), c.expected);
    if (got) {
      EXPECT_EQ(*got, payload);
    }
  }
}

// Both kinds must report the same code when the connection to the proxy itself fails. The target's
// port is never reached, so its value does not matter.
TEST(ProxyDialRealProxies, NoProxyListeningIsUnreachable) {
  asio::io_context io;
  const std::uint16_t port = testing::free_tcp_port();
  for (auto kind : {core::ProxyKind::Socks5, core::ProxyKind::HttpConnect}) {
    auto got = exchange(io, proxy_at(kind, port), {"127.0.0.1", 9}, {}, 0);
    EXPECT_EQ(code_of(got), "proxy_unreachable");
  }
}

struct ScriptCase {
  const char* name;
  core::ProxyKind kind;
  std::optional<std::string> user;
  std::string target_host;
  // Each step is a byte count and a reply: the proxy takes that many bytes from the client, then
  // answers. The counts must match the client's messages exactly: 3 for the bare greeting, 10 for
  // an IPv4 request, 22 for IPv6 (4 + 16 + 2), and 19 for the twelve-letter name (5 + 12 + 2).
  std::vector<ScriptedProxy::Step> steps;
  std::string expected;
  core::Bytes sent;         // what the client must have sent, exactly
  core::Bytes tunnel = {};  // bytes the dial must leave for the tunnel
};

const core::Bytes kGreeting = bytes({5, 1, 0});
// The last two bytes are the port, high byte first: 0, 80. They must agree with the target port 80
// that the scripted test dials.
const core::Bytes kRequestTo127 = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
// A complete success reply of ten bytes. The dial has to consume all of them, and nothing beyond,
// before it hands over the socket.
const core::Bytes kOkBound4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});

// Each row checks three things: the code, the exact bytes the client sent, and the bytes left for
// the tunnel. Tunnel bytes are put in the same step as the end of the handshake, so a dial that
// read ahead and dropped the surplus would fail its row.
TEST(ProxyDialScripted, EachAnswerOfALyingProxyGetsItsCode) {
  using P = core::ProxyKind;
  // The exact request for a client without credentials. Its size is also the step count of the
  // HTTP rows, so a change in the request's form has to be made here too.
  const std::string conn =
      "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1:80\r\n"
      "Proxy-Connection: keep-alive\r\n\r\n";
  // The fixed text takes 24 bytes: 17 for the status line with its line break, 3 for the field
  // name, and 4 for the closing breaks. So 8168 letters give exactly 8192, the largest header
  // accepted; the next string is one byte longer and must be refused.
  const std::string header_8192 =
      "HTTP/1.1 200 OK\r\nX: " + std::string(8192 - 24, 'a') + "\r\n\r\n";
  const std::string header_8193 =
      "HTTP/1.1 200 OK\r\nX: " + std::string(8193 - 24, 'a') + "\r\n\r\n";
  // 20020 bytes with no blank line. The dial must give up at its bound instead of reading on for
  // an end that does not come.
  const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a');
  auto reply5 = [](std::initializer_list<int> head) { return bytes(head); };
  // The refusals 02, 04 and 06 send only four bytes, so the dial must choose the code before it
  // waits for a bound address. In the auth row the user `u` makes the greeting offer two methods,
  // and the unset password goes out with length 0. The 256-byte name and the name with a line
  // break expect nothing sent at all, not even a greeting, so both are checked before any write.
  std::vector<ScriptCase> cases = {
      {"no user: three-byte greeting, 05 02 refused without auth",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({5, 2})}},
       "proxy_auth_failed",
       kGreeting},
      {"method FF",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({5, 0xFF})}},
       "proxy_auth_failed",
       kGreeting},
      {"wrong version",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({4, 0})}},
       "proxy_protocol_error",
       kGreeting},
      {"unknown method",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({5, 1})}},
       "proxy_protocol_error",
       kGreeting},
      {"auth status not 00",
       P::Socks5,
       "u",
       "127.0.0.1",
       {{4, reply5({5, 2})}, {4, reply5({1, 1})}},
       "proxy_auth_failed",
       cat(bytes({5, 2, 0, 2}), bytes({1, 1, 'u', 0}))},
      {"reply 02",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({5, 0})}, {10, reply5({5, 2, 0, 1})}},
       "proxy_connect_denied",
       cat(kGreeting, kRequestTo127)},
      {"reply 04",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({5, 0})}, {10, reply5({5, 4, 0, 1})}},
       "proxy_unreachable",
       cat(kGreeting, kRequestTo127)},
      {"reply 06",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({5, 0})}, {10, reply5({5, 6, 0, 1})}},
       "proxy_timeout",
       cat(kGreeting, kRequestTo127)},
      {"reply 07",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({5, 0})}, {10, reply5({5, 7, 0, 1})}},
       "proxy_protocol_error",
       cat(kGreeting, kRequestTo127)},
      {"bound address of unknown type",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({5, 0})}, {10, reply5({5, 0, 0, 9, 0, 0})}},
       "proxy_protocol_error",
       cat(kGreeting, kRequestTo127)},
      {"closed inside the bound address",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({5, 0})}, {10, reply5({5, 0, 0, 1, 10, 0})}},
       "proxy_protocol_error",
       cat(kGreeting, kRequestTo127)},
      {"bound name of 5 bytes, then the tunnel",
       P::Socks5,
       {},
       "127.0.0.1",
       {{3, reply5({5, 0})},
        {10, cat(bytes({5, 0, 0, 3, 5, 'h', 'e', 'l', 'l', 'o', 0, 80}), text("TUNNEL"))}},
       "ok",
       cat(kGreeting, kRequestTo127),
       text("TUNNEL")},
      {"IPv6 target: type 04 and 16 bytes",
       P::Socks5,
       {},
       "::1",
       {{3, reply5({5, 0})}, {22, cat(kOkBound4, text("T6"))}},
       "ok",
       cat(kGreeting, cat(bytes({5, 1, 0, 4}), cat(core::Bytes(15, 0), bytes({1, 0, 80})))),
       text("T6")},
      {"name target: type 03",
       P::Socks5,
       {},
       "peer.example",
       {{3, reply5({5, 0})}, {19, cat(kOkBound4, text("N"))}},
       "ok",
       cat(kGreeting, cat(bytes({5, 1, 0, 3, 12}), cat(text("peer.example"), bytes({0, 80})))),
       text("N")},
      {"name of 256 bytes: nothing after the greeting",
       P::Socks5,
       {},
       std::string(256, 'a'),
       {},
       "proxy_protocol_error",
       {}},
      {"name with a line break: refused",
       P::HttpConnect,
       {},
       "a\r\nX-Evil: 1",
       {},
       "proxy_protocol_error",
       {}},
      {"HTTP/1.0 200 opens the tunnel",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text("HTTP/1.0 200 Connection established\r\n\r\nTUNNEL")}},
       "ok",
       text(conn),
       text("TUNNEL")},
      {"HTTP/2 status line",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text("HTTP/2 200\r\n\r\n")}},
       "proxy_protocol_error",
       text(conn)},
      {"garbage status",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text("HTTP/1.1 2OO OK\r\n\r\n")}},
       "proxy_protocol_error",
       text(conn)},
      {"404",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text("HTTP/1.1 404 No\r\n\r\n")}},
       "proxy_connect_denied",
       text(conn)},
      {"403",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text("HTTP/1.1 403 No\r\n\r\n")}},
       "proxy_connect_denied",
       text(conn)},
      {"503",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text("HTTP/1.1 503 No\r\n\r\n")}},
       "proxy_unreachable",
       text(conn)},
      {"407",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text("HTTP/1.1 407 No\r\n\r\n")}},
       "proxy_auth_failed",
       text(conn)},
      {"header of 8192 bytes",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text(header_8192 + "T")}},
       "ok",
       text(conn),
       text("T")},
      {"header of 8193 bytes",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text(header_8193)}},
       "proxy_protocol_error",
       text(conn)},
      {"header that never ends",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text(endless)}},
       "proxy_protocol_error",
       text(conn)},
      {"closed before the header ends",
       P::HttpConnect,
       {},
       "127.0.0.1",
       {{conn.size(), text("HTTP/1.1 200 OK\r\n")}},
       "proxy_protocol_error",
       text(conn)},
  };
  // Guards the count of 24 above. If it were off, the two size rows would no longer sit on either
  // side of the limit.
  ASSERT_EQ(header_8192.size(), 8192u);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each row, so no handler left over from one row can run in the next. It
    // is declared before the proxy because it must outlive it.
    asio::io_context io;
    ScriptedProxy proxy(io, c.steps);
    // The payload is empty, so whatever the proxy receives is handshake alone and can be compared
    // byte for byte. No password is passed, even in the row that has a user.
    auto got = exchange(io, proxy_at(c.kind, proxy.port(), c.user), {c.target_host, 80}, {},
                        c.tunnel.size());
    EXPECT_EQ(code_of(got), c.expected);
    if (got) {
      EXPECT_EQ(*got, c.tunnel);
    }
    // Checked for refusals too: after a bad method answer, for example, only the three greeting
    // bytes may have gone out and no request.
    EXPECT_EQ(proxy.received(), c.sent);
  }
}

TEST(ProxyDialScripted, ConnectRequestCarriesBracketsAndBasicCredentials) {
  // Only the request text is built and nothing is dialled. Port 1 belongs to the proxy and must
  // not appear in the request, which names the target alone.
  core::ProxyConfig config = proxy_at(core::ProxyKind::HttpConnect, 1, "al:ice", "pw");
  EXPECT_EQ(http_connect_request(config, {"2001:db8::1", 4001}),
            "CONNECT [2001:db8::1]:4001 HTTP/1.1\r\nHost: [2001:db8::1]:4001\r\n"
            "Proxy-Authorization: Basic YWw6aWNlOnB3\r\nProxy-Connection: keep-alive\r\n\r\n");
  // A user without a password must still produce the credentials header. The line break in the
  // searched text pins the end of the value, so extra characters after it would fail.
  config.password.reset();
  EXPECT_NE(http_connect_request(config, {"h", 1}).find("Basic YWw6aWNlOg==\r\n"),
            std::string::npos);
}

// Runs detached and reports through `out`, which is filled only once the dial has ended; an empty
// `out` therefore means it is still pending. Both pointers must stay valid for as long as the
// context is run.
Task<void> dial_into(std::optional<Expected<tcp::socket>>* out, core::ProxyConfig config,
                     std::chrono::seconds limit, const core::Clock* clock) {
  ProxyTarget target{"127.0.0.1", 80};
  // Creating the awaitable starts nothing; the dial runs when it is awaited on the next line. An
  // Asio awaitable can be awaited once and only as an rvalue, hence the move.
  auto dial = proxy_dial(std::move(config), std::move(target), limit, *clock);
  auto dialled = co_await std::move(dial);
  out->emplace(std::move(dialled));
}

// The deadline is measured on a manual clock, so five seconds pass in a fraction of that time. The
// outer optional says whether the dial has ended, the inner value whether it succeeded.
TEST(ProxyDialScripted, AStalledProxyEndsAtTheDeadline) {
  for (auto kind : {core::ProxyKind::Socks5, core::ProxyKind::HttpConnect}) {
    SCOPED_TRACE(core::proxy_kind_text(kind));
    asio::io_context io;
    // With no steps and `stall_after` set, the proxy never answers, so only the deadline can end
    // the dial.
    ScriptedProxy proxy(io, {}, /*stall_after=*/true);
    core::ManualClock clock;
    std::optional<Expected<tcp::socket>> result;
    asio::co_spawn(
        io, dial_into(&result, proxy_at(kind, proxy.port()), std::chrono::seconds(5), &clock),
        asio::detached);
    // The turn limit keeps a dial that ignores its deadline from hanging the test; it then fails
    // at the first assertion below.
    for (int i = 0; i < 2000 && !result; ++i) {
      io.run_for(std::chrono::milliseconds(2));
      // The first 21 turns leave the clock alone, giving the dial real time to connect and start
      // waiting. After that each turn adds 100 ms, so the five seconds are reached after 50
      // advances, at about turn 71.
      if (i > 20)
        clock.advance(std::chrono::milliseconds(100));
    }
    // Both checks must stop the test, since the last line reads through the optional and then
    // takes the error.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(proxy_dial_code_of(result->error()), Code::Timeout);
  }
}

TEST(ParseHttpConnectStatus, ReadsOnlyHttp1StatusLines) {
  // The code may have a plus sign or extra spaces before it and is limited only by its 16-bit
  // type: 65535 is returned, 65536 is not. The version needs exactly one character after `1.`, so
  // both `1.` and `1.12` fail. A line break does not count as the space before the code, so a
  // number on the next line is not picked up.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"HTTP/1.1 200 OK\r\n", 200},         {"HTTP/1.0 +407 Auth\r\n", 407},
      {"HTTP/1.1  503\r\n", 503},           {"HTTP/1.1 65535\r\n", 65535},
      {"HTTP/1.1 65536\r\n", std::nullopt}, {"HTTP/1. 200\r\n", std::nullopt},
      {"HTTP/1.12 200\r\n", std::nullopt},  {"HTTP/2 200\r\n", std::nullopt},
      {"http/1.1 200\r\n", std::nullopt},   {"HTTP/1.1\r\n200\r\n", std::nullopt},
      {"HTTP/1.1 -1\r\n", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse_http_connect_status(core::as_bytes(line)), want);
  }
}

}  // namespace
}  // namespace halvo::libp2p
