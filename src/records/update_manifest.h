// The signed release manifest that the update check fetches: the record, its strict JSON reader
// and the per-platform signing rows.
//
// Reading follows the member-table rules: an object or the positional array form, unknown
// members skipped whatever their value, a member given twice refused, `schema` and `version`
// required (in that order), every other member optional. `platforms` may be absent (an empty
// map) but not null; a platform key given twice keeps its later entry. No text is judged for
// form here: the update check decides what a version, an address or a digest is worth.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"

namespace halvo::records {

struct ManifestPlatform {
  std::optional<std::string> file;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::string> store_url;

  static const codec::RecordTable<ManifestPlatform>& codec_table();
};

using ManifestPlatforms = std::map<std::string, ManifestPlatform>;

struct Manifest {
  std::uint64_t schema = 0;
  std::string version;
  std::optional<std::string> published_at;
  std::optional<std::string> download_url;
  ManifestPlatforms platforms;
  std::optional<std::string> sig;

  static const codec::RecordTable<Manifest>& codec_table();
  // The whole body as one JSON document (only whitespace after it).
  [[nodiscard]] static codec::CodecResult<Manifest> deserialize(std::string_view body);
};

// One signing row: platform, file, size, sha256, store_url; absent members are empty texts and
// the size is its plain decimal text.
struct ManifestSigningRow {
  std::string platform;
  std::string file;
  std::string size;
  std::string sha256;
  std::string store_url;
};

// One row per platform entry, in the map's own order.
[[nodiscard]] std::vector<ManifestSigningRow> manifest_platform_rows(
    const ManifestPlatforms& platforms);

}  // namespace halvo::records
