// Two DatagramTransport ends joined in memory, each delivering on its own thread like a socket. A
// filter on an end sees every datagram that end sends and may change it or drop it (return false).
#pragma once

#include <functional>
#include <memory>

#include "webrtc/datagram_transport.h"

namespace halvo::webrtc::testing {

using PipeFilter = std::function<bool(core::Bytes& datagram)>;

struct PipePair {
  std::unique_ptr<DatagramTransport> a;
  std::unique_ptr<DatagramTransport> b;
};

PipePair make_memory_pipe(PipeFilter a_to_b = {}, PipeFilter b_to_a = {});

}  // namespace halvo::webrtc::testing
