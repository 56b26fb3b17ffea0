#include "libp2p/websocket_transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/try.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/detail/websocket_stream.h"
#include "libp2p/tcp_stream.h"
#include "libp2p/tcp_transport.h"

namespace halvo::libp2p {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

bool is_host(Protocol p) {
  return p == Protocol::Ip4 || p == Protocol::Ip6 || p == Protocol::Dns || p == Protocol::Dns4 ||
         p == Protocol::Dns6;
}

std::unexpected<Error> unsupported(const Multiaddr& address) {
  return fail(ErrorKind::Unsupported,
              fmt::format("{} is not a WebSocket address", address.to_string()));
}

// Sends the opening handshake; any answer but 101 fails, redirects included.
template <class Ws>
Task<Expected<void>> opening_handshake(Ws& ws, const WebSocketTarget& target,
                                       std::size_t max_message) {
  ws.read_message_max(max_message);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::user_agent, "halvo");
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, target.host_header(), "/",
                                          asio::as_tuple(asio::use_awaitable));
  if (ec == websocket::error::upgrade_declined) {
    const unsigned status = response.result_int();
    if (status >= 300 && status < 400)
      co_return fail(
          ErrorKind::Protocol,
          fmt::format("websocket server answered HTTP {} (redirects are not followed)", status));
    co_return fail(ErrorKind::Protocol,
                   fmt::format("websocket server declined the upgrade with HTTP {}", status));
  }
  if (ec)
    co_return fail(ErrorKind::Protocol, fmt::format("websocket handshake: {}", ec.message()));
  co_return Expected<void>{};
}

}  // namespace

struct WebSocketTransport::Tls {
  ssl::context context{ssl::context::tls_client};
  std::optional<Error> setup_error;
};

std::string WebSocketTarget::host_header() const {
  const std::string& name = verify_name();
  if (!sni && !host_is_name && name.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", name, port);
  return fmt::format("{}:{}", name, port);
}

Expected<WebSocketTarget> websocket_target_of(const Multiaddr& address) {
  auto parts = address.components();
  if (!parts.empty() && parts.back().protocol == Protocol::P2p)
    parts.pop_back();
  if (parts.size() < 3 || !is_host(parts[0].protocol) || parts[1].protocol != Protocol::Tcp)
    return unsupported(address);
  WebSocketTarget target;
  target.tcp_address = Multiaddr::from_components(std::span<const Component>(parts.data(), 2));
  target.host = parts[0].value_text();
  target.host_is_name = parts[0].protocol != Protocol::Ip4 && parts[0].protocol != Protocol::Ip6;
  target.port = static_cast<std::uint16_t>(parts[1].number().value_or(0));
  target.peer = address.components().back().protocol == Protocol::P2p
                    ? address.components().back().peer_id()
                    : std::nullopt;
  const std::span<const Component> rest(parts.data() + 2, parts.size() - 2);
  if (rest.size() == 1 && rest[0].protocol == Protocol::Ws) {
    target.tls = false;
  } else if (rest.size() == 1 && rest[0].protocol == Protocol::Wss) {
    target.tls = true;
  } else if (rest.size() == 2 && rest[0].protocol == Protocol::Tls &&
             rest[1].protocol == Protocol::Ws) {
    target.tls = true;
  } else if (rest.size() == 3 && rest[0].protocol == Protocol::Tls &&
             rest[1].protocol == Protocol::Sni && rest[2].protocol == Protocol::Ws) {
    target.tls = true;
    target.sni = rest[1].value_text();
  } else {
    return unsupported(address);
  }
  return target;
}

bool is_websocket_address(const Multiaddr& address) {
  return websocket_target_of(address).has_value();
}

WebSocketTransport::WebSocketTransport(asio::io_context& io, const Keypair& identity,
                                       asio::thread_pool* pool, WebSocketConfig config,
                                       UpgradeConfig upgrade)
    : io_(io),
      identity_(identity),
      pool_(pool),
      config_(std::move(config)),
      upgrade_(upgrade),
      tls_(std::make_unique<Tls>()) {
  boost::system::error_code ec;
  tls_->context.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (config_.ca_file)
      tls_->context.load_verify_file(*config_.ca_file, ec);
    else
      tls_->context.set_default_verify_paths(ec);
  }
  if (ec)
    tls_->setup_error = Error(ErrorKind::Io, fmt::format("TLS trust store: {}", ec.message()));
  SSL_CTX_set_min_proto_version(tls_->context.native_handle(), TLS1_2_VERSION);
}

WebSocketTransport::~WebSocketTransport() = default;

Task<Expected<std::unique_ptr<ByteStream>>> WebSocketTransport::connect(const Multiaddr& address) {
  HALVO_CO_TRY_ASSIGN(WebSocketLink link, co_await connect(address, asio::make_strand(io_)));
  co_return std::move(link.stream);
}

