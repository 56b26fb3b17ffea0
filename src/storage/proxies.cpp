#include "storage/proxies.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "core/active_proxy.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "core/uuid.h"
#include "crypto/storage_crypto.h"
#include "storage/settings.h"
#include "storage/statement.h"
#include "storage/text_bounds.h"

namespace halvo::storage {
namespace {

using Fault = ProxyInputFault;

bool is_ipv6_literal(const std::string& text) {
  std::array<unsigned char, 16> out{};
  return inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// "%" and two hexadecimal digits become that byte; any other "%" stays. Invalid UTF-8 in the
// result is replaced, so the text is always valid.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  if (out.empty())
    return std::nullopt;
  return core::to_utf8_lossy(out);
}

std::expected<std::uint16_t, Fault> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::unexpected(Fault::InvalidPort);
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::unexpected(Fault::InvalidPort);
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535)
      return std::unexpected(Fault::InvalidPort);
  }
  if (value == 0)
    return std::unexpected(Fault::PortZero);
  return static_cast<std::uint16_t>(value);
}

// The label of a pasted line: its host, cut to the longest label a proxy may have.
std::string label_for_host(std::string_view host) {
  std::string label;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < host.size() && chars < kMaxProxyLabelChars; ++chars) {
    std::size_t n = 1;
    const auto b = static_cast<unsigned char>(host[i]);
    if (b >= 0xF0)
      n = 4;
    else if (b >= 0xE0)
      n = 3;
    else if (b >= 0xC0)
      n = 2;
    label.append(host.substr(i, n));
    i += n;
  }
  return label;
}

std::optional<std::string> encrypt_optional(core::ByteView key,
                                            const std::optional<std::string>& text,
                                            core::Result<void>& status) {
  if (!text)
    return std::nullopt;
  auto sealed = crypto::encrypt_field(key, *text);
  if (!sealed) {
    status = std::unexpected(sealed.error());
    return std::nullopt;
  }
  return std::move(*sealed);
}

struct SealedProxy {
  std::string label;
  std::string host;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

core::Result<SealedProxy> seal(core::ByteView key, const ValidatedProxy& proxy) {
  SealedProxy out;
  HALVO_TRY_ASSIGN(out.label, crypto::encrypt_field(key, proxy.label));
  HALVO_TRY_ASSIGN(out.host, crypto::encrypt_field(key, proxy.host));
  core::Result<void> status;
  out.username = encrypt_optional(key, proxy.username, status);
  HALVO_TRY(status);
  out.password = encrypt_optional(key, proxy.password, status);
  HALVO_TRY(status);
  return out;
}

}  // namespace

const codec::RecordTable<ProxyInput>& ProxyInput::codec_table() {
  using R = ProxyInput;
  static const codec::RecordTable<R> table{
      "ProxyInput",
      {codec::field<&R::label>("label"), codec::field<&R::kind>("kind"),
       codec::field<&R::host>("host"), codec::field<&R::port>("port"),
       codec::field<&R::username>("username"), codec::field<&R::password>("password")}};
  return table;
}

const codec::RecordTable<ProxyView>& ProxyView::codec_table() {
  using R = ProxyView;
  static const codec::RecordTable<R> table{
      "ProxyView",
      {codec::field<&R::id>("id"), codec::field<&R::label>("label"), codec::field<&R::kind>("kind"),
       codec::field<&R::host>("host"), codec::field<&R::port>("port"),
       codec::field<&R::username>("username"), codec::field<&R::has_password>("has_password"),
       codec::field<&R::is_active>("is_active"), codec::field<&R::created_at>("created_at"),
       codec::field<&R::updated_at>("updated_at"), codec::field<&R::last_test_at>("last_test_at"),
       codec::field<&R::last_test_ok>("last_test_ok"),
       codec::field<&R::last_error_code>("last_error_code")}};
  return table;
}

