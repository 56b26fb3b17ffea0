// The ports the node listened on last time, kept in the profile's folder so that a restarted node
// listens where its contacts' stored routes point: a new random port at every start made every
// stored route of this node stale, and a peer with a message waiting could then not reach it
// until it happened to dial that peer first.
//
// The file "listen_ports" holds one line per transport, "tcp <port>" and "udp <port>"; a missing
// or unreadable file, or a line that does not parse, keeps no port. A kept port is used only when
// it is free: the node's TCP listener shares its port with its own hole-punch dials
// (SO_REUSEPORT), so a plain bind is tried first and another program's listener on that port
// (even another profile of this program) is never joined.
//
// Threading: the file functions block (run them on the blocking pool); the others are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "address/multiaddr.h"
#include "core/app_error.h"

namespace halvo::p2p {

inline constexpr const char* kListenPortsFile = "listen_ports";

struct ListenPorts {
  std::uint16_t tcp = 0;  // 0: none kept
  std::uint16_t udp = 0;  // the QUIC port

  friend bool operator==(const ListenPorts&, const ListenPorts&) = default;
};

[[nodiscard]] ListenPorts read_listen_ports(const std::filesystem::path& profile_dir);
// Replaces the file (written beside it, then renamed into place).
[[nodiscard]] core::Result<void> write_listen_ports(const std::filesystem::path& profile_dir,
                                                    ListenPorts ports);

// The TCP and QUIC ports of the first IPv4 listen addresses of each kind; 0 where none.
[[nodiscard]] ListenPorts bound_listen_ports(std::span<const address::Multiaddr> addresses);

// Whether a TCP listener could bind the port on every IPv4 interface without sharing it.
[[nodiscard]] bool tcp_port_free(std::uint16_t port);

}  // namespace halvo::p2p
