/*
 * Checks in the store whether a peer is an account's active device, and builds a fixed JSON object
 * with blank ids.
 */
#include "p2p/devices/device_reads.h"

#include "codec/json_writer.h"
#include "storage/devices.h"

namespace halvo::p2p {

bool is_active_own_device(storage::Storage& db, std::string_view account, std::string_view peer) {
  // A lookup without a value counts as not active.
  return storage::is_active_account_device(db, account, peer).value_or(false);
}

std::string empty_inbox_changed() {
  std::string json;
  codec::JsonWriter out(json);
  out.begin_object();
  out.key("chatId");
  out.write_string("");
  out.key("messageId");
  out.write_string("");
  out.end_object();
  return json;
}

}  // namespace halvo::p2p
