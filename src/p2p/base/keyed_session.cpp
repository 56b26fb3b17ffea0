#include "p2p/base/keyed_session.h"

namespace halvo::p2p {

KeyedSession hold_session(const ProfileRuntimeView* profile) {
  KeyedSession out;
  if (profile == nullptr) {
    return out;
  }
  out.hold = storage::KeyGate::share(profile->key_gate());
  auto read = profile->session();
  if (read && *read) {
    out.session = std::move(**read);
  }
  return out;
}

}  // namespace halvo::p2p
