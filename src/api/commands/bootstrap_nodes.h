// The bodies of the helper-node commands that act on the store or on the node's own catalogue:
// adding, blocking, removing and listing nodes, the one-line network summary, and the export
// and import of signed catalogue files. Every body needs the unlocked profile.
//
// Where the shell has no file dialogs (the browser back end) the page saves the catalogue's text
// as a download (serialize_bootstrap_catalog) and hands over the text of a file the browser
// picked (import_bootstrap_catalog_text), under the same 1 MiB limit and checks as a file.
//
// A node added from the UI is always stored as "user_added", whatever trust level the call
// names: the UI cannot make a node official. Files are read and written at the path the user
// chose; an imported file is read up to 1 MiB (one byte more is refused before parsing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/context.h"
#include "codec/json_writer.h"
#include "shell/shell.h"

namespace halvo::api {

inline constexpr std::uint64_t kMaxCatalogFileBytes = 1048576;

struct BootstrapNetworkSummary {
  bool connected = false;
  std::int64_t public_bootstrap_count = 0;
  std::int64_t private_bridge_count = 0;
  std::int64_t connected_peers = 0;
  std::optional<std::string> last_successful_route;
};
void write_bootstrap_network_summary(codec::JsonWriter& writer,
                                     const BootstrapNetworkSummary& summary);

// False for a text that is no multiaddr, or that holds a loopback or unspecified IPv4 address,
// or an unspecified, loopback or link-local IPv6 address. DNS names and LAN addresses pass.
[[nodiscard]] bool is_usable_bootstrap_addr(std::string_view text);

void add_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder);
void add_probed_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);
void block_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void remove_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder);
void list_bootstrap_nodes(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void get_bootstrap_network_summary(CommandContext& context, const shell::InvokeRequest& request,
                                   shell::Responder& responder);
void export_bootstrap_catalog(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder);
void serialize_bootstrap_catalog(CommandContext& context, const shell::InvokeRequest& request,
                                 shell::Responder& responder);
void import_bootstrap_catalog(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder);
void import_bootstrap_catalog_text(CommandContext& context, const shell::InvokeRequest& request,
                                   shell::Responder& responder);

}  // namespace halvo::api
