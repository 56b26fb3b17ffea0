// The node status commands over the registry: what the running node published, sorted and
// each once, with the empty answers of a node that has nothing (or is not running), and the
// relay reservation objects with their null error.
#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::ApiHarness;

std::string ok_json(ApiHarness& h, const std::string& name) {
  Answer answer = h.call(name);
  EXPECT_TRUE(answer.handled) << name;
  EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
  return answer.json;
}

TEST(NodeStatusCommandsTest, ANodeWithNothingAnswersEmptyListsAndUnknown) {
  ApiHarness h;  // no profile unlocked: these commands do not need one
  EXPECT_EQ(ok_json(h, "get_listen_addresses"), "[]");
  EXPECT_EQ(ok_json(h, "list_connected_peers"), "[]");
  EXPECT_EQ(ok_json(h, "get_reachability_status"), R"("unknown")");
  EXPECT_EQ(ok_json(h, "list_relay_reservations"), "[]");
}

TEST(NodeStatusCommandsTest, AnswersAreTheNodesTablesInByteOrderEachOnce) {
  ApiHarness h;
  h.port.node_.listen_addresses = {"/ip4/192.0.2.1/tcp/4001", "/ip4/10.0.0.2/tcp/4001",
                                   "/ip4/192.0.2.1/tcp/4001"};
  h.port.node_.connected_peer_ids = {"12D3KooWB", "12D3KooWA", "12D3KooWB"};
  h.port.node_.reachability = "private";
  EXPECT_EQ(ok_json(h, "get_listen_addresses"),
            R"(["/ip4/10.0.0.2/tcp/4001","/ip4/192.0.2.1/tcp/4001"])");
  EXPECT_EQ(ok_json(h, "list_connected_peers"), R"(["12D3KooWA","12D3KooWB"])");
  EXPECT_EQ(ok_json(h, "get_reachability_status"), R"("private")");
}

TEST(NodeStatusCommandsTest, RelayReservationsAlwaysWriteEveryMember) {
  ApiHarness h;
  h.port.node_.relay_reservations = {
      {"12D3KooWR1", "active", "2026-03-01T10:00:00Z", "2026-03-01T10:50:00Z", std::nullopt},
      {"12D3KooWR2", "failed", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z",
       std::string("reservation refused: \"no slot\"")}};
  EXPECT_EQ(ok_json(h, "list_relay_reservations"),
            R"([{"relay_peer_id":"12D3KooWR1","reserved_at":"2026-03-01T10:00:00Z",)"
            R"("renew_at":"2026-03-01T10:50:00Z","status":"active","last_error":null},)"
            R"({"relay_peer_id":"12D3KooWR2","reserved_at":"1970-01-01T00:00:00Z",)"
            R"("renew_at":"1970-01-01T00:00:00Z","status":"failed",)"
            R"("last_error":"reservation refused: \"no slot\""}])");
}

}  // namespace
}  // namespace halvo::api
