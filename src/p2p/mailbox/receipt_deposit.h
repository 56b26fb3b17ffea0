// The signed delivery receipt for a message that came in where its answer cannot carry it back
// (drained from a mailbox, or handed over by a realtime bridge): the node deposits it for the
// sender at a mailbox host, as an ephemeral item (it lives as long as a live call signal, 180 s)
// that nobody waits for. Each deposit draws the next number of the node's deposit sequence, so
// that successive deposits take turns among the mailbox hosts.
//
// Runs on the node strand.
#pragma once

#include <string_view>

#include "p2p/base/context.h"
#include "records/direct_message.h"

namespace halvo::p2p {

// The log texts of one caller: the profile was locked; the receipt could not be built.
struct ReceiptDepositTexts {
  std::string_view locked;
  std::string_view build_failed;
};

// Deposits the receipt of `response` (the acceptance's answer) for `sender`. False when the
// profile is locked (without the session there is no key to sign with): nothing is deposited.
bool deposit_delivery_receipt(NodeContext& ctx, const PeerId& sender,
                              const records::DirectResponse& response,
                              const ReceiptDepositTexts& texts);

}  // namespace halvo::p2p
