#include "api/app_port.h"

#include "storage/db.h"
#include "storage/settings.h"

namespace halvo::api {

core::Result<std::optional<std::string>> AppPort::close_to_tray_setting() const {
  HALVO_TRY_ASSIGN(auto db, storage::open_db(active_profile_location()));
  return storage::get_non_empty_app_meta(db, "close_to_tray");
}

}  // namespace halvo::api
