// A small blocking HTTP and WebSocket client for talking to loopback servers in tests.
#pragma once

#include <boost/beast.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace halvo::shell::testing {

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using HeaderMap = std::map<std::string, std::string>;

// GET (or another method) with the given headers; "Host" defaults to 127.0.0.1:<port>.
HttpReply http_request(std::uint16_t port, const std::string& target, HeaderMap headers = {},
                       boost::beast::http::verb method = boost::beast::http::verb::get);

class WsClient {
 public:
  // Connects and performs the handshake at target; returns the HTTP status when the server
  // refused the upgrade (0 on success).
  unsigned connect(std::uint16_t port, const std::string& target, HeaderMap headers);
  void send(const std::string& text);
  // Sends the bytes as one binary frame (never checked for UTF-8 on the way).
  void send_binary(const std::string& bytes);
  std::string receive();

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
};

}  // namespace halvo::shell::testing
