/*
 * Supplies the port's fallback behaviour in two layers. Methods that need a node's reply fail
 * outright, while the others are built on further virtual methods or on process-wide state. An
 * implementation that overrides session(), the folder getters and request_device_sync therefore
 * gets the status queries, device sync and conversation pulls from the code here. Conversation
 * pulls run through sync_with_device, which sends each request through request_device_sync.
 */
#include "api/app_port.h"

#include "api/commands/proxies.h"
#include "core/active_proxy.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace halvo::api {

core::Result<std::optional<std::string>> AppPort::close_to_tray_setting() const {
  // A database that cannot be opened comes back as an error, so callers can tell it from a setting
  // that is absent.
  HALVO_TRY_ASSIGN(auto db, storage::open_db(active_profile_location()));
  return storage::get_non_empty_app_meta(db, "close_to_tray");
}

core::Result<bool> AppPort::autostart_enabled() const {
  return core::fail(core::AppError::internal("no start-at-login facility"));
}

core::Result<void> AppPort::set_autostart_enabled(bool) {
  return core::fail(core::AppError::internal("no start-at-login facility"));
}

core::Result<void> AppPort::wake_outbox_for_chat(std::string_view) {
  return {};
}

core::Result<void> AppPort::wake_outbox_for_chat_peers(std::string_view chat_id,
                                                       const std::vector<std::string>&) {
  // The peer list is ignored; going through the virtual call means that overriding
  // wake_outbox_for_chat alone serves both entry points.
  return wake_outbox_for_chat(chat_id);
}

void AppPort::send_read_receipt(address::PeerId, std::vector<address::Multiaddr>,
                                records::ReadReceiptRequest) {}

void AppPort::send_profile_card_request(address::PeerId, std::vector<address::Multiaddr>,
                                        records::ProfileCardRequest) {}

void AppPort::send_profile_avatar_request(address::PeerId, std::vector<address::Multiaddr>,
                                          records::ProfileAvatarRequest) {}

core::Result<void> AppPort::chat_restore_consent(std::string, bool) {
  return core::fail(core::AppError::internal(
      "no pending chat restore request has this id (it was never asked for or has expired)"));
}

core::Result<void> AppPort::dial_address(std::string) {
  return core::fail(core::AppErrorKind::PeerNotReachable);
}

core::Result<void> AppPort::refresh_peer_presence(std::string_view) {
  return core::fail(core::AppErrorKind::PeerNotReachable);
}

core::Result<std::uint64_t> AppPort::refresh_relay_reservations() {
  // An error rather than a count of 0, which would read as a pass that found nothing to attempt.
  return core::fail(core::AppErrorKind::PeerNotReachable);
}

core::Result<NodeProbe> AppPort::probe_bootstrap_address(std::string) {
  return core::fail(core::AppErrorKind::PeerNotReachable);
}

core::Result<records::SignedCatalog> AppPort::export_bootstrap_catalog(std::uint32_t) {
  return core::fail(core::AppErrorKind::PeerNotReachable);
}

core::Result<records::SignedCatalog> AppPort::request_bootstrap_catalog(
    address::PeerId, std::vector<address::Multiaddr>, records::BootstrapCatalogRequest) {
  return core::fail(core::AppErrorKind::PeerNotReachable);
}

core::Result<p2p::DeviceSyncResponse> AppPort::request_device_sync(address::PeerId,
                                                                   p2p::DeviceSyncRequest) {
  return core::fail(core::AppErrorKind::PeerNotReachable);
}

core::Result<p2p::DeviceSyncCounters> AppPort::sync_with_device(
    address::PeerId device, records::DeviceDescriptor descriptor,
    std::optional<std::string> conversation_key) {
  // The session copy lives until the exchange returns, because `local` takes a view of the storage
  // key inside it. Checking it first also means that a locked profile fails before the database is
  // opened.
  auto unlocked = session();
  if (!unlocked) {
    return core::fail(core::AppErrorKind::ProfileLocked);
  }
  const auto dir = active_profile_location();
  HALVO_TRY_ASSIGN(auto db, storage::open_db(dir));
  const p2p::DeviceSyncLocal local{db, dir, unlocked->storage_key.view(), unlocked->signing_key,
                                   unlocked->public_key};
  // `device` is captured by reference, so this callable must not outlive the call. Each request
  // passes on a copy of the id, which leaves it intact for the next one.
  const p2p::DeviceSyncTransport send = [this, &device](p2p::DeviceSyncRequest request) {
    return request_device_sync(device, std::move(request));
  };
  return p2p::pull_device_sync_pages(send, local, descriptor, std::move(conversation_key));
}

core::Result<DevicePullCounts> AppPort::pull_conversation_from_device(
    address::PeerId device, records::DeviceDescriptor descriptor, std::string conversation_key) {
  // The string becomes an engaged optional, even when empty, so this path never asks for a sync
  // without a conversation key.
  HALVO_TRY_ASSIGN(auto counters, sync_with_device(std::move(device), std::move(descriptor),
                                                   std::move(conversation_key)));
  // The fields are filled by position: applied, duplicate, deferred. Reordering DevicePullCounts
  // would silently swap the counts.
  return DevicePullCounts{counters.pulled_applied, counters.pulled_duplicate,
                          counters.pulled_deferred};
}

core::Result<p2p::ChatRestoreResponse> AppPort::request_chat_restore(
    address::PeerId, std::vector<address::Multiaddr>, p2p::ChatRestoreRequest) {
  return core::fail(core::AppErrorKind::PeerNotReachable);
}

core::Result<records::DevicePairResponse> AppPort::pair_device(address::PeerId,
                                                               std::vector<address::Multiaddr>,
                                                               records::DevicePairRequest) {
  return core::fail(core::AppErrorKind::PeerNotReachable);
}

std::optional<std::string> AppPort::session_display_name() const {
  auto current = session();
  if (!current) {
    return std::nullopt;
  }
  // Moving the name out is fine because session() returned a copy; the stored session keeps its
  // own.
  return std::move(current->display_name);
}

std::string AppPort::base_data_folder() const {
  // The path is a temporary, but its text is copied into the returned string before the path is
  // destroyed.
  return base_data_dir().native();
}

std::string AppPort::active_profile_folder() const {
  return active_profile_location().native();
}

bool AppPort::unlocked() const {
  // Tests whether a name is present, not what it holds, so an empty name still counts as unlocked.
  return session_display_name().has_value();
}

ProxyStatus AppPort::proxy_status() const {
  // Reads the process-wide proxy object, so the answer depends on neither a node nor an unlocked
  // session.
  return proxy_status_of(core::ActiveProxy::instance().status());
}

}  // namespace halvo::api
