/*
 * Serves TXT queries on loopback with one coroutine that receives a datagram, builds the reply
 * from the zone, notes the name asked and sends the reply, altered as the zone's switches say. The
 * coroutine holds its own shared pointers to the sockets, the zone and the name list, so these
 * stay alive while it is suspended, even once the server object is gone. The zone is read again
 * for each query, so a test can change it between resolutions. Closing the sockets fails the
 * pending receive, which ends the coroutine.
 */
#include "libp2p/net/dns_test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvo::libp2p::test {

namespace asio = boost::asio;
using asio::ip::udp;

struct DnsTestServer::State {
  explicit State(asio::io_context& io)
      : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        other(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  udp::socket socket;
  udp::socket other;  // the spoofer
};

namespace {

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// The question's name (labels joined by dots) and the end of the question.
std::string question_name(const std::vector<std::uint8_t>& q, std::size_t n, std::size_t& end) {
  std::string name;
  std::size_t at = 12;
  while (at < n && q[at] != 0) {
    const std::size_t len = q[at];
    if (!name.empty())
      name += '.';
    name.append(reinterpret_cast<const char*>(&q[at + 1]), len);
    at += 1 + len;
  }
  // Here `at` is on the zero byte that ends the name; the 4 bytes after it are type and class. For
  // "a.test", `at` goes 12, 14, 19, so the end is 24.
  end = at + 1 + 4;
  return name;
}

std::vector<std::uint8_t> answer_for(const std::vector<std::uint8_t>& q, std::size_t n,
                                     const DnsZone& zone, std::uint16_t id, std::string& name) {
  std::size_t end = 0;
  name = question_name(q, n, end);
  std::vector<std::uint8_t> out;
  put16(out, id);
  const auto it = zone.txt.find(name);
  // A name the zone lacks gives 0x8183, a known one 0x8180; truncation adds 0x0200 but leaves the
  // records in the reply.
  unsigned flags = 0x8180 | (zone.truncated ? 0x0200 : 0) | (it == zone.txt.end() ? 3 : 0);
  put16(out, flags);
  put16(out, 1);
  put16(out, it == zone.txt.end() ? 0 : static_cast<unsigned>(it->second.size()));
  put16(out, 0);
  put16(out, 0);
  // The question must directly follow the six 16-bit header fields, because each record's name
  // points back to offset 12.
  out.insert(out.end(), q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(end));
  if (it == zone.txt.end())
    return out;
  for (const auto& record : it->second) {
    put16(out, 0xc00c);  // the question's name
    put16(out, 16);
    put16(out, 1);
    put16(out, 0);
    put16(out, 60);
    std::vector<std::uint8_t> rdata;
    // A string's length prefix is one byte, so long records are split: 300 characters become
    // strings of 255 and 45, or 302 bytes of data.
    for (std::size_t i = 0; i < record.size(); i += 255) {
      const std::string chunk = record.substr(i, 255);
      rdata.push_back(static_cast<std::uint8_t>(chunk.size()));
      rdata.insert(rdata.end(), chunk.begin(), chunk.end());
    }
    put16(out, static_cast<unsigned>(rdata.size() + (zone.lying_length ? 900 : 0)));
    out.insert(out.end(), rdata.begin(), rdata.end());
  }
  return out;
}

asio::awaitable<void> serve(std::shared_ptr<DnsTestServer::State> s, std::shared_ptr<DnsZone> zone,
                            std::shared_ptr<std::vector<std::string>> asked) {
  std::vector<std::uint8_t> buffer(1500);
  while (true) {
    udp::endpoint from;
    auto [ec, n] = co_await s->socket.async_receive_from(asio::buffer(buffer), from,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
    // The shortest question ends at byte 17: 12 of header, an empty name's zero byte, then 4.
    if (n < 17)
      continue;
    const auto id = static_cast<std::uint16_t>((buffer[0] << 8) | buffer[1]);
    std::string name;
    auto reply = answer_for(buffer, n, *zone, id, name);
    // Noted before the silent check, so a test can see that a query arrived even when no answer
    // follows.
    asked->push_back(name);
    if (zone->silent)
      continue;
    if (zone->spoof_first)
      (void)co_await s->other.async_send_to(asio::buffer(reply), from,
                                            asio::as_tuple(asio::use_awaitable));
    if (zone->wrong_id_first) {
      auto wrong = reply;
      wrong[1] ^= 0x5a;
      (void)co_await s->socket.async_send_to(asio::buffer(wrong), from,
                                             asio::as_tuple(asio::use_awaitable));
    }
    (void)co_await s->socket.async_send_to(asio::buffer(reply), from,
                                           asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

DnsTestServer::DnsTestServer(asio::io_context& io)
    : state_(std::make_shared<State>(io)),
      zone_(std::make_shared<DnsZone>()),
      asked_(std::make_shared<std::vector<std::string>>()) {
  // The sockets are already bound, so endpoint() is valid before the io_context first runs this
  // coroutine.
  asio::co_spawn(io, serve(state_, zone_, asked_), asio::detached);
}

DnsTestServer::~DnsTestServer() {
  boost::system::error_code ec;
  state_->socket.close(ec);
  state_->other.close(ec);
}

udp::endpoint DnsTestServer::endpoint() const {
  return state_->socket.local_endpoint();
}

}  // namespace halvo::libp2p::test
