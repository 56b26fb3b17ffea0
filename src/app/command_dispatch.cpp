#include "app/command_dispatch.h"

#include "api/tasks/interrupted_uploads.h"

namespace halvo::app {

CommandDispatcher::CommandDispatcher(std::shared_ptr<api::AppPort> port,
                                     boost::asio::thread_pool& blocking_pool,
                                     std::shared_ptr<storage::StorePool> stores)
    : inner_(std::make_shared<Inner>(std::move(port), blocking_pool, std::move(stores))) {
  // Background work (a closed page's uploads settled as the shell goes) keeps the port and the
  // context alive until it ends.
  inner_->context.set_owner(inner_);
}

bool CommandDispatcher::invoke_dispatch(shell::InvokeRequest& request,
                                        shell::Responder& responder) {
  return registry_.invoke_dispatch(inner_->context, request, responder, inner_);
}

void CommandDispatcher::page_closed(std::uint64_t page) {
  api::settle_closed_page(inner_->context, page);
}

}  // namespace halvo::app
