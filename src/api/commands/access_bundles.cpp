/*
 * Runs the access-bundle commands in two layers. The public functions decode the request's
 * arguments, call one body helper and turn its result into the answer, while the helpers do the
 * work and return either a value or an error. Each helper that stands directly behind a command
 * checks the profile lock before it touches a file or the store. Import from a file and import of
 * pasted text differ only in where the text comes from and meet in one shared step. Nothing is
 * cached between commands, so the profile store is opened afresh wherever it is needed.
 */
#include "api/commands/access_bundles.h"

#include <array>
#include <chrono>

#include "api/commands/body_frame.h"
#include "api/commands/chosen_files.h"
#include "api/commands/common_args.h"
#include "core/text.h"
#include "core/time.h"
#include "records/access_bundle.h"
#include "storage/access_bundles.h"
#include "storage/bootstrap_node_store.h"
#include "storage/bootstrap_nodes.h"

namespace halvo::api {
namespace {

using records::kMaxAccessBundleBytes;

// The page sends camelCase keys, so the table ties "localComment" to local_comment. The table is a
// function-local static: it is built once, on first use, and C++ makes that initialization
// thread-safe.
struct ImportFileArgs {
  std::string path;
  std::optional<std::string> local_comment;
  static const codec::RecordTable<ImportFileArgs>& codec_table() {
    static const codec::RecordTable<ImportFileArgs> table{
        "ImportFileArgs",
        {codec::field<&ImportFileArgs::path>("path"),
         codec::field<&ImportFileArgs::local_comment>("localComment")}};
    return table;
  }
};

struct ImportTextArgs {
  std::string text;
  std::optional<std::string> local_comment;
  static const codec::RecordTable<ImportTextArgs>& codec_table() {
    static const codec::RecordTable<ImportTextArgs> table{
        "ImportTextArgs",
        {codec::field<&ImportTextArgs::text>("text"),
         codec::field<&ImportTextArgs::local_comment>("localComment")}};
    return table;
  }
};

struct ImportIdArgs {
  std::string import_id;
  static const codec::RecordTable<ImportIdArgs>& codec_table() {
    static const codec::RecordTable<ImportIdArgs> table{
        "ImportIdArgs", {codec::field<&ImportIdArgs::import_id>("importId")}};
    return table;
  }
};

// Shared by preview and file import, so both apply the same size limit and give the same error.
// The caller must already have checked that the profile is unlocked.
core::Result<std::string> read_bundle_file(CommandContext& context, const std::string& path) {
  HALVO_TRY_ASSIGN(auto text, read_chosen_file(context.port(), path, kMaxAccessBundleBytes));
  // The limit is also handed to the reader, but the length that came back is what decides the
  // error kind here. The comparison is strict: with a limit of 512 KiB, 524288 bytes pass and
  // 524289 are refused.
  if (text.size() > kMaxAccessBundleBytes) {
    return core::fail(core::AppErrorKind::AccessBundleTooLarge);
  }
  return text;
}

// Builds the bundle from the store, writes it to the chosen path, and answers with a number for
// the page to show. A failure at an earlier step returns before the file is written.
core::Result<std::uint64_t> export_body(CommandContext& context, const PathArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto bundle, storage::build_access_bundle_export(
                                    db, core::SystemClock::instance().wall_now()));
  HALVO_TRY(write_chosen_file(context.port(), args.path, bundle.serialize_pretty()));
  // The count is a fresh query for nodes at this one trust level, not a figure read out of the
  // bundle. The array exists because the query takes a list of levels; being static constexpr, it
  // is not rebuilt on each call.
  static constexpr std::array<std::string_view, 1> kBridgeLevel = {storage::kTrustPrivateBridge};
  HALVO_TRY_ASSIGN(auto count, storage::count_bootstrap_nodes_by_trust(db, kBridgeLevel));
  return static_cast<std::uint64_t>(count);
}

// Works from the file text alone and never opens the profile store, so a preview leaves no import
// record behind.
core::Result<AccessBundlePreview> preview_body(CommandContext& context, const PathArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto text, read_bundle_file(context, args.path));
  HALVO_TRY_ASSIGN(auto bundle, records::parse_access_bundle(text));
  // A signature error ends the preview before any field is copied. Expiry is treated differently:
  // it only sets a flag, so an expired bundle can still be shown with its details.
  HALVO_TRY(records::verify_access_bundle_signature(bundle));
  AccessBundlePreview preview;
  preview.network_id = bundle.network_id;
  preview.bundle_expires_at = bundle.bundle_expires_at;
  preview.expired =
      records::access_bundle_expired(bundle, core::SystemClock::instance().wall_now());
  preview.issuer_fingerprint = records::access_bundle_issuer_fingerprint(bundle);
  preview.private_bridge_count = bundle.private_bridges.size();
  preview.has_signed_official_catalog = bundle.signed_official_catalog.has_value();
  // A payload that is present but only whitespace counts as absent: "  " trims to an empty string
  // and gives false. The optional is tested first because dereferencing an empty one is undefined.
  preview.has_encrypted_payload =
      bundle.encrypted_payload_b64 && !core::trim_unicode(*bundle.encrypted_payload_b64).empty();
  preview.local_comment = storage::clean_bundle_comment(bundle.local_comment);
  return preview;
}

