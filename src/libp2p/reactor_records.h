// Asio's reactor keeps one record per descriptor it has ever watched at once and never frees
// them: a closed socket's record goes onto a free list for the next socket. Made in the middle
// of a burst of connections, those records end up scattered among the burst's freed memory and
// keep a page of it resident each, long after the burst. Making them once at start, before any
// connection, puts them side by side instead.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace halvo::libp2p {

// Opens up to `count` sockets at once on `executor`'s context and closes them again, so that its
// reactor holds `count` records for later sockets. Stops early when no descriptor is left; returns
// how many were opened. Holds no descriptor when it returns.
std::size_t reserve_reactor_records(const boost::asio::any_io_executor& executor,
                                    std::size_t count);

}  // namespace halvo::libp2p
