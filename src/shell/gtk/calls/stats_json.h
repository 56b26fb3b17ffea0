// webrtcbin's statistics as the page's stats report: a JSON array of {id, type, ...} records
// whose member names are the W3C ones (GStreamer's "bytes-received" is "bytesReceived").
#pragma once

#include <gst/gst.h>

#include <string>

namespace halvo::shell {

// "[]" for a null or empty structure.
[[nodiscard]] std::string stats_to_json(const GstStructure* stats);

// "packets-lost" -> "packetsLost".
[[nodiscard]] std::string stats_member_name(std::string_view gst_name);

}  // namespace halvo::shell
