/*
 * Both ends of a ping move blocks of kPingSize bytes: one side times a write and its full echo,
 * the other repeats read and write until either fails, then closes its write side.
 */
#include "libp2p/ping.h"

#include <array>

#include "core/try.h"
#include "crypto/random.h"

namespace halvo::libp2p {

Task<Expected<std::chrono::nanoseconds>> ping_once(ByteStream& stream) {
  std::array<std::uint8_t, kPingSize> sent{};
  crypto::random_bytes(sent);
  // Taken after the random bytes are made, so their cost is not part of the round trip.
  const auto start = std::chrono::steady_clock::now();
  HALVO_CO_TRY(co_await stream.write(sent));
  std::array<std::uint8_t, kPingSize> echoed{};
  HALVO_CO_TRY(co_await read_exact(stream, echoed));
  if (echoed != sent)
    co_return fail(ErrorKind::Protocol, "ping answer does not match the payload");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

Task<void> serve_ping(ByteStream& stream) {
  std::array<std::uint8_t, kPingSize> block{};
  while (true) {
    auto read = co_await read_exact(stream, block);
    if (!read)
      break;
    if (!co_await stream.write(block))
      break;
  }
  (void)co_await stream.close_write();
}

}  // namespace halvo::libp2p
