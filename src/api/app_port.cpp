#include "api/app_port.h"

#include "api/commands/proxies.h"
#include "core/active_proxy.h"

#include "storage/db.h"
#include "storage/settings.h"

namespace halvo::api {

core::Result<std::optional<std::string>> AppPort::close_to_tray_setting() const {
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

core::Result<DevicePullCounts> AppPort::pull_conversation_from_device(address::PeerId,
                                                                      records::DeviceDescriptor,
                                                                      std::string) {
  return core::fail(core::AppErrorKind::PeerNotReachable);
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
  return std::move(current->display_name);
}

ProxyStatus AppPort::proxy_status() const {
  return proxy_status_of(core::ActiveProxy::instance().status());
}

}  // namespace halvo::api
