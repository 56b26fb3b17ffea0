// The TURN credential collection of a data session: which answers become ICE servers, and how a
// chain of TURN nodes' results moves from node to node and ends.

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/time.h"
#include "p2p/base/turn_collection.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;
using Result = std::variant<TurnCredentialsResponse, std::string>;

// Builds an accepting answer with a fixed user name and credential, so rows differ only in their
// URLs and lifetime. The default of 300 seconds lies under the 600 second cap that the hint record
// test pins.
TurnCredentialsResponse accepted(std::vector<std::string> urls, std::uint32_t ttl = 300) {
  return TurnCredentialsResponse{true, std::nullopt, "user", "secret", std::move(urls), ttl};
}

TEST(TurnCredentialsToIceServer, UrlSelection) {
  struct Row {
    const char* name;
    TurnCredentialsResponse response;
    std::optional<std::vector<std::string>> urls;  // none: no entry
  };
  // Dropping names is a preference, not a requirement. In the first row two of three URLs have an
  // IP host, so turn.example goes; in the second none has, so both names stay. The stun row would
  // lose turn:a.example if the STUN address counted. In the malformed row 192.0.2 has three parts
  // and 999 exceeds 255, so neither is an IP and the whole list is kept.
  const std::vector<Row> rows = {
      {"IP hosts are kept, names dropped",
       accepted({"turn:turn.example:3478", "turn:192.0.2.1:3478?transport=udp",
                 "turns:[2001:db8::1]:5349"}),
       std::vector<std::string>{"turn:192.0.2.1:3478?transport=udp", "turns:[2001:db8::1]:5349"}},
      {"only names: all kept", accepted({"turn:a.example", "turns:b.example:5349"}),
       std::vector<std::string>{"turn:a.example", "turns:b.example:5349"}},
      {"a stun URL with an IP does not count as a TURN address",
       accepted({"stun:192.0.2.1:3478", "turn:a.example"}),
       std::vector<std::string>{"stun:192.0.2.1:3478", "turn:a.example"}},
      {"a malformed address is no IP", accepted({"turn:192.0.2:3478", "turn:999.0.2.1"}),
       std::vector<std::string>{"turn:192.0.2:3478", "turn:999.0.2.1"}},
      {"no URL", accepted({}), std::nullopt},
      {"no user name",
       TurnCredentialsResponse{true, std::nullopt, std::nullopt, "secret", {"turn:192.0.2.1"}, 300},
       std::nullopt},
      {"no credential",
       TurnCredentialsResponse{true, std::nullopt, "user", std::nullopt, {"turn:192.0.2.1"}, 300},
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto entry = turn_credentials_to_ice_server(row.response);
    // Has to stop the test on a mismatch: an entry where none is expected would otherwise lead to
    // reading the empty row.urls below.
    ASSERT_EQ(entry.has_value(), row.urls.has_value());
    if (entry) {
      EXPECT_EQ(entry->urls, *row.urls);
      EXPECT_EQ(entry->username, "user");
      EXPECT_EQ(entry->credential, "secret");
    }
  }
}

TEST(TurnCredentialsToIceServer, TcpUrlsAndDuplicates) {
  // The transport parameter is matched without regard to case, in its name and in its value:
  // TRANSPORT=TCP goes as well as transport=tcp, for turn and turns alike, which leaves one URL of
  // three.
  IceServerEntry mixed{{"turn:192.0.2.1?transport=udp", "turn:192.0.2.1?TRANSPORT=TCP",
                        "turns:192.0.2.1:5349?transport=tcp"},
                       "u",
                       "c"};
  auto kept = drop_tcp_turn_urls(mixed);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->urls, std::vector<std::string>{"turn:192.0.2.1?transport=udp"});
  // When no URL is left the result is no entry at all, not an entry with an empty list.
  EXPECT_FALSE(drop_tcp_turn_urls(IceServerEntry{{"turn:192.0.2.1?Transport=Tcp"}, "u", "c"}));

  // The list starts with a STUN entry, so its size and its TURN count must differ by one at the
  // end.
  std::vector<IceServerEntry> list = {IceServerEntry{{"stun:192.0.2.9"}, {}, {}}};
  EXPECT_TRUE(collect_turn_servers(list, IceServerEntry{{"turn:a", "turn:b"}, "u", "c"}));
  // The same URLs in another order, with other credentials: the same server.
  EXPECT_FALSE(collect_turn_servers(list, IceServerEntry{{"turn:b", "turn:a"}, "v", "d"}));
  // Sharing one URL is not enough to be a duplicate: {a} and {a, b} are different servers. One
  // STUN entry and two added ones make three entries, of which two are TURN.
  EXPECT_TRUE(collect_turn_servers(list, IceServerEntry{{"turn:a"}, "u", "c"}));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(turn_server_count(list), 2u);
}

