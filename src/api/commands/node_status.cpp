#include "api/commands/node_status.h"

#include <algorithm>
#include <string>
#include <vector>

#include "api/commands/body_frame.h"

namespace halvo::api {

namespace {

// Ascending byte order, each text once: the node's tables are sets, but the copies the port
// hands out are not promised to be sorted.
std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
  std::ranges::sort(texts);
  const auto [first, last] = std::ranges::unique(texts);
  texts.erase(first, last);
  return texts;
}

void answer_texts(shell::Responder& responder, const std::vector<std::string>& texts) {
  resolve_with(responder, [&](codec::JsonWriter& writer) {
    writer.begin_array();
    for (const auto& text : texts) {
      writer.write_string(text);
    }
    writer.end_array();
  });
}

}  // namespace

void write_relay_reservation(codec::JsonWriter& writer, const NodeRelayReservation& reservation) {
  writer.begin_object();
  writer.key("relay_peer_id");
  writer.write_string(reservation.relay_peer_id);
  writer.key("reserved_at");
  writer.write_string(reservation.reserved_at);
  writer.key("renew_at");
  writer.write_string(reservation.renew_at);
  writer.key("status");
  writer.write_string(reservation.state);
  writer.key("last_error");
  if (reservation.last_error) {
    writer.write_string(*reservation.last_error);
  } else {
    writer.write_null();
  }
  writer.end_object();
}

void get_listen_addresses(CommandContext& context, const shell::InvokeRequest&,
                          shell::Responder& responder) {
  answer_texts(responder, sorted_unique(context.port().node().listen_addresses));
}

void list_connected_peers(CommandContext& context, const shell::InvokeRequest&,
                          shell::Responder& responder) {
  answer_texts(responder, sorted_unique(context.port().node().connected_peer_ids));
}

void get_reachability_status(CommandContext& context, const shell::InvokeRequest&,
                             shell::Responder& responder) {
  const std::string reachability = context.port().node().reachability;
  resolve_with(responder, [&](codec::JsonWriter& writer) { writer.write_string(reachability); });
}

void list_relay_reservations(CommandContext& context, const shell::InvokeRequest&,
                             shell::Responder& responder) {
  const auto reservations = context.port().node().relay_reservations;
  resolve_with(responder, [&](codec::JsonWriter& writer) {
    writer.begin_array();
    for (const auto& reservation : reservations) {
      write_relay_reservation(writer, reservation);
    }
    writer.end_array();
  });
}

}  // namespace halvo::api
