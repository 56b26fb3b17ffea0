// The unlocked session read under the key gate, for a store step of an inbound handler that
// seals or opens with the storage key. The hold keeps a key change from starting until the step
// is done, and the session is read after the hold was taken, so its key is the one the store
// holds for the whole step (a copy taken earlier may name a key a change has since replaced).
//
// Blocking (it waits while a key change runs): call it on the blocking pool, never on the node
// strand.
#pragma once

#include <optional>

#include "p2p/base/context.h"
#include "storage/identity.h"
#include "storage/key_gate.h"

namespace halvo::p2p {

struct KeyedSession {
  storage::KeyHold hold;
  std::optional<storage::UnlockedSession> session;  // none: locked (or no profile runtime)
};

// `profile` may be null (no profile runtime): no session then.
[[nodiscard]] KeyedSession hold_session(const ProfileRuntimeView* profile);

// A copy of the unlocked session without the key gate, for a step that signs with the identity
// or keeps the copy for later work; none while locked, when the session cannot be read, or with
// no profile runtime (`profile` null).
[[nodiscard]] std::optional<storage::UnlockedSession> copy_session(
    const ProfileRuntimeView* profile);

}  // namespace halvo::p2p