std::string_view proxy_input_fault_text(ProxyInputFault fault) noexcept {
  switch (fault) {
    case Fault::EmptyLabel:
      return "the name is empty";
    case Fault::LabelTooLong:
      return "the name is longer than 64 characters";
    case Fault::UnknownKind:
      return "the kind must be socks5 or http_connect";
    case Fault::EmptyHost:
      return "the host is empty";
    case Fault::HostTooLong:
      return "the host is longer than 255 bytes";
    case Fault::HostHasScheme:
      return "the host contains a scheme (\"://\")";
    case Fault::HostHasUrlCharacter:
      return "the host contains \"@\", \"/\", \"?\" or \"#\"";
    case Fault::HostHasWhiteSpace:
      return "the host contains white space";
    case Fault::HostNotIpv6:
      return "the host contains \":\" but is no IPv6 address";
    case Fault::PortZero:
      return "the port must not be 0";
    case Fault::UsernameTooLong:
      return "the user name is longer than 255 bytes";
    case Fault::PasswordTooLong:
      return "the password is longer than 255 bytes";
    case Fault::EmptyLine:
      return "the line is empty";
    case Fault::UnknownScheme:
      return "the scheme must be socks5, socks5h, socks, http, https or connect";
    case Fault::MissingPort:
      return "the port is missing (host:port)";
    case Fault::UnclosedBracket:
      return "an IPv6 host must be written as [address]:port";
    case Fault::InvalidPort:
      return "the port must be a number from 1 to 65535";
  }
  return "invalid proxy settings";
}

core::AppError proxy_input_error(ProxyInputFault) {
  return core::AppErrorKind::InvalidProxySettings;
}

std::expected<std::string, ProxyInputFault> normalize_proxy_host(std::string_view host) {
  host = core::trim_unicode(host);
  if (host.empty())
    return std::unexpected(Fault::EmptyHost);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty())
    return std::unexpected(Fault::EmptyHost);
  if (host.size() > kMaxProxyHostBytes)
    return std::unexpected(Fault::HostTooLong);
  if (host.find("://") != std::string_view::npos)
    return std::unexpected(Fault::HostHasScheme);
  if (host.find_first_of("@/?#") != std::string_view::npos)
    return std::unexpected(Fault::HostHasUrlCharacter);
  if (core::contains_unicode_white_space(host))
    return std::unexpected(Fault::HostHasWhiteSpace);
  std::string out(host);
  if (out.find(':') != std::string::npos && !is_ipv6_literal(out))
    return std::unexpected(Fault::HostNotIpv6);
  return out;
}

std::expected<ValidatedProxy, ProxyInputFault> check_proxy_input(const ProxyInput& input) {
  ValidatedProxy out;
  const std::string_view label = core::trim_unicode(input.label);
  if (label.empty())
    return std::unexpected(Fault::EmptyLabel);
  if (!core::is_valid_utf8(label) || count_scalar_values(label) > kMaxProxyLabelChars)
    return std::unexpected(Fault::LabelTooLong);
  out.label = std::string(label);
  const auto kind = core::proxy_kind_from_text(core::trim_unicode(input.kind));
  if (!kind)
    return std::unexpected(Fault::UnknownKind);
  out.kind = *kind;
  auto host = normalize_proxy_host(input.host);
  if (!host)
    return std::unexpected(host.error());
  out.host = std::move(*host);
  if (input.port == 0)
    return std::unexpected(Fault::PortZero);
  out.port = input.port;
  if (input.username) {
    const std::string_view user = core::trim_unicode(*input.username);
    if (user.size() > kMaxProxyCredentialBytes)
      return std::unexpected(Fault::UsernameTooLong);
    if (!user.empty())
      out.username = std::string(user);
  }
  if (input.password && !input.password->empty()) {
    if (input.password->size() > kMaxProxyCredentialBytes)
      return std::unexpected(Fault::PasswordTooLong);
    out.password = *input.password;
  }
  return out;
}

core::Result<ValidatedProxy> validate_proxy_input(const ProxyInput& input) {
  auto checked = check_proxy_input(input);
  if (!checked)
    return core::fail(proxy_input_error(checked.error()));
  return std::move(*checked);
}