Task<Expected<WebSocketLink>> WebSocketTransport::connect(const Multiaddr& address,
                                                          asio::any_io_executor executor) {
  HALVO_CO_TRY_ASSIGN(const WebSocketTarget target, websocket_target_of(address));
  if (target.tls && tls_->setup_error)
    co_return std::unexpected(*tls_->setup_error);
  std::vector<Multiaddr> resolved{target.tcp_address};
  if (target.host_is_name) {
    if (pool_ == nullptr)
      co_return fail(ErrorKind::Unsupported,
                     fmt::format("no resolver for {}", target.tcp_address.to_string()));
    HALVO_CO_TRY_ASSIGN(resolved, co_await resolve_dns_address(target.tcp_address, *pool_));
  }
  std::optional<Error> last;
  for (const auto& ip_address : resolved) {
    auto link = co_await detail::with_timeout(connect_resolved(target, ip_address, executor),
                                              config_.handshake_timeout, "websocket connect");
    if (link)
      co_return std::move(*link);
    last = link.error();
  }
  if (!last)
    co_return fail(ErrorKind::Io,
                   fmt::format("{} resolved to no address", target.tcp_address.to_string()));
  co_return std::unexpected(*last);
}

namespace {

// TLS when the target asks for it, then the opening handshake, on a connected socket.
Task<Expected<WebSocketLink>> open_over(const WebSocketTarget& target, beast::tcp_stream tcp_socket,
                                        ssl::context& tls, std::size_t max_message_size) {
  boost::system::error_code ignored;
  Multiaddr local = tcp_endpoint_address(tcp_socket.socket().local_endpoint(ignored));
  if (target.tls)
    local = local.with(Component{Protocol::Tls, {}});
  local = local.with(Component{Protocol::Ws, {}});

  if (!target.tls) {
    websocket::stream<beast::tcp_stream> ws(std::move(tcp_socket));
    HALVO_CO_TRY(co_await opening_handshake(ws, target, max_message_size));
    co_return WebSocketLink{
        std::make_unique<detail::WebSocketStream<beast::tcp_stream>>(std::move(ws)),
        std::move(local)};
  }

  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  websocket::stream<TlsStream> ws(std::move(tcp_socket), tls);
  SSL* handle = ws.next_layer().native_handle();
  const std::string& name = target.verify_name();
  if (target.sni || target.host_is_name) {
    // SNI and the name the certificate must carry (RFC 6125 matching by OpenSSL).
    SSL_set_tlsext_host_name(handle, name.c_str());
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(handle, name.c_str()) != 1)
      co_return fail(ErrorKind::Io, "TLS: cannot set the expected server name");
  } else {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), name.c_str()) != 1)
      co_return fail(ErrorKind::Io, "TLS: cannot set the expected server address");
  }
  ws.next_layer().set_verify_mode(ssl::verify_peer);
  auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  if (tls_ec) {
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK)
      co_return fail(ErrorKind::HandshakeFailed,
                     fmt::format("TLS certificate of {} refused: {}", name,
                                 X509_verify_cert_error_string(verify)));
    co_return fail(ErrorKind::HandshakeFailed, fmt::format("TLS handshake: {}", tls_ec.message()));
  }
  HALVO_CO_TRY(co_await opening_handshake(ws, target, max_message_size));
  co_return WebSocketLink{std::make_unique<detail::WebSocketStream<TlsStream>>(std::move(ws)),
                          std::move(local)};
}

}  // namespace

Task<Expected<WebSocketLink>> WebSocketTransport::connect_resolved(const WebSocketTarget& target,
                                                                   const Multiaddr& ip_address,
                                                                   asio::any_io_executor executor) {
  HALVO_CO_TRY_ASSIGN(const TcpEndpoint endpoint, tcp_endpoint_of(ip_address));
  beast::tcp_stream tcp_socket(executor);
  auto [connect_ec] =
      co_await tcp_socket.async_connect(endpoint.endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_ec)
    co_return fail(ErrorKind::Io, fmt::format("websocket connect to {}: {}", ip_address.to_string(),
                                              connect_ec.message()));
  set_connection_options(tcp_socket.socket());
  co_return co_await open_over(target, std::move(tcp_socket), tls_->context,
                               config_.max_message_size);
}

Task<Expected<std::shared_ptr<Connection>>> WebSocketTransport::dial_over(
    asio::ip::tcp::socket socket, const Multiaddr& address) {
  HALVO_CO_TRY_ASSIGN(const WebSocketTarget target, websocket_target_of(address));
  if (target.tls && tls_->setup_error)
    co_return std::unexpected(*tls_->setup_error);
  beast::tcp_stream tcp_socket(std::move(socket));
  auto opening = detail::with_timeout(
      open_over(target, std::move(tcp_socket), tls_->context, config_.max_message_size),
      config_.handshake_timeout, "websocket connect");
  HALVO_CO_TRY_ASSIGN(WebSocketLink link, co_await std::move(opening));
  co_return co_await upgrade_outbound(std::move(link.stream), identity_, target.peer,
                                      std::move(link.local_address), address, upgrade_);
}

Task<Expected<std::shared_ptr<Connection>>> WebSocketTransport::dial(const Multiaddr& address) {
  co_return co_await dial(address, asio::make_strand(io_));
}

Task<Expected<std::shared_ptr<Connection>>> WebSocketTransport::dial(
    const Multiaddr& address, asio::any_io_executor executor) {
  HALVO_CO_TRY_ASSIGN(const WebSocketTarget target, websocket_target_of(address));
  HALVO_CO_TRY_ASSIGN(WebSocketLink link, co_await connect(address, std::move(executor)));
  co_return co_await upgrade_outbound(std::move(link.stream), identity_, target.peer,
                                      std::move(link.local_address), address, upgrade_);
}

}  // namespace halvo::libp2p
