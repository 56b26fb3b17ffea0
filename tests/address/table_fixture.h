// Reads the tab-separated tables under data/ that were generated with the js-libp2p packages,
// and the hex texts they hold. Header-only, so that each suite reads its own data folder.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace halvo::address::test {

// The rows of <dir>/<name>, split on tabs; lines starting with '#' are skipped. Empty fields
// are kept.
inline std::vector<std::vector<std::string>> read_table(
    const std::string& name, const std::string& dir = HALVO_TEST_DATA_DIR) {
  std::ifstream in(dir + "/" + name);
  if (!in)
    throw std::runtime_error("missing test table " + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with('#'))
      continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos)
        break;
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

inline core::Bytes from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0)
    throw std::runtime_error("odd hex length");
  core::Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(core::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace halvo::address::test