std::expected<ProxyInput, ProxyInputFault> parse_proxy_line(std::string_view line) {
  std::string_view rest = core::trim_unicode(line);
  if (rest.empty())
    return std::unexpected(Fault::EmptyLine);
  ProxyInput out;
  out.kind = "socks5";
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, sep);
    rest.remove_prefix(sep + 3);
    if (!scheme.empty()) {
      if (equals_ascii_ci(scheme, "http") || equals_ascii_ci(scheme, "https") ||
          equals_ascii_ci(scheme, "connect")) {
        out.kind = "http_connect";
      } else if (equals_ascii_ci(scheme, "socks") || equals_ascii_ci(scheme, "socks5") ||
                 equals_ascii_ci(scheme, "socks5h")) {
        out.kind = "socks5";
      } else {
        return std::unexpected(Fault::UnknownScheme);
      }
    }
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view hostport = rest;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    hostport = rest.substr(at + 1);
    const auto colon = userinfo.find(':');
    out.username = percent_decoded(userinfo.substr(0, colon));
    if (colon != std::string_view::npos)
      out.password = percent_decoded(userinfo.substr(colon + 1));
  }
  std::string_view host;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':')
      return std::unexpected(Fault::UnclosedBracket);
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
    // Brackets are the URL form of an IPv6 literal and nothing else.
    if (!is_ipv6_literal(std::string(host)))
      return std::unexpected(Fault::HostNotIpv6);
  } else {
    const auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos)
      return std::unexpected(Fault::MissingPort);
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  auto port_value = parse_port(port);
  if (!port_value)
    return std::unexpected(port_value.error());
  out.port = *port_value;
  auto normalized = normalize_proxy_host(host);
  if (!normalized)
    return std::unexpected(normalized.error());
  out.host = std::move(*normalized);
  out.label = label_for_host(out.host);
  auto checked = check_proxy_input(out);
  if (!checked)
    return std::unexpected(checked.error());
  return out;
}

core::Result<std::vector<ProxyView>> select_proxies(Storage& storage, core::ByteView storage_key) {
  HALVO_TRY_ASSIGN(const auto active_id, get_non_empty_app_meta(storage, kProxyActiveIdKey));
  HALVO_TRY_ASSIGN(auto select,
                   storage.prepare("SELECT id, label_encrypted, kind, host_encrypted, port, "
                                   "username_encrypted, password_encrypted, created_at, "
                                   "updated_at, last_test_at, last_test_ok, last_error_code FROM "
                                   "proxies ORDER BY created_at ASC"));
  std::vector<ProxyView> out;
  for (;;) {
    HALVO_TRY_ASSIGN(const bool row, select.step());
    if (!row)
      break;
    ProxyView view;
    HALVO_TRY_ASSIGN(view.id, select.column_text(0));
    HALVO_TRY_ASSIGN(const auto label, select.column_text_view(1));
    HALVO_TRY_ASSIGN(view.label, crypto::decrypt_field(storage_key, label));
    HALVO_TRY_ASSIGN(view.kind, select.column_text(2));
    HALVO_TRY_ASSIGN(const auto host, select.column_text_view(3));
    HALVO_TRY_ASSIGN(view.host, crypto::decrypt_field(storage_key, host));
    HALVO_TRY_ASSIGN(const auto port, select.column_int(4));
    view.port = port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    HALVO_TRY_ASSIGN(const auto user, select.column_optional_text_view(5));
    if (user) {
      HALVO_TRY_ASSIGN(view.username, crypto::decrypt_field(storage_key, *user));
    }
    HALVO_TRY_ASSIGN(const auto password, select.column_optional_text_view(6));
    view.has_password = password.has_value();
    HALVO_TRY_ASSIGN(view.created_at, select.column_text(7));
    HALVO_TRY_ASSIGN(view.updated_at, select.column_text(8));
    HALVO_TRY_ASSIGN(view.last_test_at, select.column_optional_text(9));
    HALVO_TRY_ASSIGN(const auto ok, select.column_optional_int(10));
    if (ok)
      view.last_test_ok = *ok != 0;
    HALVO_TRY_ASSIGN(view.last_error_code, select.column_optional_text(11));
    view.is_active = active_id && *active_id == view.id;
    out.push_back(std::move(view));
  }
  return out;
}

