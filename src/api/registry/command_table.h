// The command table: one row per registered command (name, kind, handler), and the dispatch
// that finds a row by its exact name. A command is registered only once its body exists; the
// names and kinds are those of the UI's 189 commands (tests/api checks every row against them).
//
// Dispatch: a name is compared only with the rows of its own length, byte for byte; no
// trimming, case folding or prefixes. A synchronous handler runs on the calling thread (the
// shell's command executor) and has answered before invoke_dispatch returns; an asynchronous
// one is queued in its command's lane for the blocking pool (command_lanes.h) and the dispatch
// returns at once (a BriefRead one whose lane is free runs here instead). A handler that throws
// is answered with Internal ("join error: " and the text for asynchronous ones); a responder
// dropped unanswered rejects its call, so no call is ever left waiting.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

enum class CommandKind { Sync, Async };

// Reads its arguments from `request` and answers `responder` exactly once.
using CommandHandler = void (*)(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder);

// An asynchronous command's answer without the blocking pool, where it needs no blocking work:
// true when it answered `responder`; false leaves the responder untouched and the command goes
// to the pool as usual. Runs on the calling thread, like a synchronous handler.
using CommandAtOnce = bool (*)(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);

// Whether a synchronous command that keeps its answer in a place of its own (not the store's
// cache) would answer now from what it kept: the shell may then run it where it read the call.
// Cheap (at most a file's metadata) and never waits.
using CommandKeptCurrent = bool (*)(const CommandContext& context);

// Answers `responder` with what a synchronous command kept of its whole answer (such a command,
// or a FromStoreParts one that keeps its written answer with the live inputs it was made from),
// when that would be its answer now (the same look as its kept_current and its own handler
// make); true when it answered, false leaves the responder untouched. Cheap and never waits,
// like CommandKeptCurrent.
using CommandKeptAnswer = bool (*)(const CommandContext& context, shell::Responder& responder);

// How a command's answer is made: Blocking may wait on a database, a lock held long or the
// network; FromMemory reads only fixed values, the node's published snapshots and other state
// kept in memory behind short locks, at most with a file's metadata, or works on its arguments
// alone, and never waits (for an asynchronous command: its at_once part, whose misses go to the
// pool). A shell may run a FromMemory command on the thread that read its call. FromStore
// answers with what it reads from the active profile's database and
// nothing else: no argument, no clock, no node state. The registry keeps its successful answer per
// database state and session (api/store_read_cache.h) and answers from it until a commit, a lock or
// a new session; a miss runs the handler as a Blocking command does (an asynchronous one on the
// pool, kept there when it succeeded). A shell may run it on the
// thread that read its call while its kept answer is current. FromStoreParts makes its answer from
// what api/commands/kept_reads.h keeps under the command's own name and from memory (the node's
// snapshots, the clock); a shell may run it where it read the call while that kept value is current
// (an asynchronous one then runs where it is dispatched, its misses on the pool), and one with a
// kept_answer is answered by the shell's first look (answer_kept) while its whole kept answer is
// current.
// BriefRead is a Blocking asynchronous command whose work is a short, bounded read of the active
// profile's database (a page of a chat's messages) and nothing else: no network, no key
// derivation, no file. It runs where it is dispatched when its lane may start it at once
// (CommandLanes::run_here_or_post), in its lane's turn and share as on the pool, and queues for
// the pool otherwise.
enum class CommandCost { Blocking, FromMemory, FromStore, FromStoreParts, BriefRead };

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  CommandHandler handler;
  CommandAtOnce at_once = nullptr;
  CommandCost cost = CommandCost::Blocking;
  CommandKeptCurrent kept_current = nullptr;
  CommandKeptAnswer kept_answer = nullptr;
};

// The rows of every command whose body exists, in name order.
[[nodiscard]] std::span<const CommandRow> command_table();

class CommandRegistry {
 public:
  static constexpr std::size_t kMinNameLength = 8;
  static constexpr std::size_t kMaxNameLength = 46;

  // `rows` must outlive the registry (command_table() does). Throws std::invalid_argument for a
  // name outside 8 to 46 bytes or a name given twice (a build-time mistake in the table).
  explicit CommandRegistry(std::span<const CommandRow> rows = command_table());

  [[nodiscard]] const CommandRow* find(std::string_view name) const noexcept;
  // Whether `name` is a registered command answered from memory (FromMemory).
  [[nodiscard]] bool answers_at_once(std::string_view name) const noexcept;
  // The shell's AnswersAtOnce: a FromMemory command, a FromStore command whose kept answer is
  // current now (store_read_cache.h, holds_current_value), or a command whose kept_current says
  // so.
  [[nodiscard]] bool answers_at_once(const CommandContext& context,
                                     std::string_view name) const noexcept;
  [[nodiscard]] std::span<const CommandRow> rows() const noexcept { return rows_; }

  // The shell's AnswerKept: answers a call from what its command kept when that is current now,
  // in one look: a FromStore command's kept answer at the database's current key (the same look
  // up as its dispatch makes, with the file's stat) or a row's kept_answer. True when it
  // answered (the responder has then been moved out); false leaves request and responder
  // untouched for invoke_dispatch, which reads anew where the look found nothing current. A
  // shell that asks this first needs no answers_at_once look for these commands, and the file is
  // looked at once per call instead of twice.
  bool answer_kept(const CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder) const;

  // The shell's command handler: true when the name is registered (the responder has then
  // been moved out); false leaves request and responder to the shell, which answers itself.
  // An asynchronous task holds `keep_alive` until it ends: the owner of `context` passes its
  // own handle, so that a task still queued when the owner goes keeps what it refers to.
  bool invoke_dispatch(CommandContext& context, shell::InvokeRequest& request,
                       shell::Responder& responder,
                       std::shared_ptr<const void> keep_alive = nullptr) const;

 private:
  std::span<const CommandRow> rows_;
  std::array<std::vector<std::size_t>, kMaxNameLength + 1> by_length_;
};

}  // namespace halvo::api
