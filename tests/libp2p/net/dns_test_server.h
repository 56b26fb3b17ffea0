// A tiny authoritative DNS server for tests: answers TXT queries over UDP on loopback from a
// zone held in memory, with switches for the broken answers a resolver must survive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace halvo::libp2p::test {

struct DnsZone {
  std::map<std::string, std::vector<std::string>> txt;  // name -> TXT records
  bool truncated = false;                               // set the TC flag on every answer
  bool silent = false;                                  // never answer
  bool spoof_first = false;     // first send an answer from another port, then the real one
  bool wrong_id_first = false;  // first send an answer with another id, then the real one
  bool lying_length = false;    // claim more record data than the datagram holds
};

class DnsTestServer {
 public:
  explicit DnsTestServer(boost::asio::io_context& io);
  ~DnsTestServer();

  [[nodiscard]] boost::asio::ip::udp::endpoint endpoint() const;
  DnsZone& zone() { return *zone_; }
  // Names asked so far, in order.
  [[nodiscard]] const std::vector<std::string>& asked() const { return *asked_; }

  struct State;  // the sockets, shared with the serving coroutine

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<DnsZone> zone_;
  std::shared_ptr<std::vector<std::string>> asked_;
};

}  // namespace halvo::libp2p::test
