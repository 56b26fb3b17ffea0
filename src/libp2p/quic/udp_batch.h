// Batched UDP I/O for the QUIC transport: a run of equal-sized datagrams leaves in one system
// call with UDP segmentation offload (the kernel cuts the buffer into datagrams of `segment`
// bytes, the last one shorter), and one receive returns a run of datagrams the kernel coalesced
// (UDP GRO), which is then cut apart again. Without the kernel's help both fall back to one
// datagram per piece, so callers see the same datagrams either way.
//
// Errors are errno values (0 for success). Every call is non-blocking: a full socket buffer is
// EAGAIN, and what did not go out is lost as a datagram would be on the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/ip/udp.hpp>

namespace halvo::libp2p::detail {

// The most datagrams one segmented send or one coalesced receive carries (the kernel's own
// bound), and the most bytes: one UDP payload.
inline constexpr std::size_t kMaxUdpSegments = 64;
inline constexpr std::size_t kMaxUdpBatchBytes = 65000;

// Room in the kernel for bursts both ways, and coalesced receives (best effort: a kernel
// without UDP GRO simply delivers datagrams one by one).
void configure_quic_socket(boost::asio::ip::udp::socket& socket);

// Sends `batch` to `to` as datagrams of `segment` bytes (the last may be shorter) in one call
// with segmentation offload. EIO or EINVAL mean the kernel or the path refuses offload (a
// device without checksum offload, an old kernel); the caller then sends the pieces with
// send_udp_each instead.
[[nodiscard]] int send_udp_segmented(int fd, const boost::asio::ip::udp::endpoint& to,
                                     std::span<const std::uint8_t> batch, std::size_t segment);
// Sends `batch` as separate datagrams of `segment` bytes (the last may be shorter), in as few
// calls as the kernel allows. The first error, if any.
int send_udp_each(int fd, const boost::asio::ip::udp::endpoint& to,
                  std::span<const std::uint8_t> batch, std::size_t segment);

// True for the errors with which the kernel refuses segmentation offload.
[[nodiscard]] bool is_segmentation_refused(int error) noexcept;

struct UdpReceived {
  std::size_t size = 0;     // bytes in the buffer
  std::size_t segment = 0;  // the size of each coalesced datagram (the last may be shorter)
};

// One non-blocking receive into `buffer`: EAGAIN when nothing waits. `from` is the sender.
[[nodiscard]] int receive_udp(int fd, std::span<std::uint8_t> buffer,
                              boost::asio::ip::udp::endpoint& from, UdpReceived& received);

// Calls `each` with every datagram of a receive.
template <class Each>
void for_each_datagram(std::span<const std::uint8_t> buffer, const UdpReceived& received,
                       Each&& each) {
  const std::size_t step = received.segment == 0 ? received.size : received.segment;
  for (std::size_t at = 0; at < received.size; at += step) {
    each(buffer.subspan(at, std::min(step, received.size - at)));
  }
}

}  // namespace halvo::libp2p::detail
