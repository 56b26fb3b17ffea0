/*
 * Reads the unlocked session out of the profile runtime, either on its own or after first taking a
 * share of the key gate.
 */
#include "p2p/base/keyed_session.h"

namespace halvo::p2p {

KeyedSession hold_session(const ProfileRuntimeView* profile) {
  KeyedSession out;
  if (profile == nullptr) {
    return out;
  }
  out.hold = storage::KeyGate::share(profile->key_gate());
  out.session = copy_session(profile);
  return out;
}

std::optional<storage::UnlockedSession> copy_session(const ProfileRuntimeView* profile) {
  if (profile == nullptr) {
    return std::nullopt;
  }
  auto read = profile->session();
  // The read can fail, or succeed without a session.
  if (!read || !*read) {
    return std::nullopt;
  }
  return std::move(**read);
}

}  // namespace halvo::p2p
