/*
 * Reads an update manifest from JSON and flattens its platform entries into rows of plain text for
 * signing. The manifest's table hands the platforms member to a codec of its own, because its keys
 * are data rather than fixed names; each entry is then read through the ManifestPlatform table.
 * The row builder works on the finished map and does not touch the manifest's other members.
 */
#include "records/update_manifest.h"

namespace halvo::records {

namespace {

// The platform map: a JSON object of platform key to entry; null and every other kind of value
// are refused. Manifests exist only as JSON, so the other forms refuse every input.
struct PlatformsCodec {
  static constexpr std::string_view expecting = "a map";
  static codec::CodecResult<void> read_json(codec::JsonReader& r, ManifestPlatforms& out) {
    HALVO_TRY(r.begin_object(expecting));
    // Earlier contents are dropped, so the map ends up with this object's entries only. If a later
    // entry fails, the entries read before it remain in the map.
    out.clear();
    for (;;) {
      HALVO_TRY_ASSIGN(auto key, r.next_key());
      if (!key) {
        break;
      }
      std::string name(*key);  // the view does not outlive the next read
      // A fresh entry for each key, so a member missing from one platform cannot keep the value of
      // the platform before it.
      ManifestPlatform entry;
      HALVO_TRY(codec::read_record_json(r, entry));
      out.insert_or_assign(std::move(name), std::move(entry));  // a repeated key: the later wins
    }
    return r.end_object();
  }
  static codec::CodecResult<void> read_cbor(codec::CborReader&, ManifestPlatforms&) {
    return codec::codec_fail(codec::CodecErrorKind::Message, "manifests are read from JSON only");
  }
  static codec::CodecResult<void> read_value(const codec::Value&, ManifestPlatforms&) {
    return codec::codec_fail(codec::CodecErrorKind::Message, "manifests are read from JSON only");
  }
  static void write_cbor(codec::CborWriter& w, const ManifestPlatforms& platforms) {
    // The header announces the number of entries, so the loop must write exactly one key and one
    // value for each.
    w.begin_map(platforms.size());
    for (const auto& [name, entry] : platforms) {
      w.write_text(name);
      codec::write_record_cbor(w, entry);
    }
  }
  static void write_json(codec::JsonWriter& w, const ManifestPlatforms& platforms) {
    w.begin_object();
    for (const auto& [name, entry] : platforms) {
      w.key(name);
      codec::write_record_json(w, entry);
    }
    w.end_object();
  }
};

}  // namespace

const codec::RecordTable<ManifestPlatform>& ManifestPlatform::codec_table() {
  static const codec::RecordTable<ManifestPlatform> table{
      "ManifestPlatform",
      {codec::field<&ManifestPlatform::file>("file", codec::kDefault),
       codec::field<&ManifestPlatform::size>("size", codec::kDefault),
       codec::field<&ManifestPlatform::sha256>("sha256", codec::kDefault),
       codec::field<&ManifestPlatform::store_url>("store_url", codec::kDefault)}};
  return table;
}

const codec::RecordTable<Manifest>& Manifest::codec_table() {
  // Only schema and version go without kDefault here.
  static const codec::RecordTable<Manifest> table{
      "Manifest",
      {codec::field<&Manifest::schema>("schema"), codec::field<&Manifest::version>("version"),
       codec::field<&Manifest::published_at>("published_at", codec::kDefault),
       codec::field<&Manifest::download_url>("download_url", codec::kDefault),
       codec::field<&Manifest::platforms, PlatformsCodec>("platforms", codec::kDefault),
       codec::field<&Manifest::sig>("sig", codec::kDefault)}};
  return table;
}

codec::CodecResult<Manifest> Manifest::deserialize(std::string_view body) {
  return codec::from_json<Manifest>(body);
}

// Gives one row per platform, in the map's iteration order. Absent members become empty texts, so
// a row does not tell an absent file from an empty one, though a size of 0 gives "0" and an absent
// size gives "". An entry with just file "a.bin" and size 1024 yields its name, "a.bin", "1024",
// "", "".
std::vector<ManifestSigningRow> manifest_platform_rows(const ManifestPlatforms& platforms) {
  std::vector<ManifestSigningRow> rows;
  rows.reserve(platforms.size());
  for (const auto& [name, entry] : platforms) {
    rows.push_back({name, entry.file.value_or(""),
                    entry.size ? std::to_string(*entry.size) : std::string(),
                    entry.sha256.value_or(""), entry.store_url.value_or("")});
  }
  return rows;
}

}  // namespace halvo::records
