/*
 * Stores the two ports as text lines, reads them back, extracts them from bound multiaddresses and
 * probes whether a TCP port can be bound. Port 0 means "none" throughout: the parser returns it
 * for bad text, the writer leaves its line out and the probe refuses it. Reading reports no error,
 * while a failed write does.
 */
#include "p2p/base/listen_ports.h"

#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace halvo::p2p {

namespace {

std::uint16_t parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "4001x" gives 0, as do "65536", an empty text and a number
  // followed by a carriage return.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return 0;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ListenPorts read_listen_ports(const std::filesystem::path& profile_dir) {
  ListenPorts ports;
  std::ifstream in(profile_dir / kListenPortsFile);
  std::string line;
  // A few short lines at most; anything longer is not ours.
  for (int lines = 0; lines < 8 && std::getline(in, line); ++lines) {
    const auto space = line.find(' ');
    // The longest useful line, "tcp 65535", has 9 characters. A skipped line still counts towards
    // the eight.
    if (space == std::string::npos || line.size() > 16)
      continue;
    const std::string_view kind(line.data(), space);
    const std::uint16_t port = parse_port(std::string_view(line).substr(space + 1));
    // A later line of the same kind wins, even when its port did not parse and resets the value to
    // 0.
    if (kind == "tcp")
      ports.tcp = port;
    else if (kind == "udp")
      ports.udp = port;
  }
  return ports;
}

core::Result<void> write_listen_ports(const std::filesystem::path& profile_dir, ListenPorts ports) {
  const auto target = profile_dir / kListenPortsFile;
  auto partial = target;
  partial += ".partial";
  {
    // The block closes the stream before the rename, since some platforms refuse to rename an open
    // file.
    std::ofstream out(partial, std::ios::trunc);
    if (ports.tcp != 0)
      out << "tcp " << ports.tcp << "\n";
    if (ports.udp != 0)
      out << "udp " << ports.udp << "\n";
    // Buffered output may fail only when it is flushed, so this must come before the check.
    out.flush();
    if (!out)
      return core::fail(core::AppError::internal("listen ports: cannot write " + partial.string()));
  }
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return core::fail(core::AppError::internal("listen ports: cannot replace " + target.string()));
  }
  return {};
}

ListenPorts bound_listen_ports(std::span<const address::Multiaddr> addresses) {
  ListenPorts ports;
  for (const auto& address : addresses) {
    const auto parts = address.components();
    if (parts.size() < 2 || parts[0].protocol != address::Protocol::Ip4)
      continue;
    const auto port = parts[1].number();
    if (!port || *port == 0 || *port > 65535)
      continue;
    // The component count must match exactly: an address with anything after the TCP port, or
    // after quic-v1, is passed over.
    const bool tcp = parts[1].protocol == address::Protocol::Tcp && parts.size() == 2;
    const bool quic = parts[1].protocol == address::Protocol::Udp && parts.size() == 3 &&
                      parts[2].protocol == address::Protocol::QuicV1;
    if (tcp && ports.tcp == 0)
      ports.tcp = static_cast<std::uint16_t>(*port);
    else if (quic && ports.udp == 0)
      ports.udp = static_cast<std::uint16_t>(*port);
  }
  return ports;
}

bool tcp_port_free(std::uint16_t port) {
  if (port == 0)
    return false;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(boost::asio::ip::tcp::v4(), ec);
  // Connections of the last run still in TIME_WAIT do not hold the port; a listener does.
  if (!ec)
    probe.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  // The probe binds without listening and gives the port up on return, so the answer holds only
  // for that moment.
  if (!ec)
    probe.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), port), ec);
  return !ec;
}

}  // namespace halvo::p2p
