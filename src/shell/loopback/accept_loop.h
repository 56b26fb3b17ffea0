// The accept loop shared by the loopback servers (UI and media): each accepted socket gets a
// strand of its own and its session starts as a logged coroutine root. The loop ends when the
// acceptor is closed or its wait is cancelled; any other accept failure is skipped.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"

namespace halvo::shell::detail {

// `session(socket)` makes the session's awaitable; `root` names it in the log.
template <class MakeSession>
boost::asio::awaitable<void> accept_sessions(boost::asio::io_context& ioc,
                                             boost::asio::ip::tcp::acceptor& acceptor,
                                             MakeSession session, core::Logger log,
                                             std::string root) {
  namespace asio = boost::asio;
  for (;;) {
    asio::ip::tcp::socket socket(asio::make_strand(ioc));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        co_return;
      }
      continue;
    }
    auto executor = socket.get_executor();
    core::spawn_logged(executor, session(std::move(socket)), log, root);
  }
}

}  // namespace halvo::shell::detail
