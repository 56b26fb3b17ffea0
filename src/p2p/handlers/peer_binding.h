// Whether a connection's authenticated peer speaks for an account key: it is the peer of the
// contact with that key, or an active device of that account. What a peer claims (its routes,
// receipts of its account) is taken only from a peer that speaks for the account.
//
// Blocks on the store; a store error counts as no.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/db.h"

namespace halvo::p2p {

enum class UnknownKey { Refuse, Accept };

// `unknown` decides the answer when no contact has the key.
[[nodiscard]] bool peer_speaks_for_key(storage::Storage& db, std::string_view public_key,
                                       std::string_view peer, UnknownKey unknown);

// The same, told the peer id of the first contact with the key (none: no contact has it), as
// storage::key_standing reads it.
[[nodiscard]] bool peer_speaks_for_key(storage::Storage& db, std::string_view public_key,
                                       const std::optional<std::string>& contact_peer,
                                       std::string_view peer, UnknownKey unknown);

}  // namespace halvo::p2p