TEST(TurnHintRecord, LifetimeIsCappedAndNeedsUrls) {
  const auto now = test_time();
  // The node offers 3600 seconds but the record ends after 600. The 30 second offer below is under
  // the cap and is kept as it is.
  auto record = build_turn_hint_record("turn-peer", accepted({"turn:192.0.2.1"}, 3600), now);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->created_at, core::format_rfc3339(now));
  EXPECT_EQ(record->expires_at, core::format_rfc3339(now + 600s));
  EXPECT_EQ(record->turn_peer_id, "turn-peer");
  EXPECT_FALSE(record->mailbox_peer_id.has_value());
  auto short_lived = build_turn_hint_record("p", accepted({"turn:192.0.2.1"}, 30), now);
  ASSERT_TRUE(short_lived.has_value());
  EXPECT_EQ(short_lived->expires_at, core::format_rfc3339(now + 30s));
  // A lifetime of zero gives no record, rather than one that has expired the moment it is made.
  EXPECT_FALSE(build_turn_hint_record("p", accepted({"turn:192.0.2.1"}, 0), now));
  EXPECT_FALSE(build_turn_hint_record("p", accepted({}), now));
  auto refused = accepted({"turn:192.0.2.1"});
  // The URLs and the lifetime stay usable, so the accepted flag alone must be what prevents the
  // record.
  refused.accepted = false;
  EXPECT_FALSE(build_turn_hint_record("p", refused, now));
}

// One collection driven to its end: each asked node's result is taken from `results` by the
// node's seed; returns the seeds asked, in order, and the finishing step.
struct Run {
  std::vector<int> asked;
  TurnCollectionStep end;
};

// Plays the part of the caller: start the collection, ask the node in context.current, feed its
// result back, and repeat while the step says to ask the next one. Every seed that gets asked
// needs an entry in `results`, because at() throws for a missing one.
Run drive(TurnCollectionContext& context, std::vector<int> candidates,
          const std::map<int, Result>& results) {
  std::deque<TurnCandidate> queue;
  // The context names the current node only by its peer id, so this map leads back from the id's
  // text to the seed.
  std::map<std::string, int> seed_of;
  for (int seed : candidates) {
    queue.push_back(TurnCandidate{test_peer(seed), {}});
    seed_of[test_peer(seed).to_string()] = seed;
  }
  Run run;
  auto step = start_turn_collection(context, std::move(queue));
  while (step.ask_next) {
    // Read before the result is applied, since applying it moves context.current on to the next
    // node.
    const int seed = seed_of.at(context.current->peer.to_string());
    run.asked.push_back(seed);
    step = apply_turn_credentials_result(context, results.at(seed), test_time());
  }
  run.end = step;
  return run;
}

// An outbound collection whose server list already holds one STUN entry. That entry is the extra
// one in the size check of the chain test.
TurnCollectionContext outbound() {
  return TurnCollectionContext{
      false, test_peer(1), {}, std::nullopt, {}, {IceServerEntry{{"stun:192.0.2.9:3478"}, {}, {}}},
      {},    std::nullopt};
}

