/*
 * Builds and checks the relative paths of attachment files, and is the gate between a stored path
 * and the disk. The path builders only join text, while is_attachment_rel_path splits a path at
 * its slashes and tests each part. resolve_attachment_file and remove_attachment_files run that
 * test before they join the path to the profile folder, so the join itself checks nothing. No
 * state is kept between calls.
 */
#include "storage/attachment_layout.h"

#include <system_error>
#include <vector>

namespace halvo::storage {
namespace {

bool is_id_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_name_component(std::string_view part) noexcept {
  // The loop below lets dots through for names such as "0.chunk", so the two names that mean a
  // folder itself or its parent are refused here.
  if (part.empty() || part == "." || part == "..") {
    return false;
  }
  for (const char c : part) {
    if (!is_id_char(c) && c != '.') {
      return false;
    }
  }
  return true;
}

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// That lets the caller refuse doubled, leading and trailing slashes. The views point into the
// given text and must not outlive it.
std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

bool is_valid_attachment_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kAttachmentIdMaxLength) {
    return false;
  }
  for (const char c : id) {
    if (!is_id_char(c)) {
      return false;
    }
  }
  return true;
}

// The id is not checked here; the result fits the grammar only for a valid one.
std::string attachment_blob_rel_path(std::string_view attachment_id) {
  std::string out(kAttachmentsFolder);
  out.push_back('/');
  out.append(attachment_id);
  out.push_back('/');
  out.append(kAttachmentBlobName);
  return out;
}

std::string attachment_chunk_rel_path(std::string_view attachment_id, std::int64_t chunk_index) {
  std::string out(kAttachmentsFolder);
  out.push_back('/');
  out.append(attachment_id);
  out.append("/chunks/");
  out.append(std::to_string(chunk_index));
  out.append(".chunk");
  return out;
}

bool is_attachment_rel_path(std::string_view rel_path) noexcept {
  const auto parts = split_slashes(rel_path);
  // The count is tested first because the next tests index parts 0 and 1.
  // "attachments/a1/chunks/0.chunk" gives four parts, and the loop below then tests "chunks" and
  // "0.chunk".
  if (parts.size() < 3 || parts.size() > 4 || parts[0] != kAttachmentsFolder ||
      !is_valid_attachment_id(parts[1])) {
    return false;
  }
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (!is_name_component(parts[i])) {
      return false;
    }
  }
  return true;
}

// Check the grammar before calling: joining an absolute path with this operator would discard the
// base.
std::filesystem::path normalize_path_separators(const std::filesystem::path& base,
                                                std::string_view rel_path) {
  return base / std::filesystem::path(rel_path);
}

core::Result<std::filesystem::path> ensure_attachment_dir(const std::filesystem::path& profile_dir,
                                                          std::string_view attachment_id) {
  if (!is_valid_attachment_id(attachment_id)) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  auto dir = profile_dir / kAttachmentsFolder / std::filesystem::path(attachment_id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Only the error code tells of failure, since create_directories also returns false for a folder
  // that already exists.
  if (ec) {
    return core::fail(core::AppError::internal(ec.message()));
  }
  return dir;
}

std::optional<std::filesystem::path> resolve_attachment_file(
    const std::filesystem::path& profile_dir, std::string_view rel_path) {
  if (!is_attachment_rel_path(rel_path)) {
    return std::nullopt;
  }
  return normalize_path_separators(profile_dir, rel_path).parent_path() / kAttachmentPosterName;
}

void remove_attachment_files(const std::filesystem::path& profile_dir,
                             std::span<const std::string> rel_paths) noexcept {
  try {
    for (const auto& rel : rel_paths) {
      if (!is_attachment_rel_path(rel)) {
        continue;
      }
      const auto file = normalize_path_separators(profile_dir, rel);
      std::error_code ec;
      // A file that was already gone also ends the work on this path, so its folders are left
      // alone.
      if (!std::filesystem::remove(file, ec) || ec) {
        continue;
      }
      // A chunk sits two levels below attachments/<id>, a blob one; the id folder is the
      // highest one ever removed.
      const auto depth = split_slashes(rel).size();
      auto folder = file.parent_path();
      std::filesystem::remove(folder, ec);  // only succeeds when empty
      // With four parts the folder just removed was the one inside the id folder, so its parent is
      // the id folder. With three it was the id folder itself, and its parent is the shared
      // attachments folder. A folder that still held files sets ec, and the climb stops there.
      if (depth == 4 && !ec) {
        std::filesystem::remove(folder.parent_path(), ec);
      }
    }
  } catch (...) {
    // Allocation failures while building paths: the files stay, as for any other failure.
  }
}

}  // namespace halvo::storage
