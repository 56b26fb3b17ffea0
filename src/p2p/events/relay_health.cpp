#include "p2p/events/relay_health.h"

#include "core/log.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

std::int64_t ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

void mark_relay_base_unhealthy(NodeState& state, const PeerId& relay, const Multiaddr& base,
                               std::string_view reason) {
  const auto previous = state.addr_backoff_deadline(relay, base);
  const BaseBackOff backed_off =
      state.relays.back_off_base(relay, base, state.clock().monotonic_now());
  const std::uint32_t streak = backed_off.streak;
  const std::chrono::seconds cooldown = backed_off.cooldown;
  const auto dial_class = classify_dial_addr(base);
  const std::string relay_text = relay.to_string();
  const std::string base_text = base.to_string();
  const auto tier = static_cast<unsigned>(dial_class.tier);
  // previous_remaining_ms only while an earlier back-off was still running. A base that does
  // not answer is marked on every try, so these go to the debug log rather than the idle info
  // log.
  if (previous) {
    log_debug(kLog, "relay base marked unhealthy",
              {{"relay_peer", relay_text},
               {"base_addr", base_text},
               {"base_transport", addr_transport_kind(base)},
               {"base_tier", tier},
               {"reason", reason},
               {"failure_streak", streak},
               {"cooldown_ms", ms(cooldown)},
               {"previous_remaining_ms", ms(*previous)}});
  } else {
    log_debug(kLog, "relay base marked unhealthy",
              {{"relay_peer", relay_text},
               {"base_addr", base_text},
               {"base_transport", addr_transport_kind(base)},
               {"base_tier", tier},
               {"reason", reason},
               {"failure_streak", streak},
               {"cooldown_ms", ms(cooldown)}});
  }
}

void mark_relay_peer_unhealthy(NodeState& state, const PeerId& relay, std::string_view reason) {
  const auto previous = state.relay_peer_cooldown_remaining(relay);
  state.relays.cool_down_peer(relay, state.clock().monotonic_now() + kRelayPeerCooldown);
  if (previous) {
    log_info(kLog, "relay peer marked unhealthy",
             {{"relay_peer", relay.to_string()},
              {"reason", reason},
              {"cooldown_ms", ms(kRelayPeerCooldown)},
              {"previous_remaining_ms", ms(*previous)}});
  } else {
    log_info(kLog, "relay peer marked unhealthy",
             {{"relay_peer", relay.to_string()},
              {"reason", reason},
              {"cooldown_ms", ms(kRelayPeerCooldown)}});
  }
}

bool in_deep_sleep(const NodeState& state) {
  return state.idle_round_started_at && state.deep_sleep_round &&
         *state.idle_round_started_at == *state.deep_sleep_round;
}

}  // namespace halvo::p2p
