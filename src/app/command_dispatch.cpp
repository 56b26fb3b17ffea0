#include "app/command_dispatch.h"

namespace halvo::app {

CommandDispatcher::CommandDispatcher(std::shared_ptr<api::AppPort> port,
                                     boost::asio::thread_pool& blocking_pool)
    : port_(std::move(port)), context_(*port_, blocking_pool) {}

bool CommandDispatcher::invoke_dispatch(shell::InvokeRequest& request,
                                        shell::Responder& responder) {
  return registry_.invoke_dispatch(context_, request, responder);
}

}  // namespace halvo::app