core::Result<std::optional<core::ProxyConfig>> load_proxy_config(Storage& storage,
                                                                 core::ByteView storage_key,
                                                                 std::string_view id) {
  HALVO_TRY_ASSIGN(auto select,
                   storage.prepare("SELECT label_encrypted, kind, host_encrypted, port, "
                                   "username_encrypted, password_encrypted FROM proxies WHERE "
                                   "id = ?1"));
  HALVO_TRY(select.bind_all({id}));
  HALVO_TRY_ASSIGN(const bool row, select.step());
  if (!row)
    return std::optional<core::ProxyConfig>{};
  core::ProxyConfig config;
  config.id = std::string(id);
  HALVO_TRY_ASSIGN(const auto label, select.column_text_view(0));
  HALVO_TRY_ASSIGN(config.label, crypto::decrypt_field(storage_key, label));
  HALVO_TRY_ASSIGN(const auto kind_text, select.column_text_view(1));
  const auto kind = core::proxy_kind_from_text(kind_text);
  if (!kind)
    return core::fail(core::AppErrorKind::InvalidProxySettings);
  config.kind = *kind;
  HALVO_TRY_ASSIGN(const auto host, select.column_text_view(2));
  HALVO_TRY_ASSIGN(config.host, crypto::decrypt_field(storage_key, host));
  HALVO_TRY_ASSIGN(const auto port, select.column_int(3));
  // Port 0 cannot be dialled: refused like any other unusable stored port.
  if (port <= 0 || port > 65535)
    return core::fail(core::AppErrorKind::InvalidProxySettings);
  config.port = static_cast<std::uint16_t>(port);
  HALVO_TRY_ASSIGN(const auto user, select.column_optional_text_view(4));
  if (user) {
    HALVO_TRY_ASSIGN(config.username, crypto::decrypt_field(storage_key, *user));
  }
  HALVO_TRY_ASSIGN(const auto password, select.column_optional_text_view(5));
  if (password) {
    HALVO_TRY_ASSIGN(config.password, crypto::decrypt_field(storage_key, *password));
  }
  return std::optional<core::ProxyConfig>(std::move(config));
}

core::Result<std::string> insert_proxy(Storage& storage, core::ByteView storage_key,
                                       const ValidatedProxy& proxy, const core::Clock& clock) {
  HALVO_TRY_ASSIGN(const auto sealed, seal(storage_key, proxy));
  std::string id = core::new_uuid_v4();
  const std::string now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(
      const auto changed,
      storage.execute(
          "INSERT INTO proxies (id, label_encrypted, kind, host_encrypted, port, "
          "username_encrypted, password_encrypted, created_at, updated_at) VALUES "
          "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
          {id, sealed.label, core::proxy_kind_text(proxy.kind), sealed.host,
           static_cast<std::int64_t>(proxy.port), sealed.username, sealed.password, now}));
  (void)changed;
  return id;
}

