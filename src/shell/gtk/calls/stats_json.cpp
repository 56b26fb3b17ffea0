/*
 * Turns the nested statistics structure that GStreamer hands over into the text of one JSON array.
 * stats_to_json walks the outer structure and makes a record from each nested structure it finds.
 * For each member, stats_member_name supplies the key and json_of the value, and a value that
 * json_of cannot express is left out rather than failing the report. Nothing is kept between
 * calls.
 */
#include "shell/gtk/calls/stats_json.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/json.hpp>

namespace halvo::shell {

namespace {

// The returned texts are literals, so a caller may keep the pointer.
const char* type_text(GstWebRTCStatsType type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC:
      return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP:
      return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
      return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC:
      return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION:
      return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL:
      return "data-channel";
    case GST_WEBRTC_STATS_STREAM:
      return "stream";
    case GST_WEBRTC_STATS_TRANSPORT:
      return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
      return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE:
      return "certificate";
  }
  // Reached for a value that matches no case, such as the zero a type variable starts with.
  return "unknown";
}

// One value in JSON, or none for kinds the report does not carry (nested structures, lists).
std::optional<boost::json::value> json_of(const GValue* v) {
  // The comparisons want the exact type, so each kind that is to appear in the report needs its
  // own branch.
  GType t = G_VALUE_TYPE(v);
  if (t == G_TYPE_BOOLEAN)
    return boost::json::value(g_value_get_boolean(v) != FALSE);
  if (t == G_TYPE_INT)
    return boost::json::value(g_value_get_int(v));
  if (t == G_TYPE_UINT)
    return boost::json::value(g_value_get_uint(v));
  if (t == G_TYPE_INT64)
    return boost::json::value(g_value_get_int64(v));
  if (t == G_TYPE_UINT64)
    return boost::json::value(g_value_get_uint64(v));
  if (t == G_TYPE_DOUBLE)
    return boost::json::value(g_value_get_double(v));
  // JSON values here hold doubles, so a float is widened and shows its rounding: 0.1f is written
  // as about 0.10000000149.
  if (t == G_TYPE_FLOAT)
    return boost::json::value(static_cast<double>(g_value_get_float(v)));
  if (t == G_TYPE_STRING) {
    const char* s = g_value_get_string(v);
    return boost::json::value(boost::json::string(s != nullptr ? s : ""));
  }
  // Every enum registers a GType of its own, so this tests for the family instead of one type.
  if (G_TYPE_IS_ENUM(t)) {
    // The class reference keeps the table that ev points into alive; the nick is copied into out
    // before the reference is dropped.
    GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(t));
    GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
    std::optional<boost::json::value> out;
    // A number the enum does not define gives none, and the member is then omitted.
    if (ev != nullptr) {
      out = boost::json::value(boost::json::string(ev->value_nick));
    }
    g_type_class_unref(klass);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string stats_member_name(std::string_view gst_name) {
  std::string out;
  bool upper = false;
  // A separator is dropped and only raises the flag: in "round-trip-time" each '-' makes the next
  // letter a capital, giving "roundTripTime". A digit after a separator stays as it is and still
  // clears the flag.
  for (char c : gst_name) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    upper = false;
  }
  return out;
}

std::string stats_to_json(const GstStructure* stats) {
  boost::json::array report;
  if (stats == nullptr) {
    return "[]";
  }
  int n = gst_structure_n_fields(stats);
  for (int i = 0; i < n; ++i) {
    const char* name = gst_structure_nth_field_name(stats, i);
    const GValue* value = gst_structure_get_value(stats, name);
    // Fields of the outer structure that are not structures themselves describe no record.
    if (value == nullptr || G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) {
      continue;
    }
    const GstStructure* entry = gst_value_get_structure(value);
    boost::json::object record;
    GstWebRTCStatsType type{};
    if (gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) {
      record["type"] = type_text(type);
    }
    // The record's id is the name of the outer field that holds it.
    record["id"] = name;
    int m = gst_structure_n_fields(entry);
    for (int j = 0; j < m; ++j) {
      const char* field = gst_structure_nth_field_name(entry, j);
      std::string key = stats_member_name(field);
      // Both were set above; copying the entry's own "type" would replace the text from type_text
      // with the enum's nick.
      if (key == "type" || key == "id") {
        continue;
      }
      if (auto json = json_of(gst_structure_get_value(entry, field))) {
        record[key] = std::move(*json);
      }
    }
    report.push_back(std::move(record));
  }
  return boost::json::serialize(report);
}

}  // namespace halvo::shell
