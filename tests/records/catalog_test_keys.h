// Helper-node identities and records for the catalogue tests.
#pragma once

#include <chrono>
#include <string>

#include "address/keys.h"
#include "address/peer_id.h"
#include "core/base64.h"
#include "core/time.h"
#include "records/bootstrap_node_record.h"
#include "records_test_util.h"

namespace halvo::records::testing {

inline std::string peer_of(const crypto::Ed25519KeyPair& key) {
  return address::PeerId::from_public_key(address::PublicKey::from_ed25519(key.public_key()))
      .to_string();
}

inline std::string protobuf_key_text(const crypto::Ed25519KeyPair& key) {
  return core::base64_encode(address::PublicKey::from_ed25519(key.public_key()).to_protobuf());
}

inline const std::chrono::system_clock::time_point kNow =
    *core::parse_rfc3339("2026-06-01T00:00:00Z");

// A record that passes every check at kNow.
inline BootstrapNodeRecord valid_record(const std::string& peer) {
  BootstrapNodeRecord r;
  r.record_type = "halvo_bootstrap_node";
  r.record_version = 1;
  r.peer_id = peer;
  r.multiaddrs = {"/ip4/192.0.2.7/tcp/4001/p2p/" + peer};
  r.created_at = "2026-05-01T00:00:00Z";
  r.expires_at = "2026-07-01T00:00:00Z";
  return r;
}

}  // namespace halvo::records::testing
