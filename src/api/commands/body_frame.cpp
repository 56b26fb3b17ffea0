/*
 * Gives command bodies their way into the active profile and turns their outcome into an answer.
 * Both session guards take the shared key hold before they look at the session and fail with the
 * same error when it is locked; the store is opened separately, so a body calls its guard first.
 */
#include "api/commands/body_frame.h"

#include "core/log.h"

namespace halvo::api {

namespace {

const core::Logger kLog{"halvo::api::commands"};

}  // namespace

core::Result<HeldSession> require_session(const CommandContext& context) {
  // The hold first, then the session: a key change that ran in between has installed its key.
  storage::KeyHold hold = storage::KeyGate::share(context.port().key_gate());
  std::optional<storage::UnlockedSession> session = context.port().session();
  if (!session) {
    return core::fail(core::AppErrorKind::ProfileLocked);
  }
  return HeldSession{std::move(*session), std::move(hold)};
}

core::Result<void> require_unlocked(const CommandContext& context) {
  // The hold ends with this call, so a key change may start as soon as it returns; a body that
  // seals or opens with the key needs require_session.
  const storage::KeyHold hold = storage::KeyGate::share(context.port().key_gate());
  if (!context.port().unlocked()) {
    return core::fail(core::AppErrorKind::ProfileLocked);
  }
  return {};
}

core::Result<storage::PooledStore> open_profile_store(const CommandContext& context) {
  return context.stores().acquire(context.port().active_profile_location());
}

void log_timing(std::string_view command, std::chrono::steady_clock::time_point start, bool ok) {
  // The steady clock keeps the duration right when the wall time is changed; the cast drops the
  // fraction, so 1.9 ms is logged as 1.
  auto elapsed = std::chrono::steady_clock::now() - start;
  log_debug(
      kLog, "",
      {{"ipc", std::string(command)},
       {"duration_ms", static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
       {"ok", ok}});
}

void answer_void(shell::Responder& responder, const core::Result<void>& result) {
  if (!result) {
    reject_error(responder, result.error());
    return;
  }
  resolve_null(responder);
}

}  // namespace halvo::api
