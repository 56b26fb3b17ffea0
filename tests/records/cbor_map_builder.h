// Test helper: a CBOR map assembled from (key, encoded value) entries, so tests can drop, repeat,
// rename or retype single members of a record's map.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"
#include "core/bytes.h"
#include "core/hex.h"

namespace halvo::records::testing {

struct CborEntries {
  std::vector<std::pair<std::string, core::Bytes>> entries;

  // The entries of a map of text keys, each value kept as its encoded bytes.
  static CborEntries from_map(core::ByteView encoded) {
    CborEntries out;
    codec::CborReader r(encoded);
    auto count = r.read_map_header();
    std::string scratch;
    for (std::uint64_t i = 0; count && *count && i < **count; ++i) {
      std::string key(*r.read_text(scratch));
      const std::size_t start = r.offset();
      (void)r.skip();
      out.entries.emplace_back(key, core::Bytes(encoded.begin() + static_cast<long>(start),
                                                encoded.begin() + static_cast<long>(r.offset())));
    }
    return out;
  }

  CborEntries& drop(const std::string& key) {
    std::erase_if(entries, [&](const auto& e) { return e.first == key; });
    return *this;
  }
  CborEntries& set(const std::string& key, core::Bytes value) {
    for (auto& e : entries) {
      if (e.first == key) {
        e.second = std::move(value);
        return *this;
      }
    }
    entries.emplace_back(key, std::move(value));
    return *this;
  }
  CborEntries& add(const std::string& key, core::Bytes value) {
    entries.emplace_back(key, std::move(value));
    return *this;
  }
  CborEntries& rename(const std::string& from, const std::string& to) {
    for (auto& e : entries) {
      if (e.first == from) {
        e.first = to;
      }
    }
    return *this;
  }

  [[nodiscard]] core::Bytes encode(bool indefinite = false) const {
    core::Bytes out;
    codec::CborWriter w(out);
    if (indefinite) {
      w.begin_indefinite_map();
    } else {
      w.begin_map(entries.size());
    }
    for (const auto& [key, value] : entries) {
      w.write_text(key);
      w.write_raw(value);
    }
    if (indefinite) {
      w.write_break();
    }
    return out;
  }
};

inline core::Bytes hex(std::string_view text) {
  return *core::hex_decode(text);
}

}  // namespace halvo::records::testing
