// Two people in one test process: each a real profile (its own temporary data folder, SQLite
// store and unlocked session) driven through the command registry, with a node peer id of its
// own. deliver() hands one side's queued envelopes to the other's store the way the inbound
// direct-message handler does, so a message can go from one profile to the other without a
// network.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "api/api_fixture.h"

namespace halvo::api::test {

// A peer id text made from `n`.
[[nodiscard]] std::string test_peer_id(int n);

class Party {
 public:
  // Creates and unlocks a profile named `name` whose node has the peer id test_peer_id(n).
  Party(const std::string& name, int n);

  // The call's answer; the test fails (and a null value comes back) when it is an error.
  boost::json::value ok(const std::string& command, const std::string& body = "{}");
  Answer call(const std::string& command, const std::string& body = "{}") {
    return h.call(command, body);
  }

  ApiHarness h;
  std::string name;
  std::string peer_id;
  std::string public_key;
  std::string fingerprint;
};

// Stores every pending outbox row of `from` in `to` as an inbound message from `from`'s peer,
// then marks the row and its message delivered in `from`. Returns the rows handed over.
int deliver(Party& from, Party& to);

// The payloads of the UI events of that name the party's port raised, in order.
[[nodiscard]] std::vector<std::string> events_named(Party& party, std::string_view name);

// The number of outbox rows of the profile with that status.
[[nodiscard]] std::int64_t outbox_rows(Party& party, const std::string& status);

// The text member `key` of a JSON object.
[[nodiscard]] std::string text_of(const boost::json::value& value, std::string_view key);

// A JSON object body from key/value texts: {"k":"v",...}.
[[nodiscard]] std::string body(std::initializer_list<std::pair<std::string, std::string>> members);

}  // namespace halvo::api::test
