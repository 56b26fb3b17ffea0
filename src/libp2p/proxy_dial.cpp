/*
 * Opens a TCP connection to a proxy, asks it for a tunnel to the target by SOCKS5 or HTTP CONNECT,
 * and returns the socket with the tunnel's first byte still unread. proxy_dial moves its arguments
 * into shared state, timed_dial puts the deadline around the work, and dial_untimed connects and
 * runs the one handshake the config names. Failures travel as an Error whose message is one of a
 * few fixed texts, which proxy_dial_code_of turns back into a code. The request builders and reply
 * parsers touch no socket.
 */
#include "libp2p/proxy_dial.h"

#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base64.h"
#include "libp2p/detail/timeout.h"

namespace halvo::libp2p {
namespace {

using tcp = asio::ip::tcp;
using Code = ProxyDialCode;

// Indexed by the numeric value of ProxyDialCode and searched the other way by proxy_dial_code_of,
// so the order must follow the enum and a new code needs its text here.
constexpr std::array<std::string_view, 5> kCodeTexts = {"proxy_unreachable", "proxy_auth_failed",
                                                        "proxy_connect_denied",
                                                        "proxy_protocol_error", "proxy_timeout"};

std::unexpected<Error> fail_with(Code code) {
  return std::unexpected(proxy_dial_error(code));
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// Writes all of `data`; a failure or a write that takes nothing is a protocol error (the
// deadline reports time-outs).
Task<Expected<void>> write_all(tcp::socket& socket, core::ByteView data) {
  // as_tuple hands the error code back as a value; with use_awaitable alone a failure would be
  // thrown.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec || n != data.size())
    co_return fail_with(Code::ProtocolError);
  co_return Expected<void>{};
}

// A stream that ends before out is full makes async_read report an error, so callers never work on
// a partly filled buffer.
Task<Expected<void>> read_exact(tcp::socket& socket, std::span<std::uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec || n != out.size())
    co_return fail_with(Code::ProtocolError);
  co_return Expected<void>{};
}

// An IP literal skips the resolver. Endpoints are tried one after another and the first that
// connects wins; a failed lookup and a list with no success both end as Unreachable.
Task<Expected<tcp::socket>> connect_to_proxy(const core::ProxyConfig& config) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code parse_ec;
  const auto ip = asio::ip::make_address(config.host, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(ip, config.port);
  } else {
    tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(config.host, std::to_string(config.port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return fail_with(Code::Unreachable);
    for (const auto& entry : results)
      endpoints.push_back(entry.endpoint());
  }
  for (const auto& endpoint : endpoints) {
    // A failed attempt leaves the socket open for that endpoint's address family. Closing it lets
    // async_connect open it anew, for example for IPv4 after IPv6; in the first round there is
    // nothing to close.
    boost::system::error_code close_ec;
    socket.close(close_ec);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // The result is ignored, since the tunnel works without the option.
      boost::system::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      co_return std::move(socket);
    }
  }
  co_return fail_with(Code::Unreachable);
}

// Runs method choice, optional login, connect request and reply in that order. Each answer is read
// at its exact length, because a byte read too many would be lost to the tunnel.
Task<Expected<void>> socks5_handshake(tcp::socket& socket, const core::ProxyConfig& config,
                                      const ProxyTarget& target) {
  // Checked before anything is sent: an unusable target never reaches the proxy.
  auto address = socks5_address_bytes(target.host);
  if (!address)
    co_return fail_with(address.error());
  const bool with_user = config.username.has_value();
  const std::string password = config.password.value_or("");
  // Both go out behind a one-byte length, so 255 is the most that fits; a size of 256 would be
  // cast to 0.
  if (with_user && (config.username->size() > 255 || password.size() > 255))
    co_return fail_with(Code::AuthFailed);

  // Version 5, the number of methods, then the methods: 0x00 is no authentication, 0x02 is user
  // name and password. With a user name both are offered, so a proxy that needs no login can still
  // say so.
  core::Bytes greeting =
      with_user ? core::Bytes{0x05, 0x02, 0x00, 0x02} : core::Bytes{0x05, 0x01, 0x00};
  HALVO_CO_TRY(co_await write_all(socket, greeting));
  std::array<std::uint8_t, 2> method{};
  HALVO_CO_TRY(co_await read_exact(socket, method));
  if (method[0] != 0x05)
    co_return fail_with(Code::ProtocolError);
  if (method[1] == 0x02) {
    // The proxy insists on a login that was not offered and for which the config has no user name.
    if (!with_user)
      co_return fail_with(Code::AuthFailed);
    core::Bytes auth;
    // The login exchange has its own version number, 1, unlike the 5 of the other messages.
    auth.push_back(0x01);
    auth.push_back(static_cast<std::uint8_t>(config.username->size()));
    auth.insert(auth.end(), config.username->begin(), config.username->end());
    auth.push_back(static_cast<std::uint8_t>(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    HALVO_CO_TRY(co_await write_all(socket, auth));
    std::array<std::uint8_t, 2> status{};
    HALVO_CO_TRY(co_await read_exact(socket, status));
    if (status[1] != 0x00)
      co_return fail_with(Code::AuthFailed);
  } else if (method[1] == 0xFF) {
    // 0xFF means that the proxy accepts none of the offered methods.
    co_return fail_with(Code::AuthFailed);
  } else if (method[1] != 0x00) {
    co_return fail_with(Code::ProtocolError);
  }

  // Version 5, the CONNECT command and a reserved zero; the address bytes that follow bring their
  // own type byte.
  core::Bytes request{0x05, 0x01, 0x00};
  request.insert(request.end(), address->begin(), address->end());
  // High byte first: port 443 goes out as 0x01 0xBB.
  request.push_back(static_cast<std::uint8_t>(target.port >> 8));
  request.push_back(static_cast<std::uint8_t>(target.port & 0xFF));
  HALVO_CO_TRY(co_await write_all(socket, request));
  // The fixed part comes first, as its last byte tells how the rest is laid out. After a refusal
  // the rest stays unread, since the socket is given up with the error.
  std::array<std::uint8_t, 4> reply{};
  HALVO_CO_TRY(co_await read_exact(socket, reply));
  if (reply[0] != 0x05)
    co_return fail_with(Code::ProtocolError);
  switch (reply[1]) {
    case 0x00:
      break;
    case 0x02:
      co_return fail_with(Code::ConnectDenied);
    // Network unreachable, host unreachable and connection refused share the code that is also
    // used when the proxy itself cannot be reached.
    case 0x03:
    case 0x04:
    case 0x05:
      co_return fail_with(Code::Unreachable);
    // TTL expired, reported like a dial that ran out of time.
    case 0x06:
      co_return fail_with(Code::Timeout);
    default:
      co_return fail_with(Code::ProtocolError);
  }
  // The bound address is read and dropped, so the tunnel starts at the next byte.
  std::size_t rest = 0;
  // Each form ends with a 2-byte port, giving 6 bytes for IPv4, 18 for IPv6 and, after the length
  // byte of a name, at most 257.
  if (reply[3] == 0x01) {
    rest = 4 + 2;
  } else if (reply[3] == 0x04) {
    rest = 16 + 2;
  } else if (reply[3] == 0x03) {
    std::array<std::uint8_t, 1> length{};
    HALVO_CO_TRY(co_await read_exact(socket, length));
    rest = std::size_t{length[0]} + 2;
  } else {
    co_return fail_with(Code::ProtocolError);
  }
  core::Bytes bound(rest);
  HALVO_CO_TRY(co_await read_exact(socket, bound));
  co_return Expected<void>{};
}

Task<Expected<void>> http_connect_handshake(tcp::socket& socket, const core::ProxyConfig& config,
                                            const ProxyTarget& target) {
  // Refused before the request is built, so nothing is sent for such a host.
  if (!is_sendable_target_host(target.host))
    co_return fail_with(Code::ProtocolError);
  const std::string request = http_connect_request(config, target);
  HALVO_CO_TRY(co_await write_all(socket, core::as_bytes(request)));
  core::Bytes header;
  header.reserve(256);
  std::array<std::uint8_t, 1> byte{};
  // Reads a byte at a time because whatever follows the blank line already belongs to the tunnel;
  // a larger read could take some of it, and there is no way to hand it back with the socket.
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
    if (ec || n != 1)
      co_return fail_with(Code::ProtocolError);
    header.push_back(byte[0]);
    const std::size_t size = header.size();
    // Tested before the limit, so a header that ends exactly at kMaxConnectReplyHeaderBytes is
    // still accepted.
    if (size >= 4 && header[size - 4] == '\r' && header[size - 3] == '\n' &&
        header[size - 2] == '\r' && header[size - 1] == '\n')
      break;
    if (size >= kMaxConnectReplyHeaderBytes)
      co_return fail_with(Code::ProtocolError);
  }
  const auto status = parse_http_connect_status(header);
  if (!status)
    co_return fail_with(Code::ProtocolError);
  if (const auto failure = connect_status_failure(*status))
    co_return fail_with(*failure);
  co_return Expected<void>{};
}

// What a dial needs. The timed frame owns it; the frames under the deadline take only a plain
// pointer, so none of them has a parameter with a destructor (GCC 12 destroys such parameters
// a second time when the deadline cancels the dial).
struct DialState {
  core::ProxyConfig config;
  ProxyTarget target;
};

// state is only borrowed: timed_dial keeps it alive until the dial has ended.
Task<Expected<tcp::socket>> dial_untimed(const DialState* state) {
  // The deadline's cancellation ends the pending operation with an error code; it must not
  // throw through these frames.
  co_await asio::this_coro::throw_if_cancelled(false);
  HALVO_CO_TRY_ASSIGN(auto socket, co_await connect_to_proxy(state->config));
  // This frame owns the socket, so leaving early on a failed handshake closes the connection. Any
  // kind other than Socks5 takes the HTTP path.
  if (state->config.kind == core::ProxyKind::Socks5) {
    HALVO_CO_TRY(co_await socks5_handshake(socket, state->config, state->target));
  } else {
    HALVO_CO_TRY(co_await http_connect_handshake(socket, state->config, state->target));
  }
  co_return std::move(socket);
}

Task<Expected<tcp::socket>> timed_dial(std::shared_ptr<const DialState> state,
                                       std::chrono::steady_clock::duration limit,
                                       const core::Clock* clock) {
  const std::shared_ptr<const DialState> owner = state;
  auto operation = dial_untimed(owner.get());
  std::string what = "proxy dial";
  auto dialled =
      co_await detail::with_timeout(std::move(operation), limit, std::move(what), *clock);
  // A time-out with some other message is replaced, so that proxy_dial_code_of can recognise it.
  // One that came from SOCKS5 reply 0x06 already carries the fixed text and passes unchanged.
  if (!dialled && dialled.error().kind() == ErrorKind::Timeout &&
      !proxy_dial_code_of(dialled.error()))
    co_return fail_with(Code::Timeout);
  co_return dialled;
}

}  // namespace

std::string_view proxy_dial_code_text(ProxyDialCode code) noexcept {
  return kCodeTexts[static_cast<std::size_t>(code)];
}

std::optional<ProxyDialCode> proxy_dial_code_of(const Error& error) noexcept {
  for (std::size_t i = 0; i < kCodeTexts.size(); ++i) {
    // The whole message must match, so an error whose text has been extended with context no
    // longer maps to a code.
    if (error.message() == kCodeTexts[i])
      return static_cast<ProxyDialCode>(i);
  }
  return std::nullopt;
}

// Unreachable, AuthFailed and ConnectDenied all have kind Io; only the message tells them apart.
Error proxy_dial_error(ProxyDialCode code) {
  ErrorKind kind = ErrorKind::Io;
  if (code == Code::Timeout)
    kind = ErrorKind::Timeout;
  else if (code == Code::ProtocolError)
    kind = ErrorKind::Protocol;
  return Error(kind, std::string(proxy_dial_code_text(code)));
}

bool is_sendable_target_host(std::string_view host) {
  // The name limit of SOCKS5 holds for HTTP CONNECT as well, as both handshakes use this check.
  if (host.empty() || host.size() > kMaxSocks5NameBytes)
    return false;
  // A colon is accepted only within an IP literal, so "example.org:80" is refused rather than
  // taken as a name with a port.
  if (host.find(':') != std::string_view::npos)
    return is_ip_literal(host);
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

std::expected<core::Bytes, ProxyDialCode> socks5_address_bytes(std::string_view host) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec && ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    core::Bytes out{0x01};
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  if (!ec && ip.is_v6()) {
    const auto b = ip.to_v6().to_bytes();
    core::Bytes out{0x04};
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  // Literals are handled by now. The size cap in this check is what the one-byte length below
  // relies on.
  if (!is_sendable_target_host(host))
    return std::unexpected(Code::ProtocolError);
  core::Bytes out{0x03, static_cast<std::uint8_t>(host.size())};
  out.insert(out.end(), host.begin(), host.end());
  return out;
}

std::optional<std::uint16_t> parse_http_connect_status(core::ByteView header) {
  std::string_view text(reinterpret_cast<const char*>(header.data()), header.size());
  // Keeps the status line only; without a newline find gives npos and the whole text stays.
  text = text.substr(0, text.find('\n'));
  // Cuts the next word off the front of text, or gives an empty one when none is left. The
  // carriage return counts as a separator, so "HTTP/1.1 200\r" still yields "200".
  auto next_word = [&text]() {
    const auto start = text.find_first_not_of(" \t\r\f\v");
    if (start == std::string_view::npos) {
      text = {};
      return std::string_view{};
    }
    text.remove_prefix(start);
    const auto end = text.find_first_of(" \t\r\f\v");
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(word.size());
    return word;
  };
  const std::string_view version = next_word();
  // HTTP-version is "HTTP/" DIGIT "." DIGIT (RFC 9112); only major version 1 opens a tunnel.
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' ||
      version[7] > '9')
    return std::nullopt;
  std::string_view code = next_word();
  // One leading plus is tolerated, so "+200" reads as 200, while "+" alone or "++200" gives
  // nullopt.
  if (!code.empty() && code.front() == '+')
    code.remove_prefix(1);
  if (code.empty())
    return std::nullopt;
  unsigned value = 0;
  for (char c : code) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never exceeds 655359 before it is refused: the
    // arithmetic cannot overflow and the cast below loses nothing.
    if (value > 65535)
      return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// nullopt is the good outcome here: the tunnel is open.
std::optional<ProxyDialCode> connect_status_failure(std::uint16_t status) noexcept {
  switch (status) {
    case 200:
      return std::nullopt;
    case 401:  // some proxies (tinyproxy) answer wrong credentials with 401, not 407
    case 407:
      return Code::AuthFailed;
    // Gateway errors: the proxy answered but could not get through to the target.
    case 502:
    case 503:
    case 504:
      return Code::Unreachable;
    // Other answers, such as 403 or 404, count as the proxy's refusal of this target.
    default:
      return Code::ConnectDenied;
  }
}

std::string http_connect_request(const core::ProxyConfig& config, const ProxyTarget& target) {
  // Brackets keep the colons of an IPv6 address apart from the one before the port: 2001:db8::1
  // with port 443 becomes [2001:db8::1]:443.
  const bool bracket = target.host.find(':') != std::string::npos;
  const std::string authority =
      (bracket ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // Credentials go with the first request, because the handshake does not try again after a 407.
  if (config.username) {
    const std::string credentials = *config.username + ":" + config.password.value_or("");
    out +=
        "Proxy-Authorization: Basic " + core::base64_encode(core::as_bytes(credentials)) + "\r\n";
  }
  out += "Proxy-Connection: keep-alive\r\n\r\n";
  return out;
}

// limit covers lookup, connecting and handshake together. config and target are owned by the dial,
// but clock is kept as a pointer and must outlive the returned task.
Task<Expected<asio::ip::tcp::socket>> proxy_dial(core::ProxyConfig config, ProxyTarget target,
                                                 std::chrono::steady_clock::duration limit,
                                                 const core::Clock& clock) {
  // Not a coroutine itself: the records move into shared state before any frame exists.
  auto state = std::make_shared<const DialState>(DialState{std::move(config), std::move(target)});
  return timed_dial(std::move(state), limit, &clock);
}

}  // namespace halvo::libp2p
