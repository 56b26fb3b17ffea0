/*
 * Builds signed presence announcements and decides whether a received one is accepted. The check
 * runs in two stages: check_presence_announcement judges form, times, signature and routes from
 * its arguments alone, and verify_presence_announcement then asks the profile database whether the
 * signing key belongs to a contact and whether the peer id may speak for it. Builder and checker
 * share the route filter and the signing-bytes function, so a change to either affects both sides.
 * The second stage blocks on the database and can write to it, so it belongs on the blocking pool.
 */
#include "p2p/presence/presence_announcement.h"

#include <memory>

#include "core/base64.h"
#include "core/log.h"
#include "core/time.h"
#include "p2p/base/route_class.h"
#include "storage/contact_rebinding.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"
#include "storage/presence_contacts.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::presence"};

}  // namespace

core::Result<records::PresenceAnnouncementRequest> build_presence_announcement(
    std::string_view public_key_text, const crypto::Ed25519KeyPair& signing_key,
    const PeerId& local_peer, std::span<const std::string> candidate_routes,
    std::chrono::seconds ttl, std::optional<records::DeviceDescriptor> descriptor, WallTime now) {
  records::PresenceAnnouncementRequest a;
  a.protocol_version = std::string(records::kPresenceProtocol);
  a.sender_peer_id = local_peer.to_string();
  a.sender_public_key = std::string(public_key_text);
  // The receiver refuses the whole announcement if this filter would drop even one listed route,
  // so the list is filtered before it is signed. Six valid candidates leave at most 4.
  a.circuit_routes = valid_circuit_routes(local_peer, candidate_routes);
  a.created_at = core::format_rfc3339(now);
  // The caller must keep ttl within kMaxPresenceLifetime, or receivers refuse the result as having
  // an invalid lifetime.
  a.expires_at = core::format_rfc3339(now + ttl);
  // The signature covers exactly these five strings, so none of them may change after this point.
  HALVO_TRY_ASSIGN(auto bytes, records::presence_announcement_signing_bytes(
                                   a.sender_peer_id, a.sender_public_key, a.circuit_routes,
                                   a.created_at, a.expires_at));
  a.sender_signature = crypto::sign_text_ed25519(signing_key, bytes);
  // Added outside the signed bytes; the receiver verifies the descriptor separately.
  a.sender_device_descriptor = std::move(descriptor);
  return a;
}

// The first failing test decides the refusal code, so the order of the tests is visible to the
// sender. Storage is not needed, and the caller supplies the time.
PresenceCheck check_presence_announcement(const PeerId& expected_peer,
                                          const records::PresenceAnnouncementRequest& a,
                                          WallTime now) {
  if (a.protocol_version != records::kPresenceProtocol)
    return std::unexpected(kPresenceUnsupportedProtocol);
  if (a.sender_peer_id != expected_peer.to_string())
    return std::unexpected(kPresenceSenderPeerMismatch);
  const auto created = core::parse_rfc3339(a.created_at);
  if (!created)
    return std::unexpected(kPresenceInvalidCreatedAt);
  const auto expires = core::parse_rfc3339(a.expires_at);
  if (!expires)
    return std::unexpected(kPresenceInvalidExpiresAt);
  // Expiry is exclusive and the other two limits are inclusive: at 12:00:00 an announcement that
  // expires at 12:00:00 is refused, while one created exactly kPresenceMaxAhead from now, or
  // lasting exactly kMaxPresenceLifetime, passes this test.
  if (!(now < *expires) || *created > now + kPresenceMaxAhead ||
      *expires > *created + kMaxPresenceLifetime)
    return std::unexpected(kPresenceExpiredOrInvalidTtl);
  const auto key = core::base64_decode(a.sender_public_key);
  if (!key)
    return std::unexpected(kPresenceInvalidPublicKey);
  const auto signature = core::base64_decode(a.sender_signature);
  if (!signature)
    return std::unexpected(kPresenceInvalidSignature);
  // Rebuilt from the received strings, not from the parsed times: "Z" and "+00:00" name the same
  // instant but give different bytes, and the signature would no longer match.
  const auto bytes = records::presence_announcement_signing_bytes(
      a.sender_peer_id, a.sender_public_key, a.circuit_routes, a.created_at, a.expires_at);
  if (!bytes || !crypto::verify_ed25519_signature(*key, *bytes, *signature))
    return std::unexpected(kPresenceInvalidSignature);
  // Every listed route must survive the filter: a circuit ending in the sender's own peer id,
  // no repeats, at most 4.
  const auto routes = valid_circuit_routes(expected_peer, a.circuit_routes);
  // Three listed routes with one repeat leave two, and 2 is not 3, so the announcement is refused
  // as a whole. An empty list passes, since both sizes are 0.
  if (routes.size() != a.circuit_routes.size())
    return std::unexpected(kPresenceInvalidCircuitRoutes);
  VerifiedPresence verified;
  for (const auto& text : routes) {
    auto parsed = Multiaddr::parse(text);
    if (!parsed)
      return std::unexpected(kPresenceInvalidCircuitRoutes);
    verified.circuit_routes.push_back(std::move(*parsed));
  }
  verified.announced_routes = a.circuit_routes;
  verified.expires_at = *expires;
  verified.announcement = std::make_shared<const records::PresenceAnnouncementRequest>(a);
  return verified;
}

