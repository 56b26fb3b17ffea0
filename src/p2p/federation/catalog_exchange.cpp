#include "p2p/federation/catalog_exchange.h"

namespace halvo::p2p {

Task<void> request_catalog_on_connection(NodeContext&, const PeerId&) {
  co_return;
}

}  // namespace halvo::p2p
