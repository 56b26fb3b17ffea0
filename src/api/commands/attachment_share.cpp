/*
 * Decrypts an attachment into the profile's shared folder and opens the copy with the default
 * application. The work goes in a fixed order: export to a staging file, claim a free final name,
 * rename the staging file over the claim, then open it. Each failing step after the export begins
 * removes what the earlier ones left on disk, so a failed share tries to leave neither a staging
 * file nor an empty claim behind.
 */
#include "api/commands/attachment_share.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "api/commands/body_frame.h"
#include "core/uuid.h"
#include "storage/attachment_export.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;

struct ShareArgs {
  std::string attachment_id;
  static const codec::RecordTable<ShareArgs>& codec_table() {
    static const codec::RecordTable<ShareArgs> table{
        "ShareArgs", {codec::field<&ShareArgs::attachment_id>("attachmentId")}};
    return table;
  }
};

// Takes the code as a parameter, so the caller reads errno itself, straight after the failed call.
core::AppError system_text(int code) {
  return core::AppError::internal(std::system_category().message(code));
}

// Used on paths that already fail, where the first error is the one to report.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Claims the first free candidate name in `folder` by creating it exclusively; none when all are
// taken.
core::Result<std::optional<fs::path>> claim_free_name(const fs::path& folder,
                                                      std::string_view safe_name) {
  for (int i = 0; i < kShareNameTries; ++i) {
    const fs::path candidate = folder / share_candidate_name(safe_name, i);
    // O_EXCL makes the test and the creation one step; checking first and creating later would let
    // two shares take the same name.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return std::optional<fs::path>(candidate);
    }
    // Only a taken name is worth another try. Other errors, such as a full disk, would hit the
    // next name too.
    if (errno != EEXIST) {
      return core::fail(system_text(errno));
    }
  }
  return std::optional<fs::path>();
}

core::Result<void> share_body(CommandContext& context, const ShareArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  const fs::path profile = context.port().active_profile_location();
  const fs::path folder = profile / kSharedFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return core::fail(core::AppError::internal(error.message()));
  }
  // Staging comes first because the file's name is known only from the export result. Being in the
  // same folder, it can later be renamed without copying.
  const fs::path staging = folder / ("share-" + core::new_uuid_v4() + ".staging");
  // Decrypted piece by piece straight into the staging file, never held whole in memory.
  auto exported = storage::stream_attachment_to_file(db, profile, session.storage_key.view(),
                                                     args.attachment_id, staging);
  if (!exported) {
    remove_quietly(staging);
    return core::fail(exported.error());
  }
  const std::string safe_name = storage::sanitize_attachment_file_name(exported->file_name);
  auto claimed = claim_free_name(folder, safe_name);
  if (!claimed || !*claimed) {
    remove_quietly(staging);
    if (!claimed) {
      return core::fail(claimed.error());
    }
    return core::fail(core::AppError::internal("no free name left in the shared directory"));
  }
  const fs::path& target = **claimed;
  // The rename replaces the empty claimed file in one step, so the final name never shows a
  // half-written copy.
  fs::rename(staging, target, error);
  if (error) {
    remove_quietly(staging);
    remove_quietly(target);
    return core::fail(core::AppError::internal(error.message()));
  }
  // A copy that no application took is removed: nobody asked for a decrypted file left in
  // the profile folder, and the failure tells the page to say so.
  auto opened = context.port().open_with_default_app(target);
  if (!opened) {
    remove_quietly(target);
    return core::fail(
        core::AppError::internal("failed to open attachment: " + opened.error().message()));
  }
  return {};
}

}  // namespace

std::string share_candidate_name(std::string_view safe_name, int i) {
  if (i == 0) {
    return std::string(safe_name);
  }
  // For "archive.tar.gz" and i = 2 the last dot is at 11 of 14 characters, which gives
  // "archive.tar (2).gz".
  const auto dot = safe_name.rfind('.');
  const bool has_extension =
      dot != std::string_view::npos && dot != 0 && dot + 1 != safe_name.size();
  const std::string counter = " (" + std::to_string(i) + ")";
  if (!has_extension) {
    return std::string(safe_name) + counter;
  }
  return std::string(safe_name.substr(0, dot)) + counter + std::string(safe_name.substr(dot));
}

void share_attachment(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder) {
  if (auto args = args_or_reject<ShareArgs>(request, responder)) {
    answer_void(responder, share_body(context, *args));
  }
}

}  // namespace halvo::api
