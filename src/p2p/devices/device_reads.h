// What the device sync and the nearby sync both read or tell: whether a peer is an active own
// device, and the inbox refresh they send the page after a sync changed stored chats.
#pragma once

#include <string>
#include <string_view>

#include "storage/db.h"

namespace halvo::p2p {

// Whether the peer is an active device of the account; a failed read counts as no.
[[nodiscard]] bool is_active_own_device(storage::Storage& db, std::string_view account,
                                        std::string_view peer);

// The "inbox-changed" payload that names no chat and no message: the page reloads the inbox.
[[nodiscard]] std::string empty_inbox_changed();

}  // namespace halvo::p2p
