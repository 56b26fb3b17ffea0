/*
 * Looks up rows of the constant protocol table, lists the served ids and turns each row into the
 * configuration that add_own_protocols registers.
 */
#include "p2p/base/own_protocols.h"

#include <algorithm>
#include <string>

namespace halvo::p2p {

std::span<const OwnProtocol> own_protocols() {
  return kOwnProtocols;
}

const OwnProtocol* find_own_protocol(std::string_view member_or_id) {
  for (const auto& row : kOwnProtocols) {
    if (row.member == member_or_id)
      return &row;
    const auto ids = row.protocol_ids();
    // Either mailbox id leads to the same row; the pointer stays valid because the table has
    // static storage.
    if (std::find(ids.begin(), ids.end(), member_or_id) != ids.end())
      return &row;
  }
  return nullptr;
}

std::vector<std::string_view> served_own_protocol_ids() {
  std::vector<std::string_view> out;
  for (const auto& row : kOwnProtocols) {
    // The mailbox row is Outbound, so its two ids are skipped and the other fifteen remain.
    if (row.direction != ProtocolDirection::Both)
      continue;
    for (auto id : row.protocol_ids())
      out.push_back(id);
  }
  return out;
}

libp2p::RequestResponseConfig request_response_config(const OwnProtocol& row) {
  libp2p::RequestResponseConfig c;
  c.member = std::string(row.member);
  // Keeps the order of preference; the span ends at id_count, so a one-id row's empty second slot
  // is not added.
  for (auto id : row.protocol_ids())
    c.protocols.emplace_back(id);
  c.request_limit = row.request_limit;
  c.response_limit = row.response_limit;
  c.timeout = row.timeout;
  c.max_concurrent_streams = row.max_concurrent_streams;
  c.direction = row.direction;
  return c;
}

std::vector<std::size_t> add_own_protocols(libp2p::RequestResponse& rr) {
  std::vector<std::size_t> out;
  for (const auto& row : kOwnProtocols)
    out.push_back(rr.add(request_response_config(row)));
  return out;
}

}  // namespace halvo::p2p
