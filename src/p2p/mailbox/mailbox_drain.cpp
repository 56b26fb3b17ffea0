#include "p2p/mailbox/mailbox_drain.h"

namespace halvo::p2p {

Task<void> drain_mailboxes(NodeContext&, bool, bool) {
  co_return;
}

}  // namespace halvo::p2p
