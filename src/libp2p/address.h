// The address value types and their error, from the address library, under the names the
// libp2p stack has always used for them (libp2p::Multiaddr, libp2p::PeerId, libp2p::Error ...).
#pragma once

#include "address/error.h"
#include "address/keys.h"
#include "address/multiaddr.h"
#include "address/peer_id.h"

namespace halvo::libp2p {

using address::Component;
using address::Error;
using address::ErrorKind;
using address::Expected;
using address::fail;
using address::Multiaddr;
using address::PeerId;
using address::Protocol;
using address::PublicKey;

}  // namespace halvo::libp2p
