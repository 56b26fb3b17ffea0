/*
 * Blocking client calls over Boost.Beast, always to 127.0.0.1. http_request opens a connection of
 * its own for each call, while WsClient keeps one stream from connect on, which must come before
 * any send or receive because they use ws_ unchecked. Failed connects, reads and writes throw;
 * only a failed WebSocket handshake comes back as a return value.
 */
#include "shell/loopback_client.h"

#include <fmt/format.h>

namespace halvo::shell::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address_v4("127.0.0.1"), port};
}

// Changes ASCII letters only, whatever the locale; HttpReply::header finds a name only if asked in
// lower case.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

}  // namespace

HttpReply http_request(std::uint16_t port, const std::string& target, HeaderMap headers,
                       http::verb method) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(loopback(port));
  http::request<http::string_body> req{method, target, 11};
  // Set before the caller's headers, because set replaces a field: a "Host" among them wins over
  // this default.
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  for (const auto& [name, value] : headers) {
    req.set(name, value);
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit for a response body to 64 MiB; a longer one makes the read throw.
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpReply reply;
  reply.status = res.result_int();
  for (const auto& field : res) {
    reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  }
  reply.body = std::move(res.body());
  // The reply is already complete, so a connection the server closed first is no error.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

unsigned WsClient::connect(std::uint16_t port, const std::string& target, HeaderMap headers) {
  ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc_);
  beast::get_lowest_layer(*ws_).connect(loopback(port));
  std::string host = fmt::format("127.0.0.1:{}", port);
  if (auto it = headers.find("Host"); it != headers.end()) {
    host = it->second;
    // The host goes to the handshake as an argument, so it is taken out of what the decorator
    // sets.
    headers.erase(it);
  }
  // The stream keeps the decorator, hence the copy of the headers.
  ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) {
      req.set(name, value);
    }
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws_->handshake(res, host, target, ec);
  if (ec) {
    // 0 is kept for success, so a failure with status 0 is returned as 1; a refusal gives the
    // server's status, such as 401.
    return res.result_int() == 0 ? 1 : res.result_int();
  }
  return 0;
}

void WsClient::send(const std::string& text) {
  // The mode stays on the stream between messages, so each kind of send sets it anew.
  ws_->text(true);
  ws_->write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  ws_->binary(true);
  ws_->write(asio::buffer(bytes));
}

// Waits for one whole message, however many frames it has; a close from the server is thrown as
// websocket::error::closed.
std::string WsClient::receive() {
  beast::flat_buffer buffer;
  ws_->read(buffer);
  return beast::buffers_to_string(buffer.data());
}

}  // namespace halvo::shell::testing
