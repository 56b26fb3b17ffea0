#include "libp2p/reactor_records.h"

#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace halvo::libp2p {

std::size_t reserve_reactor_records(const boost::asio::any_io_executor& executor,
                                    std::size_t count) {
  // All open together: a socket closed before the next opens hands its record straight back.
  std::vector<boost::asio::ip::tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    boost::asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(boost::asio::ip::tcp::v4(), ec);
    if (ec)
      break;
    sockets.push_back(std::move(socket));
  }
  return sockets.size();
}

}  // namespace halvo::libp2p
