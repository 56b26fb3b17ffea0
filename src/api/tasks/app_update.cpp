/*
 * Runs an update check and answers the status read back from the active profile's store. Both
 * handlers open the store, take the source from the port, check, then read the status, so a
 * failure in one of these steps becomes the answer's error.
 */
#include "api/tasks/app_update.h"

#include "api/commands/body_frame.h"
#include "api/update_check.h"
#include "core/try.h"

namespace halvo::api {

namespace {

void answer_status(shell::Responder& responder, const core::Result<UpdateCheckStatus>& status) {
  answer_value(responder, status, [](codec::JsonWriter& w, const UpdateCheckStatus& s) {
    w.write_raw(update_check_status_json(s));
  });
}

}  // namespace

void check_app_update(CommandContext& context, const shell::InvokeRequest&,
                      shell::Responder& responder) {
  // The lambda is called on the spot: HALVO_TRY needs a function that returns a Result, and the
  // handler returns void.
  answer_status(responder, [&]() -> core::Result<UpdateCheckStatus> {
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    const UpdateSource source = context.port().update_source();
    HALVO_TRY(update_manifest_check(*db, source));
    return update_check_status(*db, source);
  }());
}

void auto_check_app_update(CommandContext& context, const shell::InvokeRequest&,
                           shell::Responder& responder) {
  answer_status(responder, [&]() -> core::Result<UpdateCheckStatus> {
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    const UpdateSource source = context.port().update_source();
    HALVO_TRY(quiet_update_check(*db, source));
    return update_check_status(*db, source);
  }());
}

}  // namespace halvo::api
