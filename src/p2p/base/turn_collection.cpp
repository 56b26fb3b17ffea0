/*
 * Works through a queue of TURN nodes one result at a time, turning each usable answer into an ICE
 * server entry and deciding whether another node is asked. Starting a collection makes the first
 * candidate current, and each later result either goes through the filters into the context or
 * moves on to the next candidate. All progress lives in the caller's context, so the steps of one
 * collection must run one after another on the same context. A step only reports the decision:
 * when it says to ask, the caller sends the request to the node that is now current.
 */
#include "p2p/base/turn_collection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "core/time.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// The host of a turn:/turns: URL when it is written as an IP address.
bool has_ip_host(std::string_view url) {
  // The scheme match is case-sensitive, and text with any other scheme counts as having no IP
  // host.
  std::string_view rest;
  if (url.starts_with("turn:")) {
    rest = url.substr(5);
  } else if (url.starts_with("turns:")) {
    rest = url.substr(6);
  } else {
    return false;
  }
  std::string host;
  int family = AF_INET;
  if (rest.starts_with("[")) {
    // Without a closing bracket the host has no definite end, so the URL is not taken as an IP
    // one.
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = std::string(rest.substr(1, close - 1));
    family = AF_INET6;
  } else {
    // The host ends at the port or the query, whichever comes first:
    // "turn:relay:3478?transport=udp" gives "relay". With neither, the whole rest is the host.
    host = std::string(rest.substr(0, rest.find_first_of(":?")));
  }
  // Sized for IPv6, the larger of the two results, so one buffer serves both families. Only the
  // success of the parse matters; the bytes are not read.
  in6_addr buffer{};
  // inet_pton parses text and never resolves names, so a host name gives 0 here and falls through
  // to false.
  if (inet_pton(family, host.c_str(), &buffer) == 1) {
    return true;
  }
  // A bare IPv6 address cannot be written without brackets (its colons end the host), so only
  // the bracketed form reaches the IPv6 parse above.
  return false;
}

std::string text_of(const address::PeerId& peer) {
  return peer.to_string();
}

std::string current_text(const TurnCollectionContext& context) {
  return context.current ? context.current->peer.to_string() : std::string();
}

// The step that ends the collection, logged by whoever starts the session or sends the answer.
TurnCollectionStep finish(const TurnCollectionContext& context, std::string reason) {
  // Both branches copy the reason into the log before the return below moves it out.
  if (context.inbound) {
    log_info(kLog, "inbound webrtc answer TURN collection finished",
             {{"offer_sender_peer_id", text_of(context.target)},
              {"turn_server_count", turn_server_count(context.ice_servers)},
              {"reason", reason}});
  } else {
    log_info(kLog, "webrtc TURN credential collection finished; starting data-channel session",
             {{"target_peer_id", text_of(context.target)},
              {"turn_peer_id", current_text(context)},
              {"turn_server_count", turn_server_count(context.ice_servers)},
              {"reason", reason}});
  }
  return TurnCollectionStep{false, std::move(reason)};
}

// Sends nothing itself. The caller must already have made the next node current and taken it off
// the queue, because the log and the returned step both refer to that state.
TurnCollectionStep ask(const TurnCollectionContext& context) {
  log_info(kLog,
           context.inbound ? "inbound webrtc answer waiting for HTTPS TURN credentials"
                           : "webrtc data-channel session waiting for HTTPS TURN credentials",
           {{context.inbound ? "offer_sender_peer_id" : "target_peer_id", text_of(context.target)},
            {"turn_peer_id", current_text(context)},
            {"remaining_turn_candidates", context.remaining.size()}});
  return TurnCollectionStep{true, {}};
}

}  // namespace

std::optional<IceServerEntry> turn_credentials_to_ice_server(
    const TurnCredentialsResponse& response) {
  // Both halves of the login are needed; one alone yields no entry.
  if (!response.username || !response.credential) {
    return std::nullopt;
  }
  IceServerEntry entry{{}, response.username, response.credential};
  for (const auto& url : response.urls) {
    // One IP-hosted URL is enough to leave out every URL with a host name, so host names get in
    // only through the fallback below.
    if (has_ip_host(url)) {
      entry.urls.push_back(url);
    }
  }
  if (entry.urls.empty()) {
    entry.urls = response.urls;
  }
  if (entry.urls.empty()) {
    return std::nullopt;
  }
  return entry;
}

