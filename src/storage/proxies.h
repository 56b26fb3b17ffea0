// The stored outbound proxies: checking and normalising what the user typed or pasted, the rows
// of the `proxies` table (label, host, user name and password sealed under the storage key), the
// list the UI shows, the loading of one proxy for the network stack, and the outcome of a test.
//
// The password never leaves the store through a listing: a ProxyView says only whether one is
// stored. Every refusal of user input is InvalidProxySettings; the ProxyInputFault behind it
// names the fault, for the UI to say what is wrong with a pasted line or a field.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/proxy_config.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::size_t kMaxProxyLabelChars = 64;  // Unicode scalar values
inline constexpr std::size_t kMaxProxyHostBytes = 255;
inline constexpr std::size_t kMaxProxyCredentialBytes = 255;  // user name and password each

// What the UI sends for a proxy, and what a parsed proxy line gives back. `kind` is any text
// here; checking gives it its meaning.
struct ProxyInput {
  std::string label;
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  static const codec::RecordTable<ProxyInput>& codec_table();
};

struct ValidatedProxy {
  std::string label;  // trimmed
  core::ProxyKind kind = core::ProxyKind::Socks5;
  std::string host;  // normalised: IPv6 without brackets
  std::uint16_t port = 0;
  std::optional<std::string> username;  // trimmed, never empty
  std::optional<std::string> password;  // as given, never empty
};

enum class ProxyInputFault : std::uint8_t {
  EmptyLabel,
  LabelTooLong,
  UnknownKind,
  EmptyHost,
  HostTooLong,
  HostHasScheme,        // "://" inside the host
  HostHasUrlCharacter,  // "@", "/", "?" or "#"
  HostHasWhiteSpace,
  HostNotIpv6,  // a ":" in a host that is no IPv6 address (a port written into the host)
  PortZero,
  UsernameTooLong,
  PasswordTooLong,
  EmptyLine,
  UnknownScheme,
  MissingPort,
  UnclosedBracket,  // "[" without "]", or "]" not followed by ":" and the port
  InvalidPort,      // not a decimal number from 1 to 65535
};

// A short English sentence for the fault ("the port must be a number from 1 to 65535").
[[nodiscard]] std::string_view proxy_input_fault_text(ProxyInputFault fault) noexcept;
// InvalidProxySettings; the fault is not part of the error (the UI code stays the same).
[[nodiscard]] core::AppError proxy_input_error(ProxyInputFault fault);

// Trim; strip one pair of surrounding brackets; 1 to 255 bytes; no "://", "@", "/", "?", "#" or
// white space; a host with ":" must be an IPv6 address.
[[nodiscard]] std::expected<std::string, ProxyInputFault> normalize_proxy_host(
    std::string_view host);
[[nodiscard]] std::expected<ValidatedProxy, ProxyInputFault> check_proxy_input(
    const ProxyInput& input);
[[nodiscard]] core::Result<ValidatedProxy> validate_proxy_input(const ProxyInput& input);

// A pasted line: [scheme "://"] [user [":" password] "@"] host ":" port [path/query/fragment].
// Schemes (any case): http, https, connect -> http_connect; socks, socks5, socks5h -> socks5;
// none -> socks5. User name and password are percent-decoded. The port is required. The label
// is the host. The result passes check_proxy_input.
[[nodiscard]] std::expected<ProxyInput, ProxyInputFault> parse_proxy_line(std::string_view line);

// One listed proxy. The password is never listed, only whether one is stored.
struct ProxyView {
  std::string id;
  std::string label;
  std::string kind;  // as stored
  std::string host;
  std::uint16_t port = 0;  // 0 for a stored value outside 0 to 65535
  std::optional<std::string> username;
  bool has_password = false;
  bool is_active = false;  // the row is proxy_active_id, whether or not proxies are enabled
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_test_at;
  std::optional<bool> last_test_ok;
  std::optional<std::string> last_error_code;
  static const codec::RecordTable<ProxyView>& codec_table();
};

inline constexpr std::string_view kProxyEnabledKey = "proxy_enabled";
inline constexpr std::string_view kProxyActiveIdKey = "proxy_active_id";

// Every stored proxy in created_at order; the first row that cannot be decrypted fails all.
[[nodiscard]] core::Result<std::vector<ProxyView>> select_proxies(Storage& storage,
                                                                  core::ByteView storage_key);
// The proxy's settings, decrypted; none when no row has the id. A stored kind or port that is
// no usable proxy is InvalidProxySettings.
[[nodiscard]] core::Result<std::optional<core::ProxyConfig>> load_proxy_config(
    Storage& storage, core::ByteView storage_key, std::string_view id);

// Inserts a new row (fresh id, created_at = updated_at = now) and returns its id.
[[nodiscard]] core::Result<std::string> insert_proxy(Storage& storage, core::ByteView storage_key,
                                                     const ValidatedProxy& proxy,
                                                     const core::Clock& clock);
// Rewrites the row; the stored password is replaced only when `replace_password` (then an
// absent password removes it). ProxyNotFound for an unknown id.
[[nodiscard]] core::Result<void> update_proxy_row(Storage& storage, core::ByteView storage_key,
                                                  std::string_view id, const ValidatedProxy& proxy,
                                                  bool replace_password, const core::Clock& clock);
// Deletes the row (an unknown id is ProxyNotFound); a deleted active proxy is switched off too.
[[nodiscard]] core::Result<void> delete_proxy(Storage& storage, std::string_view id);
// last_test_at = now, last_test_ok and last_error_code; no row is no error.
[[nodiscard]] core::Result<void> record_proxy_test(Storage& storage, std::string_view id, bool ok,
                                                   const std::optional<std::string>& error_code,
                                                   const core::Clock& clock);

// The proxy in force by the settings: proxy_enabled is exactly "1" and proxy_active_id names a
// row. None otherwise.
[[nodiscard]] core::Result<std::optional<core::ProxyConfig>> load_enabled_proxy(
    Storage& storage, core::ByteView storage_key);

// A proxy that reaches nothing (empty host): put in force while proxies are switched on but the
// chosen proxy cannot be loaded (the profile is locked), so that the node starts on the proxy
// stack and sends nothing outside the local network until the real proxy is loaded.
[[nodiscard]] std::shared_ptr<const core::ProxyConfig> closed_proxy(std::string id);
[[nodiscard]] bool is_closed_proxy(const core::ProxyConfig& config) noexcept;

// Whether the settings of the profile at `profile_dir` switch proxies on (readable while locked).
[[nodiscard]] bool proxy_switched_on(const std::filesystem::path& profile_dir);

// Before the node of `profile_dir` starts: with proxies switched on and no proxy in force,
// closed_proxy goes in force.
void hold_network_closed_until_proxy_loads(const std::filesystem::path& profile_dir);

}  // namespace halvo::storage
