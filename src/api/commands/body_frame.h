// What every command body shares: the session guard, the store of the active profile, the
// argument reading with its rejection, the answer of a result, and the timing event.
//
// A body holds nothing between calls: each takes a fresh copy of the session and borrows a store
// connection, and gives both up when it returns.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "api/context.h"
#include "api/registry/answer.h"
#include "api/registry/arguments.h"
#include "core/app_error.h"
#include "shell/shell.h"
#include "storage/db.h"
#include "storage/identity.h"
#include "storage/key_gate.h"

namespace halvo::api {

// An unlocked session whose storage key stays the profile's key while this value lives: it
// holds the key gate shared (storage/key_gate.h), so a master-password change waits until the
// body that sealed or opened with the key is done. Passed on as a plain session, it gives the
// hold up.
struct HeldSession : storage::UnlockedSession {
  storage::KeyHold key_hold;
};

// The unlocked session read under the key gate, or ProfileLocked. Blocks while a key change
// runs.
[[nodiscard]] core::Result<HeldSession> require_session(const CommandContext& context);
// What HALVO_TRY(require_unlocked(context)) tells, for a body that needs no key: nothing, or
// ProfileLocked; waits for a key change that runs, as require_session does, without copying the
// session (in the program a copy rebuilds the signing key from its seed).
[[nodiscard]] core::Result<void> require_unlocked(const CommandContext& context);
// A connection to the active profile's store, lent from the context's pool for the body's run.
[[nodiscard]] core::Result<storage::PooledStore> open_profile_store(const CommandContext& context);

// Logs the command's timing event (debug, no message): `ipc`, `duration_ms`, `ok`.
void log_timing(std::string_view command, std::chrono::steady_clock::time_point start, bool ok);

// Reads the arguments; on a rejection answers the call with its text and returns none.
template <codec::Record R>
[[nodiscard]] std::optional<R> args_or_reject(const shell::InvokeRequest& request,
                                              shell::Responder& responder) {
  auto args = read_args<R>(request);
  if (!args) {
    reject_text(responder, args.error());
    return std::nullopt;
  }
  return std::move(*args);
}

// Answers null, or the error.
void answer_void(shell::Responder& responder, const core::Result<void>& result);

// Answers the value written by `write(writer, value)`, or the error.
template <class T, class Write>
void answer_value(shell::Responder& responder, const core::Result<T>& result, Write write) {
  if (!result) {
    reject_error(responder, result.error());
    return;
  }
  resolve_with(responder, [&](codec::JsonWriter& writer) { write(writer, *result); });
}

}  // namespace halvo::api
