// The node identity: the Ed25519 key pair kept in "libp2p_identity.key" in the profile folder.
//
// The file is written once, when it is missing, and only read afterwards: a node's peer id is
// what its contacts know it by, so nothing here ever replaces a stored key. A key file that
// exists but cannot be read or decoded is an error (the node must not start with a key that
// would look like a new identity); only when no key could ever have been stored (the folder or
// the file cannot be created) does the node run on a key that is used for this run alone.
//
// Blocking: file work and fsync; call it off the node strand (the runtime calls it on the
// starting thread before the node thread exists).
#pragma once

#include <filesystem>

#include "core/app_error.h"
#include "libp2p/identity.h"

namespace halvo::p2p {

inline constexpr const char* kIdentityKeyFile = "libp2p_identity.key";

enum class IdentitySource {
  Loaded,     // read from the stored file
  Created,    // the file was missing; a fresh key was written to it
  Ephemeral,  // the file was missing and could not be written; this run only
};

struct NodeIdentity {
  libp2p::Keypair keypair;
  IdentitySource source;
};

// Loads the profile's identity, creating the file when it is missing. Fails with Internal when
// the file exists (or its presence cannot be told) but does not give a key; the file is then
// left untouched.
[[nodiscard]] core::Result<NodeIdentity> load_node_identity(
    const std::filesystem::path& profile_dir);

enum class InstallOutcome { Installed, AlreadyPresent };

// Writes the key to `path` only if no file is there: mode 0600, through a temporary file in the
// same folder that is synced and then renamed without replacing, and the folder synced after.
// AlreadyPresent when another writer got there first (its file is kept).
[[nodiscard]] core::Result<InstallOutcome> install_identity_key_file(
    const std::filesystem::path& path, const libp2p::Keypair& keypair);

}  // namespace halvo::p2p
