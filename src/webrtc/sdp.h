// The data-only session description (RFC 8841, with the ICE attributes of RFC 8839 and the DTLS
// attributes of RFC 8122 and RFC 8842): one "m=application ... UDP/DTLS/SCTP webrtc-datachannel"
// section, written by write_sdp and read back by parse_sdp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace halvo::webrtc {

enum class SdpType { Offer, Answer };

// The a=setup role (RFC 8842 section 5): the offerer says ActPass, the answerer picks Active
// (it becomes the DTLS client) or Passive.
enum class DtlsSetup { ActPass, Active, Passive };

// The default SCTP port of RFC 8841 section 5 and the message size assumed when the peer states
// none (RFC 8841 section 6.1).
inline constexpr std::uint16_t kDefaultSctpPort = 5000;
inline constexpr std::size_t kDefaultMaxMessageSize = 65536;

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::uint64_t origin_session_id = 0;  // the o= line's session id (writer only)
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_lite = false;
  // The sha-256 certificate fingerprint as written in the text, upper case with colons.
  std::string fingerprint;
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid = "0";
  std::uint16_t sctp_port = kDefaultSctpPort;
  // The section uses the older "DTLS/SCTP <port>" form with a=sctpmap; an answer mirrors the
  // form of the offer so that stacks that only speak the older form understand it.
  bool legacy_sctpmap = false;
  // 0 means the peer accepts messages of any size (RFC 8841 section 6.1).
  std::size_t max_message_size = kDefaultMaxMessageSize;
  // Candidate attribute values without the "a=" ("candidate:1 1 udp ..."), in text order.
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
};

// CR LF text of `desc`, session level first, then the one application section.
[[nodiscard]] std::string write_sdp(const SessionDescription& desc);

// Reads the first data-channel section of an offer or answer. Unknown attributes and other media
// sections are ignored. The fingerprint is the text's first a=fingerprint line (the one the
// signalling signs), which must be sha-256. Errors are stack errors naming the fault.
[[nodiscard]] core::Result<SessionDescription> parse_sdp(std::string_view text, SdpType type);

[[nodiscard]] std::string_view dtls_setup_text(DtlsSetup setup);

}  // namespace halvo::webrtc
