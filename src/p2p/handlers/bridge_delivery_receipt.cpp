#include "p2p/handlers/bridge_delivery_receipt.h"

#include "p2p/mailbox/receipt_deposit.h"

namespace halvo::p2p {

void deposit_bridge_delivery_receipt(NodeContext& ctx, const PeerId& sender,
                                     const records::DirectResponse& response) {
  (void)deposit_delivery_receipt(ctx, sender, response,
                                 {"bridge delivery receipt not created: profile locked",
                                  "bridge delivery receipt serialize failed"});
}

}  // namespace halvo::p2p
