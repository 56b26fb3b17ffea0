/*
 * Moves QUIC datagrams between flat buffers and a UDP socket through direct non-blocking system
 * calls, keeping no state between them. A send is meant to try the segmented path first; when its
 * errno satisfies the refusal test, the same batch can go out again piece by piece. Coalesced
 * receives depend on the socket having been configured first, and the segment size the kernel
 * reports then travels back beside the byte count.
 */
#include "libp2p/quic/udp_batch.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace halvo::libp2p::detail {
namespace {

// Room in the kernel for a burst of datagrams each way: a full buffer drops datagrams, which
// QUIC takes for congestion and answers by slowing down.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

#ifndef UDP_SEGMENT
// Linux's own option numbers, for system headers that lack the names.
constexpr int UDP_SEGMENT = 103;
#endif
#ifndef UDP_GRO
constexpr int UDP_GRO = 104;
#endif

// The header points into `to` rather than copying it, so the endpoint must outlive the system
// call. The const_cast is needed because msg_name is a non-const pointer; sending only reads it.
msghdr message_to(const boost::asio::ip::udp::endpoint& to) {
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  return msg;
}

}  // namespace

void configure_quic_socket(boost::asio::ip::udp::socket& socket) {
  // Failures are ignored because the socket still works with smaller buffers.
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  socket.set_option(boost::asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  const int on = 1;
  (void)::setsockopt(socket.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof(on));
}

bool is_segmentation_refused(int error) noexcept {
  // EAGAIN is left out on purpose: a full buffer is no reason to send the same batch again in
  // pieces.
  return error == EIO || error == EINVAL;
}

int send_udp_segmented(int fd, const boost::asio::ip::udp::endpoint& to,
                       std::span<const std::uint8_t> batch, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(batch.data()), batch.size()};
  msghdr msg = message_to(to);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // CMSG_SPACE counts the trailing padding and sizes the buffer; CMSG_LEN below leaves it out.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  header->cmsg_level = IPPROTO_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The kernel takes the segment size as 16 bits, so `segment` must fit in them.
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(header), &size, sizeof(size));
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

// `segment` must be above zero, or `at` would never advance. With 64 messages per round, a batch
// of 100 pieces goes as 64 and then 36.
int send_udp_each(int fd, const boost::asio::ip::udp::endpoint& to,
                  std::span<const std::uint8_t> batch, std::size_t segment) {
  std::array<iovec, kMaxUdpSegments> iovs{};
  std::array<mmsghdr, kMaxUdpSegments> messages{};
  int first_error = 0;
  std::size_t at = 0;
  while (at < batch.size()) {
    std::size_t count = 0;
    for (; count < kMaxUdpSegments && at < batch.size(); ++count) {
      // A batch of 3000 bytes with a segment of 1200 gives pieces of 1200, 1200 and 600.
      const std::size_t piece = std::min(segment, batch.size() - at);
      iovs[count] = iovec{const_cast<std::uint8_t*>(batch.data() + at), piece};
      messages[count].msg_hdr = message_to(to);
      messages[count].msg_hdr.msg_iov = &iovs[count];
      messages[count].msg_hdr.msg_iovlen = 1;
      at += piece;
    }
    std::size_t sent = 0;
    // sendmmsg may take only some of the messages, and it reports an error only when the first one
    // fails, so an error here belongs to messages[sent].
    while (sent < count) {
      const int n =
          ::sendmmsg(fd, messages.data() + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      const int error = n < 0 ? errno : EAGAIN;
      if (first_error == 0) {
        first_error = error;
      }
      if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
        return first_error;  // the buffer is full: the rest would fail alike
      }
      // This datagram is lost (a passing network error); the rest may go.
      ++sent;
    }
  }
  return first_error;
}

int receive_udp(int fd, std::span<std::uint8_t> buffer, boost::asio::ip::udp::endpoint& from,
                UdpReceived& received) {
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n = -1;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno;
  }
  // The kernel has written the real address length, which differs between IPv4 and IPv6.
  from.resize(msg.msg_namelen);
  received.size = static_cast<std::size_t>(n);
  // Zero stands for a single datagram and also clears what an earlier receive left in `received`.
  received.segment = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header != nullptr;
       header = CMSG_NXTHDR(&msg, header)) {
    if (header->cmsg_level == IPPROTO_UDP && header->cmsg_type == UDP_GRO) {
      // On receive the size comes as an int, not the 16-bit value used for sending.
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(header), sizeof(segment));
      if (segment > 0) {
        received.segment = static_cast<std::size_t>(segment);
      }
    }
  }
  return 0;
}

}  // namespace halvo::libp2p::detail
