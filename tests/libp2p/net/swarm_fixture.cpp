#include "libp2p/net/swarm_fixture.h"

#include "codec/codec.h"

namespace halvo::libp2p::test {

core::Bytes cbor_item_of_size(std::size_t total) {
  // Head sizes: 1 byte (< 24), 2 (< 256), 3 (< 65536), 5 (< 2^32).
  for (std::size_t head : {1u, 2u, 3u, 5u}) {
    if (total < head)
      break;
    const std::size_t payload = total - head;
    core::Bytes out;
    codec::CborWriter w(out);
    w.head(codec::cbor::kBytes, payload);
    if (out.size() == head) {
      out.resize(total, 0x5a);
      return out;
    }
  }
  ADD_FAILURE() << "no CBOR item of " << total << " bytes";
  return {};
}

}  // namespace halvo::libp2p::test
