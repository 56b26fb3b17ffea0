/*
 * Holds a constant table of built-in helper nodes and turns one entry into its descriptor JSON.
 * embedded_seed_nodes gives a view of the table; seed_descriptor_json takes an entry and a list of
 * addresses and assembles the text piece by piece, with literals for the fixed parts and the JSON
 * string writer for the variable ones. The table and the TURN lists it points to have static
 * storage, so the returned span stays valid for the whole run.
 */
#include "storage/seed_nodes.h"

#include <string>

#include "codec/json_writer.h"

namespace halvo::storage {
namespace {

// Host names under the reserved ".example" domain stand in until the program's own helper
// nodes are deployed; the peer ids are those of the nodes' Ed25519 identity keys.
constexpr std::array<std::string_view, 1> kSeed1Turn = {
    "turn:seed-eu1.nodes.halvo.example:3478?transport=udp"};
constexpr std::array<std::string_view, 0> kNoTurn = {};

// Adjacent raw literals join into one JSON array, so the comma between two addresses sits inside a
// literal and the last piece closes the bracket. The peer id recurs at the end of each address and
// has to change together with the third field.
constexpr std::array<EmbeddedSeedNode, 4> kSeeds = {{
    {"seed-halvo-eu-1", "Halvo EU 1", "12D3KooWDm5e4Xwv9crZR19aMCYdAY5QScuugpWD8MnUGPc9dArx",
     R"(["/dns4/seed-eu1.nodes.halvo.example/tcp/4001/p2p/12D3KooWDm5e4Xwv9crZR19aMCYdAY5QScuugpWD8MnUGPc9dArx",)"
     R"("/dns4/seed-eu1.nodes.halvo.example/tcp/443/wss/p2p/12D3KooWDm5e4Xwv9crZR19aMCYdAY5QScuugpWD8MnUGPc9dArx",)"
     R"("/dns4/seed-eu1.nodes.halvo.example/udp/4001/quic-v1/p2p/12D3KooWDm5e4Xwv9crZR19aMCYdAY5QScuugpWD8MnUGPc9dArx"])",
     kSeed1Turn},
    {"seed-halvo-eu-2", "Halvo EU 2", "12D3KooWHVfvB1jS99RedzSssrgZciLGD533SdyqUnE8YQrZ8ngq",
     R"(["/dns4/seed-eu2.nodes.halvo.example/tcp/4001/p2p/12D3KooWHVfvB1jS99RedzSssrgZciLGD533SdyqUnE8YQrZ8ngq",)"
     R"("/dns4/seed-eu2.nodes.halvo.example/tcp/443/wss/p2p/12D3KooWHVfvB1jS99RedzSssrgZciLGD533SdyqUnE8YQrZ8ngq",)"
     R"("/dns4/seed-eu2.nodes.halvo.example/udp/4001/quic-v1/p2p/12D3KooWHVfvB1jS99RedzSssrgZciLGD533SdyqUnE8YQrZ8ngq"])",
     kNoTurn},
    {"seed-halvo-us-1", "Halvo US 1", "12D3KooWS5S6USWv82RSJ9XNdMAHsnXB5hTu2XXfmXPskP32q4Vw",
     R"(["/dns4/seed-us1.nodes.halvo.example/tcp/4001/p2p/12D3KooWS5S6USWv82RSJ9XNdMAHsnXB5hTu2XXfmXPskP32q4Vw",)"
     R"("/dns4/seed-us1.nodes.halvo.example/tcp/443/wss/p2p/12D3KooWS5S6USWv82RSJ9XNdMAHsnXB5hTu2XXfmXPskP32q4Vw",)"
     R"("/dns4/seed-us1.nodes.halvo.example/udp/4001/quic-v1/p2p/12D3KooWS5S6USWv82RSJ9XNdMAHsnXB5hTu2XXfmXPskP32q4Vw"])",
     kNoTurn},
    {"seed-halvo-ap-1", "Halvo AP 1", "12D3KooWBQWtQHLMXuZqzaNWzgLxkso5HsAo18BmSSfxRp8hUYEE",
     R"(["/dns4/seed-ap1.nodes.halvo.example/tcp/4001/p2p/12D3KooWBQWtQHLMXuZqzaNWzgLxkso5HsAo18BmSSfxRp8hUYEE",)"
     R"("/dns4/seed-ap1.nodes.halvo.example/tcp/443/wss/p2p/12D3KooWBQWtQHLMXuZqzaNWzgLxkso5HsAo18BmSSfxRp8hUYEE"])",
     kNoTurn},
}};

}  // namespace

std::span<const EmbeddedSeedNode> embedded_seed_nodes() noexcept {
  return kSeeds;
}

// The addresses come from the caller's list; seed.multiaddrs_json is not read here, so the two
// agree only if the caller passes the matching list.
std::string seed_descriptor_json(const EmbeddedSeedNode& seed,
                                 std::span<const std::string> multiaddrs) {
  auto json_quote = [](std::string_view text) {
    std::string quoted;
    codec::append_json_string(quoted, text);
    return quoted;
  };
  // The append order is the sort order, in nested objects too: a new member "region" would have to
  // go between "record_version" and "turn_endpoints".
  std::string out;
  out += R"({"capabilities":["store_and_forward"],)";
  out += R"("created_at":"2026-05-25T00:00:00Z","expires_at":"2099-01-01T00:00:00Z",)";
  out += R"("mailbox_retention":{"max_message_blob_bytes":65536,)";
  out += R"("max_pending_messages_per_recipient":256,"message_ttl_seconds":86400,)";
  out += R"("signal_ttl_seconds":210},"multiaddrs":[)";
  for (std::size_t i = 0; i < multiaddrs.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += json_quote(multiaddrs[i]);
  }
  out += "],\"node_name\":" + json_quote(seed.node_name);
  out += ",\"peer_id\":" + json_quote(seed.peer_id);
  out += R"(,"record_type":"halvo_bootstrap_node","record_version":1,"turn_endpoints":[)";
  // Without TURN URLs the text ends in "turn_endpoints":[]}; otherwise a single object carries all
  // of the seed's URLs.
  if (!seed.turn_urls.empty()) {
    out += R"({"priority":100,"urls":[)";
    for (std::size_t i = 0; i < seed.turn_urls.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      out += json_quote(seed.turn_urls[i]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace halvo::storage
