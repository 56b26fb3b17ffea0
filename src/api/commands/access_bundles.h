// The bodies of the access-bundle commands: exporting the user's own private bridges as an
// (unsigned) bundle file, previewing a bundle file without importing it, importing a bundle
// from a file or from pasted text, and listing and removing past imports. Every body needs the
// unlocked profile. A bundle above 512 KiB, from a file or pasted, is refused before it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/context.h"
#include "codec/members.h"
#include "shell/shell.h"

namespace halvo::api {

// What a bundle holds, shown before the user imports it.
struct AccessBundlePreview {
  std::string network_id;
  std::string bundle_expires_at;
  bool expired = false;
  std::optional<std::string> issuer_fingerprint;
  std::uint64_t private_bridge_count = 0;
  bool has_signed_official_catalog = false;
  bool has_encrypted_payload = false;
  std::optional<std::string> local_comment;

  static const codec::RecordTable<AccessBundlePreview>& codec_table();
};

void export_access_bundle(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void preview_access_bundle(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder);
void import_access_bundle(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void import_access_bundle_text(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);
void list_access_bundle_imports(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder);
void remove_access_bundle_import(CommandContext& context, const shell::InvokeRequest& request,
                                 shell::Responder& responder);

}  // namespace halvo::api
