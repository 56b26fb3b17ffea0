// The read-only node status commands: the listen addresses, the connected peers, the
// reachability and the relay reservations. Each copies what the running node published, needs
// no unlocked profile and never fails (no node reads as empty lists and "unknown").
#pragma once

#include "api/app_port.h"
#include "api/context.h"
#include "codec/json_writer.h"
#include "shell/shell.h"

namespace halvo::api {

// One reservation as a compact object, members always written, last_error null when none.
void write_relay_reservation(codec::JsonWriter& writer, const NodeRelayReservation& reservation);

void get_listen_addresses(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void list_connected_peers(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void get_reachability_status(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
void list_relay_reservations(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);

}  // namespace halvo::api
