#include "app/command_dispatch.h"

#include <boost/asio/post.hpp>
#include <stdexcept>

namespace halvo::app {

namespace {

// A body that throws has its responder destroyed unanswered, which rejects the call; the
// exception must not reach the executor's thread.
void run_body(const CommandBody& body, const shell::InvokeRequest& request,
              shell::Responder responder) {
  try {
    body(request, std::move(responder));
  } catch (...) {
  }
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::vector<CommandSpec> commands,
                                     boost::asio::thread_pool& blocking_pool)
    : commands_(std::move(commands)), pool_(&blocking_pool) {
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    std::string_view name = commands_[i].name;
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) {
      throw std::invalid_argument("command name length out of range");
    }
    for (std::size_t j : by_length_[name.size()]) {
      if (commands_[j].name == name) {
        throw std::invalid_argument("command registered twice");
      }
    }
    by_length_[name.size()].push_back(i);
  }
}

const CommandSpec* CommandDispatcher::find(std::string_view name) const noexcept {
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) {
    return nullptr;
  }
  for (std::size_t i : by_length_[name.size()]) {
    if (commands_[i].name == name) {
      return &commands_[i];
    }
  }
  return nullptr;
}

bool CommandDispatcher::invoke_dispatch(shell::InvokeRequest& request,
                                        shell::Responder& responder) const {
  const CommandSpec* entry = find(request.command);
  if (entry == nullptr) {
    return false;
  }
  if (entry->kind == CommandKind::Sync) {
    run_body(entry->body, request, std::move(responder));
    return true;
  }
  boost::asio::post(*pool_, [body = entry->body, request = std::move(request),
                             responder = std::move(responder)]() mutable {
    run_body(body, request, std::move(responder));
  });
  return true;
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " missing required key ";
  text += key;
  return text;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " expected a value for key ";
  text += key;
  text += " but the IPC call used a bytes payload";
  return text;
}

}  // namespace halvo::app