core::Result<void> update_proxy_row(Storage& storage, core::ByteView storage_key,
                                    std::string_view id, const ValidatedProxy& proxy,
                                    bool replace_password, const core::Clock& clock) {
  {
    HALVO_TRY_ASSIGN(auto exists, storage.prepare("SELECT id FROM proxies WHERE id = ?1"));
    HALVO_TRY(exists.bind_all({id}));
    HALVO_TRY_ASSIGN(const bool row, exists.step());
    if (!row)
      return core::fail(core::AppErrorKind::ProxyNotFound);
  }
  HALVO_TRY_ASSIGN(const auto sealed, seal(storage_key, proxy));
  const std::string now = core::format_rfc3339(clock.wall_now());
  const std::int64_t port = proxy.port;
  const std::string_view kind = core::proxy_kind_text(proxy.kind);
  if (replace_password) {
    HALVO_TRY_ASSIGN(
        const auto changed,
        storage.execute(
            "UPDATE proxies SET label_encrypted = ?2, kind = ?3, host_encrypted = "
            "?4, port = ?5, username_encrypted = ?6, updated_at = ?7, "
            "password_encrypted = ?8 WHERE id = ?1",
            {id, sealed.label, kind, sealed.host, port, sealed.username, now, sealed.password}));
    (void)changed;
  } else {
    HALVO_TRY_ASSIGN(
        const auto changed,
        storage.execute("UPDATE proxies SET label_encrypted = ?2, kind = ?3, host_encrypted = "
                        "?4, port = ?5, username_encrypted = ?6, updated_at = ?7 WHERE id = ?1",
                        {id, sealed.label, kind, sealed.host, port, sealed.username, now}));
    (void)changed;
  }
  return {};
}

core::Result<void> delete_proxy(Storage& storage, std::string_view id) {
  HALVO_TRY_ASSIGN(const auto changed, storage.execute("DELETE FROM proxies WHERE id = ?1", {id}));
  if (changed == 0) {
    return core::fail(core::AppErrorKind::ProxyNotFound);
  }
  HALVO_TRY_ASSIGN(const auto active_id, storage.get_app_meta(kProxyActiveIdKey));
  if (active_id && *active_id == id) {
    HALVO_TRY(set_app_meta(storage, kProxyActiveIdKey, ""));
    HALVO_TRY(set_app_meta(storage, kProxyEnabledKey, "0"));
  }
  return {};
}

core::Result<void> record_proxy_test(Storage& storage, std::string_view id, bool ok,
                                     const std::optional<std::string>& error_code,
                                     const core::Clock& clock) {
  const std::string now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(const auto changed,
                   storage.execute("UPDATE proxies SET last_test_at = ?2, last_test_ok = ?3, "
                                   "last_error_code = ?4 WHERE id = ?1",
                                   {id, now, static_cast<std::int64_t>(ok ? 1 : 0), error_code}));
  (void)changed;
  return {};
}

core::Result<std::optional<core::ProxyConfig>> load_enabled_proxy(Storage& storage,
                                                                  core::ByteView storage_key) {
  HALVO_TRY_ASSIGN(const auto enabled, storage.get_app_meta(kProxyEnabledKey));
  if (!enabled || *enabled != "1")
    return std::optional<core::ProxyConfig>{};
  HALVO_TRY_ASSIGN(const auto active_id, get_non_empty_app_meta(storage, kProxyActiveIdKey));
  if (!active_id)
    return std::optional<core::ProxyConfig>{};
  return load_proxy_config(storage, storage_key, *active_id);
}

std::shared_ptr<const core::ProxyConfig> closed_proxy(std::string id) {
  auto config = std::make_shared<core::ProxyConfig>();
  config->id = std::move(id);
  return config;
}

bool is_closed_proxy(const core::ProxyConfig& config) noexcept {
  return config.host.empty();
}

bool proxy_switched_on(const std::filesystem::path& profile_dir) {
  auto db = open_db(profile_dir);
  if (!db)
    return false;
  auto enabled = db->get_app_meta(kProxyEnabledKey);
  return enabled && *enabled && **enabled == "1";
}

void hold_network_closed_until_proxy_loads(const std::filesystem::path& profile_dir) {
  auto& active = core::ActiveProxy::instance();
  if (active.current() || !proxy_switched_on(profile_dir))
    return;
  std::string id;
  if (auto db = open_db(profile_dir)) {
    if (auto chosen = get_non_empty_app_meta(*db, kProxyActiveIdKey); chosen && *chosen)
      id = **chosen;
  }
  active.set(closed_proxy(std::move(id)));
}

}  // namespace halvo::storage
