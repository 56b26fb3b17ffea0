// Signal mailbox requests for the tests of the mailbox roads: a put of `blob` from `sender` to
// `recipient` that lives three minutes, and the recipient's get.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "address/peer_id.h"
#include "core/time.h"
#include "records/mailbox_request.h"

namespace halvo::p2p::testing {

// A call that leaves out message_id gets "m-1", so a test that needs two distinct messages passes
// its own ids.
inline records::WebRtcMailboxRequest signal_put(const address::PeerId& recipient,
                                                const address::PeerId& sender, std::string blob,
                                                std::string message_id = "m-1") {
  using namespace std::chrono_literals;
  records::MailboxPut put;
  put.protocol_version = std::string(records::kMailboxProtocolVersion);
  put.item_class = records::MailboxItemClass::Signal;
  put.recipient_peer_id = recipient.to_string();
  put.sender_peer_id = sender.to_string();
  put.signal_blob = core::Bytes(blob.begin(), blob.end());
  put.message_id = std::move(message_id);
  // Both stamps come from this one reading, so the lifetime is the full 180 s and does not grow by
  // the time between two calls of the clock.
  const auto now = std::chrono::system_clock::now();
  put.created_at = core::format_rfc3339(now);
  put.expires_at = core::format_rfc3339(now + 180s);
  return records::WebRtcMailboxRequest{std::move(put)};
}

// The requester's id is written in the same to_string form that signal_put uses for the recipient,
// so a put to a peer and that peer's get name the same peer.
inline records::WebRtcMailboxRequest signal_get(const address::PeerId& requester) {
  records::MailboxGet get;
  get.protocol_version = std::string(records::kMailboxProtocolVersion);
  get.item_class = records::MailboxItemClass::Signal;
  get.requester_peer_id = requester.to_string();
  get.created_at = core::format_rfc3339(std::chrono::system_clock::now());
  return records::WebRtcMailboxRequest{std::move(get)};
}

}  // namespace halvo::p2p::testing