// Common end of both import commands. It does not check the lock itself, so callers must do so
// first. The comment is the user's own, passed beside the bundle text and not merged into it here.
core::Result<storage::AccessBundleImportResult> import_text(
    CommandContext& context, std::string_view text, const std::optional<std::string>& comment) {
  // Measured in bytes, not characters, and done before the store is opened. Text from a file has
  // already passed the same test; for pasted text this is the first one.
  if (text.size() > kMaxAccessBundleBytes) {
    return core::fail(core::AppErrorKind::AccessBundleTooLarge);
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::import_access_bundle_payload(db, text, comment);
}

core::Result<storage::AccessBundleImportResult> import_file_body(CommandContext& context,
                                                                 const ImportFileArgs& args) {
  HALVO_TRY(require_unlocked(context));
  // The local string must stay alive until the import returns, since import_text takes only a view
  // of it.
  HALVO_TRY_ASSIGN(auto text, read_bundle_file(context, args.path));
  return import_text(context, text, args.local_comment);
}

core::Result<storage::AccessBundleImportResult> import_text_body(CommandContext& context,
                                                                 const ImportTextArgs& args) {
  HALVO_TRY(require_unlocked(context));
  return import_text(context, args.text, args.local_comment);
}

core::Result<std::vector<storage::AccessBundleImportView>> list_body(CommandContext& context) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::list_access_bundle_imports(db);
}

// The id goes to storage unchanged, and storage's result is the command's result, including
// whatever it reports for an id it does not know.
core::Result<void> remove_body(CommandContext& context, const ImportIdArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::delete_access_bundle_import(db, args.import_id);
}

// The result serializes itself to JSON, so it is written raw; writing it as a string would quote
// and escape it. Both import commands share this writer and therefore answer in the same shape.
void write_import_result(codec::JsonWriter& writer,
                         const storage::AccessBundleImportResult& result) {
  writer.write_raw(result.serialize());
}

}  // namespace

// Unlike the argument records, the preview goes out with snake_case keys. They are what the page
// reads, so renaming one changes the command's answer even if the C++ member keeps its name.
const codec::RecordTable<AccessBundlePreview>& AccessBundlePreview::codec_table() {
  using codec::field;
  using P = AccessBundlePreview;
  static const codec::RecordTable<P> table{
      "AccessBundlePreview",
      {field<&P::network_id>("network_id"), field<&P::bundle_expires_at>("bundle_expires_at"),
       field<&P::expired>("expired"), field<&P::issuer_fingerprint>("issuer_fingerprint"),
       field<&P::private_bridge_count>("private_bridge_count"),
       field<&P::has_signed_official_catalog>("has_signed_official_catalog"),
       field<&P::has_encrypted_payload>("has_encrypted_payload"),
       field<&P::local_comment>("local_comment")}};
  return table;
}

void export_access_bundle(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  // An empty result means the request has already been rejected with the reason, so there is
  // nothing left to answer. The other commands with arguments rely on the same rule.
  if (auto args = args_or_reject<PathArgs>(request, responder)) {
    answer_value(responder, export_body(context, *args),
                 [](codec::JsonWriter& writer, std::uint64_t count) { writer.write_uint(count); });
  }
}

void preview_access_bundle(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder) {
  if (auto args = args_or_reject<PathArgs>(request, responder)) {
    answer_value(responder, preview_body(context, *args),
                 [](codec::JsonWriter& writer, const AccessBundlePreview& preview) {
                   writer.write_raw(codec::to_json(preview));
                 });
  }
}

void import_access_bundle(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  if (auto args = args_or_reject<ImportFileArgs>(request, responder)) {
    answer_value(responder, import_file_body(context, *args), write_import_result);
  }
}

void import_access_bundle_text(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder) {
  if (auto args = args_or_reject<ImportTextArgs>(request, responder)) {
    answer_value(responder, import_text_body(context, *args), write_import_result);
  }
}

void list_access_bundle_imports(CommandContext& context, const shell::InvokeRequest&,
                                shell::Responder& responder) {
  // Each view brings its own JSON and the writer only supplies the array around it, so a profile
  // with no imports yields [] and not null.
  answer_value(responder, list_body(context), [](codec::JsonWriter& writer, const auto& views) {
    writer.begin_array();
    for (const auto& view : views) {
      writer.write_raw(view.serialize());
    }
    writer.end_array();
  });
}

void remove_access_bundle_import(CommandContext& context, const shell::InvokeRequest& request,
                                 shell::Responder& responder) {
  if (auto args = args_or_reject<ImportIdArgs>(request, responder)) {
    // Removal has no value to return, so only success or the error is reported.
    answer_void(responder, remove_body(context, *args));
  }
}

}  // namespace halvo::api
