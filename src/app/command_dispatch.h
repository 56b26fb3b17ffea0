// Finds an application command by its exact name and hands the call to it. Synchronous commands
// run on the thread that delivers the call (the shell's command executor, never the UI thread);
// asynchronous ones are started on the blocking pool and the dispatch returns at once.
//
// The dispatch decodes no arguments, checks no permission and takes no lock. A name that is not
// in the table is "not handled": the shell then rejects the call with "Command <name> not found".
#pragma once

#include <array>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace halvo::app {

enum class CommandKind { Sync, Async };

// A command body wrapper: reads its arguments from the request and answers the responder
// exactly once (Responder answers for it if it forgets).
using CommandBody = std::function<void(const shell::InvokeRequest& request, shell::Responder)>;

struct CommandSpec {
  std::string_view name;  // lowercase ASCII and '_', 8 to 46 bytes; must outlive the dispatcher
  CommandKind kind;
  CommandBody body;
};

class CommandDispatcher {
 public:
  static constexpr std::size_t kMinNameLength = 8;
  static constexpr std::size_t kMaxNameLength = 46;

  // `blocking_pool` runs the asynchronous commands and must outlive the dispatcher.
  CommandDispatcher(std::vector<CommandSpec> commands, boost::asio::thread_pool& blocking_pool);

  // The shell's command handler: true when the name is a command (the call is then taken).
  bool invoke_dispatch(shell::InvokeRequest& request, shell::Responder& responder) const;

  [[nodiscard]] const CommandSpec* find(std::string_view name) const noexcept;

 private:
  std::vector<CommandSpec> commands_;
  // Indexes into commands_ grouped by name length, so a lookup compares only same-length names.
  std::array<std::vector<std::size_t>, kMaxNameLength + 1> by_length_;
  boost::asio::thread_pool* pool_;
};

// The rejection text when an argument cannot be read:
// "invalid args `key` for command `command`: reason".
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reason);
// Reason for an absent required key.
[[nodiscard]] std::string missing_key_reason(std::string_view command, std::string_view key);
// Reason when the call carried raw bytes where a JSON value was expected.
[[nodiscard]] std::string bytes_payload_reason(std::string_view command, std::string_view key);

}  // namespace halvo::app