std::optional<IceServerEntry> drop_tcp_turn_urls(IceServerEntry entry) {
  // Lower-casing works on a copy, so the URLs that stay keep their spelling. A URL that names no
  // transport stays too.
  std::erase_if(entry.urls, [](const std::string& url) {
    std::string lower(url);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("transport=tcp") != std::string::npos;
  });
  if (entry.urls.empty()) {
    return std::nullopt;
  }
  return entry;
}

bool collect_turn_servers(std::vector<IceServerEntry>& list, const IceServerEntry& entry) {
  // Takes its list by value, so neither the held entries nor the new one are reordered. Duplicates
  // collapse: {b, a, b} and {a, b} compare equal.
  auto sorted = [](std::vector<std::string> urls) {
    std::sort(urls.begin(), urls.end());
    urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
    return urls;
  };
  const auto wanted = sorted(entry.urls);
  for (const auto& held : list) {
    // Only URLs are compared. The same URLs with a different user name or credential count as
    // held, and the earlier login stays.
    if (sorted(held.urls) == wanted) {
      return false;
    }
  }
  list.push_back(entry);
  return true;
}

std::size_t turn_server_count(const std::vector<IceServerEntry>& list) {
  return static_cast<std::size_t>(std::count_if(
      list.begin(), list.end(), [](const IceServerEntry& e) { return e.credential.has_value(); }));
}

std::optional<TurnHintRecord> build_turn_hint_record(std::string_view turn_peer_id,
                                                     const TurnCredentialsResponse& response,
                                                     std::chrono::system_clock::time_point now) {
  if (!response.accepted || response.urls.empty() || response.ttl_seconds == 0) {
    return std::nullopt;
  }
  // The cap is applied before the conversion to seconds, so a huge lifetime cannot overflow the
  // time sum. A lifetime of 3600 becomes 600, while 120 stays 120.
  const auto lifetime = std::min<std::uint64_t>(
      response.ttl_seconds, static_cast<std::uint64_t>(kTurnHintMaxLifetime.count()));
  return TurnHintRecord{response.urls, core::format_rfc3339(now),
                        core::format_rfc3339(now + std::chrono::seconds(lifetime)),
                        std::string(turn_peer_id), std::nullopt};
}

TurnCollectionStep start_turn_collection(TurnCollectionContext& context,
                                         std::deque<TurnCandidate> candidates) {
  if (candidates.empty()) {
    return finish(context, "turn_candidates_exhausted");
  }
  // The first candidate is taken out and popped before the rest is stored; otherwise its
  // moved-from shell would remain in the queue and be asked again.
  context.current = std::move(candidates.front());
  candidates.pop_front();
  context.remaining = std::move(candidates);
  return ask(context);
}

TurnCollectionStep try_next_turn_node(TurnCollectionContext& context, std::string reason) {
  // With nobody left, the last failure's reason becomes the reason for the whole collection.
  // Servers collected earlier stay in the context.
  if (context.remaining.empty()) {
    return finish(context, std::move(reason));
  }
  // Read before current is overwritten, since the log below names both the failed node and the
  // next one.
  const std::string failed = current_text(context);
  context.current = std::move(context.remaining.front());
  context.remaining.pop_front();
  if (context.inbound) {
    log_debug(kLog, "inbound webrtc answer trying next TURN node",
              {{"offer_sender_peer_id", text_of(context.target)},
               {"reason", reason},
               {"next_turn_peer_id", current_text(context)}});
  } else {
    log_info(kLog, "webrtc TURN credentials failed; trying next TURN node",
             {{"target_peer_id", text_of(context.target)},
              {"failed_turn_peer_id", failed},
              {"next_turn_peer_id", current_text(context)},
              {"remaining_turn_candidates", context.remaining.size()},
              {"reason", reason}});
  }
  return ask(context);
}

