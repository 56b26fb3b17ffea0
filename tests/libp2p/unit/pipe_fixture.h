// An in-memory pair of connected ByteStreams for tests of the layers above TCP, with optional
// chunking of reads and an optional capacity per direction: a write waits while the bytes the
// other end has not read fill it, as a socket's write does when its peer stops reading.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "libp2p/byte_stream.h"

namespace halvo::libp2p::test {

struct PipeOptions {
  // Largest number of bytes one read_some returns (to exercise partial reads).
  std::size_t max_read = SIZE_MAX;
  // Unread bytes each direction holds before a write waits: first to second, second to first.
  std::size_t capacity_to_second = SIZE_MAX;
  std::size_t capacity_to_first = SIZE_MAX;
};

// Two ends: bytes written to one are read from the other.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_pipe(
    asio::any_io_executor executor, PipeOptions options = {});

// Runs a coroutine to completion on `io` and returns its value; fails the test on a hang
// (io_context::run_for with the given limit in real time, no sleeps).
template <class T>
T run_task(asio::io_context& io, Task<T> task);

}  // namespace halvo::libp2p::test

#include "libp2p/unit/pipe_fixture_impl.h"
