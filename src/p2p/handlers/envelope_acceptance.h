// The one gate through which a direct message from another peer enters the store: the request
// is checked, its envelope authenticated, opened and stored, the UI told, and the answer to the
// sender built. The first failing check ends it with a rejected answer and nothing stored;
// every answer carries the request's message id.
//
// Order of the checks and their reasons: protocol text ("unsupported_protocol_version"),
// envelope version and suite ("unsupported_envelope_version"), an unlocked session
// ("profile_locked"), the database ("storage_unavailable"), the envelope JSON ("invalid_envelope"),
// its message id and sender key against the request's ("message_id_mismatch",
// "sender_key_mismatch"), the rate of a sender that is not a verified contact ("rate_limited"),
// then the store's own checks (signature, recipient, blocked sender, pending-contact limit),
// answered with the fixed reason of the error (records::refusal_reason), never its detail.
//
// What the request claims beside the signed envelope is used only after the store accepted the
// envelope's signature: the listen addresses become routes only when the connection's peer is
// the sender contact's own peer or an active device of its account; the notification names the
// contact by its stored name. A message already stored is answered "received" and changes
// nothing (no notification; "inbox-changed" is raised again).
//
// Runs on the node strand; the store work runs on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "libp2p/identity.h"
#include "p2p/base/context.h"
#include "records/direct_message.h"

namespace halvo::p2p {

// `peer` is the authenticated peer of the connection that delivered the request; the request's
// own sender_peer_id is never read. `source` is the address group of that connection
// (inbound_source_group), none when the request came another way.
Task<records::DirectResponse> accept_inbound_envelope(NodeContext& ctx, const PeerId& peer,
                                                      const records::DirectRequest& request,
                                                      std::optional<std::string> source = {});

}  // namespace halvo::p2p