TurnCollectionStep apply_turn_credentials_result(
    TurnCollectionContext& context,
    const std::variant<TurnCredentialsResponse, std::string>& result,
    std::chrono::system_clock::time_point now) {
  const std::string target = text_of(context.target);
  // Taken while current is still the node that answered; the hint record and the annotation below
  // are stored under this id.
  const std::string turn_peer = current_text(context);
  const char* target_key = context.inbound ? "offer_sender_peer_id" : "target_peer_id";
  if (const auto* error = std::get_if<std::string>(&result)) {
    log_debug(kLog,
              context.inbound ? "inbound webrtc answer TURN credentials request failed"
                              : "webrtc TURN credentials request failed",
              {{target_key, target}, {"turn_peer_id", turn_peer}, {"err", *error}});
    return try_next_turn_node(context, "turn_credentials_request_failed");
  }
  const auto& response = std::get<TurnCredentialsResponse>(result);
  if (!context.inbound) {
    log_info(kLog, "webrtc HTTPS TURN credentials acquired",
             {{"target_peer_id", target},
              {"turn_peer_id", turn_peer},
              {"turn_url_count", response.urls.size()}});
  }
  if (!response.accepted) {
    return try_next_turn_node(context, response.reason.value_or("turn_credentials_rejected"));
  }
  // Built from the answer's full URL list, before the filters below narrow the entry. It is stored
  // only if the entry survives them.
  auto record = build_turn_hint_record(turn_peer, response, now);
  auto entry = turn_credentials_to_ice_server(response);
  if (entry) {
    entry = drop_tcp_turn_urls(std::move(*entry));
  }
  if (!entry) {
    return try_next_turn_node(context, "turn_credentials_missing_usable_urls");
  }
  const bool collected = collect_turn_servers(context.ice_servers, *entry);
  if (collected) {
    // Added only together with a new server entry, so a repeated URL set brings no second
    // annotation. It carries the filtered URLs, the ones the session will use.
    context.annotations.push_back(TurnNodeUrls{turn_peer, entry->urls});
  }
  if (record) {
    // An outbound collection keeps its first hint; later records replace it only for an inbound
    // one.
    if (!context.hint) {
      context.hint = std::move(record);
    } else if (context.inbound) {
      // The answer carries the latest node's hints, keeping a mailbox host the held ones named.
      if (!record->mailbox_peer_id) {
        record->mailbox_peer_id = context.hint->mailbox_peer_id;
      }
      context.hint = std::move(record);
    }
  }
  const std::size_t count = turn_server_count(context.ice_servers);
  log_info(kLog,
           context.inbound ? "inbound webrtc answer TURN credentials accepted"
                           : "webrtc TURN credentials accepted for data-channel session",
           {{target_key, target},
            {"turn_peer_id", turn_peer},
            {"collected", collected},
            {"turn_server_count", count}});
  // A duplicate answer leaves the count unchanged, so the search goes on. With 2 servers and one
  // candidate left, that candidate is asked; with 3, the rest of the queue is left unasked.
  if (count < kTurnServerLimit && !context.remaining.empty()) {
    context.current = std::move(context.remaining.front());
    context.remaining.pop_front();
    log_info(kLog,
             context.inbound ? "inbound webrtc answer TURN collection trying next node"
                             : "webrtc TURN collection trying next TURN node",
             {{target_key, target},
              {"next_turn_peer_id", current_text(context)},
              {"turn_server_count", count},
              {"remaining_turn_candidates", context.remaining.size()}});
    return ask(context);
  }
  if (context.inbound) {
    // The answer goes out at once; its own flow logs it.
    return TurnCollectionStep{false, {}};
  }
  // A count below the limit here means the queue ran dry: 2 servers and no candidates give
  // "turn_candidates_exhausted", 3 give "turn_server_limit_reached".
  return finish(context, count < kTurnServerLimit ? "turn_candidates_exhausted"
                                                  : "turn_server_limit_reached");
}

}  // namespace halvo::p2p
