// The shell's handler for application commands: the api's command registry over this run's
// AppPort. Synchronous commands run on the thread that delivers the call (the shell's command
// executor, never the UI thread); asynchronous ones on the blocking pool.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/app_port.h"
#include "api/context.h"
#include "api/registry/command_table.h"
#include "shell/shell.h"

namespace halvo::app {

class CommandDispatcher {
 public:
  // `blocking_pool` runs the asynchronous commands and must outlive every call; a call still
  // queued when the dispatcher goes keeps the port and the command context alive. `stores`: the
  // store connections the commands borrow (the program's); none: the context's own.
  CommandDispatcher(std::shared_ptr<api::AppPort> port, boost::asio::thread_pool& blocking_pool,
                    std::shared_ptr<storage::StorePool> stores = nullptr);

  // True when the name is a command (the call is then taken and answered once).
  bool invoke_dispatch(shell::InvokeRequest& request, shell::Responder& responder);
  // Whether the command answers from memory now (the shell's AnswersAtOnce).
  [[nodiscard]] bool answers_at_once(std::string_view command) const noexcept {
    return registry_.answers_at_once(inner_->context, command);
  }
  // A page's connection ended: its unfinished uploads are settled
  // (api/tasks/interrupted_uploads.h).
  void page_closed(std::uint64_t page);
  // The call answered from what its command kept, when current (the shell's AnswerKept).
  bool answer_kept(const shell::InvokeRequest& request, shell::Responder& responder) const {
    return registry_.answer_kept(inner_->context, request, responder);
  }

 private:
  struct Inner {
    Inner(std::shared_ptr<api::AppPort> p, boost::asio::thread_pool& pool,
          std::shared_ptr<storage::StorePool> stores)
        : port(std::move(p)),
          context(*port, pool, api::CommandContext::kDefaultPoolThreads, std::move(stores)) {}
    std::shared_ptr<api::AppPort> port;
    api::CommandContext context;
  };
  std::shared_ptr<Inner> inner_;
  api::CommandRegistry registry_;
};

}  // namespace halvo::app
