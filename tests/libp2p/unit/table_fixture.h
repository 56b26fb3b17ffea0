// Reads the tab-separated tables under data/ that were generated with the js-libp2p packages.
#pragma once

#include <string>
#include <vector>

namespace halvo::libp2p::test {

// The rows of data/<name>, split on tabs; lines starting with '#' are skipped. Empty fields
// are kept.
std::vector<std::vector<std::string>> read_table(const std::string& name);

}  // namespace halvo::libp2p::test

#include "core/bytes.h"

namespace halvo::libp2p::test {

core::Bytes from_hex(const std::string& hex);
std::string to_hex(core::ByteView bytes);

}  // namespace halvo::libp2p::test