// More than a test: on the way to acceptance it can register a device or move the contact to a new
// peer id.
PresenceCheck verify_presence_announcement(storage::StorePool* stores,
                                           const std::filesystem::path& profile_dir,
                                           const PeerId& expected_peer,
                                           const records::PresenceAnnouncementRequest& a,
                                           const core::Clock& clock) {
  const WallTime now = clock.wall_now();
  // Runs before the database is borrowed, so a badly signed or expired announcement costs no
  // storage access and causes no write.
  auto checked = check_presence_announcement(expected_peer, a, now);
  if (!checked)
    return checked;
  auto storage = storage::borrow_db(stores, profile_dir);
  if (!storage)
    return std::unexpected(kPresenceStorageUnavailable);
  // Looked up by the key that the signature has just proven, not by peer id, since the peer id may
  // be new to this profile. A failed lookup and a missing contact give different refusal codes.
  auto contact = storage::contact_trust_by_public_key(*storage, a.sender_public_key);
  if (!contact)
    return std::unexpected(kPresenceStorageUnavailable);
  // A blocked contact is treated as no contact: nothing of its announcements is kept.
  if (!*contact || (*contact)->trust_status == "blocked")
    return std::unexpected(kPresenceUnknownContact);

  const std::string now_text = core::format_rfc3339(now);
  if (a.sender_device_descriptor) {
    const auto& descriptor = *a.sender_device_descriptor;
    const auto valid = storage::verify_device_descriptor(descriptor, a.sender_public_key, now);
    // The descriptor must name the announcing peer itself, so a valid one for another device is
    // not registered here. A bad descriptor or a failed write does not refuse the announcement;
    // the peer id test below still decides.
    if (valid && descriptor.device_peer_id == a.sender_peer_id) {
      auto stored = storage::upsert_account_device(*storage, descriptor, now_text);
      if (!stored)
        core::log_debug(kLog, "presence device registration failed",
                        {{"err", stored.error().message()}});
    } else {
      core::log_warn(kLog, "presence device descriptor rejected; ignored",
                     {{"peer", a.sender_peer_id}});
    }
  }

  // A peer id other than the stored one needs a reason. If contact A announces from peer B, B is
  // accepted as an active device of the account, else only if the contact can be rebound to it.
  // The device query follows the registration above, so a device registered by this same
  // announcement can already count.
  if ((*contact)->peer_id != a.sender_peer_id) {
    auto device =
        storage::is_active_account_device(*storage, a.sender_public_key, a.sender_peer_id);
    if (!device)
      return std::unexpected(kPresenceStorageUnavailable);
    if (!*device) {
      auto rebound = storage::rebind_contact_peer_id_by_presence(
          *storage, a.sender_public_key, a.sender_peer_id,
          storage::VerifiedPresenceTimes{a.created_at, a.expires_at}, clock);
      // A rebind that ran but changed nothing is refused too, because the contact then still
      // belongs to the other peer id.
      if (!rebound || !rebound->changed)
        return std::unexpected(kPresenceSenderIdentityMismatch);
    }
  }
  return checked;
}

}  // namespace halvo::p2p
