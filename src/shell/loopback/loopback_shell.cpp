// The loopback shell itself: the LoopbackShell members (listen, run, exit, the back end's
// refusals of clipboard and dialogs) and what concerns every connected page at once (events to
// all of them, cutting them, closing them on exit). Serving HTTP is in loopback_http.cpp, the
// pages' calls in loopback_ipc.cpp.
#include "shell/loopback/loopback_shell.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "shell/json_text.h"
#include "shell/loopback/access_guard.h"
#include "shell/loopback/loopback_shell_impl.h"

namespace halvo::shell {

namespace {

using detail::WsSession;

const core::Logger kLog{"halvo::shell::loopback_shell"};

// How long an exit waits for the pages' close frames.
constexpr auto kCloseWait = std::chrono::seconds(1);

}  // namespace

LoopbackShell::Impl::Impl(ShellConfig c, LoopbackOptions o)
    : config(std::move(c)), options(std::move(o)) {
  token = options.token.empty() ? new_access_token() : options.token;
}

void LoopbackShell::Impl::cut_sessions() {
  std::lock_guard lock(sessions_mutex);
  for (const auto& weak : sessions) {
    if (auto s = weak.lock()) {
      s->cut();
    }
  }
}

void LoopbackShell::Impl::emit(std::string_view event, std::string payload_json) {
  std::string message =
      fmt::format(R"({{"event":{},"payload":{}}})", json_quote(event), payload_json);
  std::vector<std::shared_ptr<WsSession>> live;
  {
    std::lock_guard lock(sessions_mutex);
    for (const auto& weak : sessions) {
      if (auto s = weak.lock()) {
        live.push_back(std::move(s));
      }
    }
  }
  for (const auto& s : live) {
    s->send(message);
  }
}

// Runs on the io_context: stops accepting, lets every page receive what is queued for it and
// a close frame, then stops the loop (after kCloseWait at the latest).
void LoopbackShell::Impl::begin_exit() {
  if (exiting) {
    return;
  }
  exiting = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  std::vector<std::shared_ptr<WsSession>> live;
  {
    std::lock_guard lock(sessions_mutex);
    for (const auto& weak : sessions) {
      if (auto s = weak.lock()) {
        live.push_back(std::move(s));
      }
    }
  }
  if (live.empty()) {
    ioc.stop();
    return;
  }
  auto remaining = std::make_shared<std::size_t>(live.size());
  auto timer = std::make_shared<asio::steady_timer>(ioc, kCloseWait);
  timer->async_wait([this, timer](boost::system::error_code) { ioc.stop(); });
  for (const auto& s : live) {
    // Runs on the page's strand; the count is kept on the shell's own thread.
    s->close_after_flush([this, remaining, timer] {
      asio::post(ioc, [this, remaining] {
        if (--*remaining == 0) {
          ioc.stop();
        }
      });
    });
  }
}

LoopbackShell::LoopbackShell(ShellConfig config, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(options))) {
  impl_->owner = this;
}

LoopbackShell::~LoopbackShell() {
  impl_->ioc.stop();
  // Pages still connected keep reads pending on the command pool: cut them so it can finish.
  impl_->cut_sessions();
  impl_->commands.join();
}

core::Result<void> LoopbackShell::listen() {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  // A restarted program binds the port it served before while that port's last connections
  // still linger in TIME_WAIT; two listeners on one port stay impossible.
  if (!ec) {
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    impl_->acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return core::fail(
        core::AppError::internal(fmt::format("loopback listen failed: {}", ec.message())));
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  core::spawn_logged(impl_->ioc, impl_->accept_loop(), kLog, "loopback accept loop");
  return {};
}

std::uint16_t LoopbackShell::port() const noexcept {
  return impl_->port;
}

const std::string& LoopbackShell::token() const noexcept {
  return impl_->token;
}

std::string LoopbackShell::url() const {
  return fmt::format("http://127.0.0.1:{}/?t={}", impl_->port, impl_->token);
}

int LoopbackShell::run() {
  if (impl_->config.setup && !impl_->config.setup()) {
    return -1;
  }
  auto guard = asio::make_work_guard(impl_->ioc);
  impl_->ioc.run();
  return impl_->exit_code.load();
}

void LoopbackShell::exit(int code) {
  impl_->exit_code.store(code);
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->begin_exit(); });
}

core::Result<void> LoopbackShell::write_clipboard_text(const std::string&) {
  return core::fail(core::AppError::internal("the browser back end has no clipboard"));
}

void LoopbackShell::read_clipboard_text(Responder responder) {
  responder.reject(json_quote("the browser back end has no clipboard"));
}

void LoopbackShell::choose_file(bool, std::string, std::string, Responder responder) {
  responder.reject(json_quote("the browser back end has no file dialogs"));
}

void LoopbackShell::emit(std::string_view event, std::string payload_json) {
  impl_->emit(event, std::move(payload_json));
}

}  // namespace halvo::shell