TEST(TurnCollection, ChainsFromNodeToNode) {
  // Sets nothing but the reason; the accepted flag keeps its default, which the rows rely on being
  // a refusal.
  auto rejected = [](std::optional<std::string> reason) {
    TurnCredentialsResponse r;
    r.reason = std::move(reason);
    return Result{r};
  };
  struct Row {
    const char* name;
    std::vector<int> candidates;
    std::map<int, Result> results;
    std::vector<int> asked;
    std::string reason;
    std::size_t turn_servers;
  };
  // A string result stands for a request that failed; its text does not reach the final reason,
  // which is the fixed turn_credentials_request_failed. When candidates run out, the last node
  // decides: a failure or refusal there passes on its own reason, a success gives
  // turn_candidates_exhausted. In the duplicate row nodes 11 and 12 give the same URL, so three
  // answers make two servers and the limit of three is not reached.
  const std::vector<Row> rows = {
      {"no candidate: the session starts on STUN at once",
       {},
       {},
       {},
       "turn_candidates_exhausted",
       0},
      {"four that accept: three asked, the limit ends it",
       {11, 12, 13, 14},
       {{11, accepted({"turn:192.0.2.11"})},
        {12, accepted({"turn:192.0.2.12"})},
        {13, accepted({"turn:192.0.2.13"})},
        {14, accepted({"turn:192.0.2.14"})}},
       {11, 12, 13},
       "turn_server_limit_reached",
       3},
      {"two that fail: the second failure's reason ends it",
       {11, 12},
       {{11, Result{std::string("timed out")}}, {12, Result{std::string("refused")}}},
       {11, 12},
       "turn_credentials_request_failed",
       0},
      {"a single rejection passes its reason on",
       {11},
       {{11, rejected("quota")}},
       {11},
       "quota",
       0},
      {"a rejection without a reason",
       {11},
       {{11, rejected(std::nullopt)}},
       {11},
       "turn_credentials_rejected",
       0},
      {"TCP-only URLs are unusable; the next node is asked",
       {11, 12},
       {{11, accepted({"turn:192.0.2.11?transport=tcp"})}, {12, rejected("busy")}},
       {11, 12},
       "busy",
       0},
      {"a duplicate does not count, nor end the collection",
       {11, 12, 13},
       {{11, accepted({"turn:192.0.2.11"})},
        {12, accepted({"turn:192.0.2.11"})},
        {13, accepted({"turn:192.0.2.13"})}},
       {11, 12, 13},
       "turn_candidates_exhausted",
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto context = outbound();
    auto run = drive(context, row.candidates, row.results);
    EXPECT_EQ(run.asked, row.asked);
    EXPECT_FALSE(run.end.ask_next);
    EXPECT_EQ(run.end.reason, row.reason);
    EXPECT_EQ(turn_server_count(context.ice_servers), row.turn_servers);
    // One more than the TURN servers for the STUN entry, which also has to stay in front: new
    // servers are added behind it.
    EXPECT_EQ(context.ice_servers.size(), row.turn_servers + 1);
    EXPECT_EQ(context.ice_servers.front().urls, std::vector<std::string>{"stun:192.0.2.9:3478"});
    // Only a server that was really added gets an annotation, so duplicates, refusals and TCP-only
    // answers leave none.
    EXPECT_EQ(context.annotations.size(), row.turn_servers);
  }
}

// The outbound session keeps the first node's hints; the answer to an inbound offer carries the
// latest node's, keeping a mailbox host named by the ones it replaces.
TEST(TurnCollection, HintRecordsOutboundFirstInboundLatest) {
  const std::map<int, Result> results = {{11, accepted({"turn:192.0.2.11"})},
                                         {12, accepted({"turn:192.0.2.12"})}};
  auto out = outbound();
  auto run = drive(out, {11, 12}, results);
  EXPECT_EQ(run.end.reason, "turn_candidates_exhausted");
  ASSERT_TRUE(out.hint.has_value());
  EXPECT_EQ(out.hint->turn_peer_id, test_peer(11).to_string());
  // Both nodes are annotated, though the hint holds only the first one's data.
  EXPECT_EQ(out.annotations,
            (std::vector<TurnNodeUrls>{{test_peer(11).to_string(), {"turn:192.0.2.11"}},
                                       {test_peer(12).to_string(), {"turn:192.0.2.12"}}}));

  auto in = outbound();
  in.inbound = true;
  // The earlier record names a mailbox host and the nodes' answers do not. The check at the end
  // therefore passes only if the host is carried over from the record being replaced.
  in.hint = TurnHintRecord{{"turn:192.0.2.1"}, "t0", "t1", "earlier", "mailbox-host"};
  run = drive(in, {11, 12}, results);
  EXPECT_EQ(run.asked, (std::vector<int>{11, 12}));
  EXPECT_FALSE(run.end.ask_next);
  ASSERT_TRUE(in.hint.has_value());
  EXPECT_EQ(in.hint->turn_peer_id, test_peer(12).to_string());
  EXPECT_EQ(in.hint->mailbox_peer_id, "mailbox-host");
}

}  // namespace
}  // namespace halvo::p2p::testing
