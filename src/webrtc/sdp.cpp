#include "webrtc/sdp.h"

#include <charconv>

#include <fmt/format.h>

#include "webrtc/sdp_fingerprint.h"
#include "webrtc/sdp_lines.h"
#include "webrtc/stack_error.h"

namespace halvo::webrtc {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

enum class SectionFormat { None, Current, Legacy };

// "application <port> UDP/DTLS/SCTP webrtc-datachannel" (RFC 8841 section 4.1; TCP/DTLS/SCTP is the
// same over ICE-TCP), or the older "application <port> DTLS/SCTP <sctp port>" with
// "a=sctpmap:<sctp port> webrtc-datachannel <streams>" that some stacks still offer.
SectionFormat data_channel_section_format(std::string_view media) {
  auto pieces = detail::split_ascii_space(media);
  if (pieces.size() < 4 || pieces[0] != "application") {
    return SectionFormat::None;
  }
  if ((pieces[2] == "UDP/DTLS/SCTP" || pieces[2] == "TCP/DTLS/SCTP") &&
      pieces[3] == "webrtc-datachannel") {
    return SectionFormat::Current;
  }
  std::uint16_t port = 0;
  if (pieces[2] == "DTLS/SCTP" && parse_number(pieces[3], port)) {
    return SectionFormat::Legacy;
  }
  return SectionFormat::None;
}

// Attributes that may stand at session level and be overridden in the media section.
struct SharedAttributes {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string setup;
  bool ice_lite = false;
};

void read_shared_attribute(std::string_view name, std::string_view value, SharedAttributes& out) {
  if (name == "ice-ufrag") {
    out.ice_ufrag = value;
  } else if (name == "ice-pwd") {
    out.ice_pwd = value;
  } else if (name == "setup") {
    out.setup = value;
  } else if (name == "ice-lite") {
    out.ice_lite = true;
  }
}

}  // namespace

std::string_view dtls_setup_text(DtlsSetup setup) {
  switch (setup) {
    case DtlsSetup::ActPass:
      return "actpass";
    case DtlsSetup::Active:
      return "active";
    case DtlsSetup::Passive:
      return "passive";
  }
  return "actpass";
}

std::string write_sdp(const SessionDescription& desc) {
  std::string out;
  out += "v=0\r\n";
  out += fmt::format("o=- {} 2 IN IP4 127.0.0.1\r\n", desc.origin_session_id);
  out += "s=-\r\n";
  out += "t=0 0\r\n";
  out += fmt::format("a=group:BUNDLE {}\r\n", desc.mid);
  if (desc.ice_lite) {
    out += "a=ice-lite\r\n";
  }
  if (desc.legacy_sctpmap) {
    out += fmt::format("m=application 9 DTLS/SCTP {}\r\n", desc.sctp_port);
  } else {
    out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  }
  out += "c=IN IP4 0.0.0.0\r\n";
  out += fmt::format("a=mid:{}\r\n", desc.mid);
  out += fmt::format("a=ice-ufrag:{}\r\n", desc.ice_ufrag);
  out += fmt::format("a=ice-pwd:{}\r\n", desc.ice_pwd);
  out += fmt::format("a=fingerprint:sha-256 {}\r\n", desc.fingerprint);
  out += fmt::format("a=setup:{}\r\n", dtls_setup_text(desc.setup));
  if (desc.legacy_sctpmap) {
    out += fmt::format("a=sctpmap:{} webrtc-datachannel 65535\r\n", desc.sctp_port);
  } else {
    out += fmt::format("a=sctp-port:{}\r\n", desc.sctp_port);
  }
  out += fmt::format("a=max-message-size:{}\r\n", desc.max_message_size);
  for (const std::string& candidate : desc.candidates) {
    out += fmt::format("a={}\r\n", candidate);
  }
  if (desc.end_of_candidates) {
    out += "a=end-of-candidates\r\n";
  }
  return out;
}

core::Result<SessionDescription> parse_sdp(std::string_view text, SdpType type) {
  auto lines = detail::split_sdp_lines(text);
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  if (lines.empty() || lines.front() != "v=0") {
    return core::fail(stack_error("SDP does not begin with v=0"));
  }

  SessionDescription desc;
  desc.type = type;
  SharedAttributes session;
  SharedAttributes media;
  enum class Where { Session, DataSection, OtherSection, AfterDataSection } where = Where::Session;
  bool have_section = false;
  bool have_max_message_size = false;

  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return core::fail(stack_error(fmt::format("malformed SDP line {}", n + 1)));
    }
    const char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'm') {
      if (where == Where::DataSection) {
        where = Where::AfterDataSection;
      } else if (where != Where::AfterDataSection) {
        if (auto format = data_channel_section_format(value); format != SectionFormat::None) {
          auto pieces = detail::split_ascii_space(value);
          if (pieces[1] == "0") {
            return core::fail(stack_error("the data-channel section is rejected (port 0)"));
          }
          where = Where::DataSection;
          have_section = true;
          if (format == SectionFormat::Legacy) {
            desc.legacy_sctpmap = true;
            (void)parse_number(pieces[3], desc.sctp_port);
          }
        } else {
          where = Where::OtherSection;
        }
      }
      continue;
    }
    if (kind != 'a' || where == Where::OtherSection || where == Where::AfterDataSection) {
      continue;
    }
    auto colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view attr =
        colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (where == Where::Session) {
      read_shared_attribute(name, attr, session);
      continue;
    }
    read_shared_attribute(name, attr, media);
    if (name == "mid") {
      desc.mid = attr;
    } else if (name == "sctp-port") {
      if (!parse_number(attr, desc.sctp_port) || desc.sctp_port == 0) {
        return core::fail(stack_error("invalid a=sctp-port"));
      }
    } else if (name == "max-message-size") {
      if (!parse_number(attr, desc.max_message_size)) {
        return core::fail(stack_error("invalid a=max-message-size"));
      }
      have_max_message_size = true;
    } else if (name == "candidate") {
      desc.candidates.emplace_back(value);
    } else if (name == "end-of-candidates") {
      desc.end_of_candidates = true;
    }
  }
  if (!have_section) {
    return core::fail(stack_error("SDP has no data-channel (webrtc-datachannel) section"));
  }
  if (!have_max_message_size) {
    desc.max_message_size = kDefaultMaxMessageSize;
  }

  desc.ice_ufrag = media.ice_ufrag.empty() ? session.ice_ufrag : media.ice_ufrag;
  desc.ice_pwd = media.ice_pwd.empty() ? session.ice_pwd : media.ice_pwd;
  desc.ice_lite = session.ice_lite || media.ice_lite;
  if (desc.ice_ufrag.empty() || desc.ice_pwd.empty()) {
    return core::fail(stack_error("SDP lacks a=ice-ufrag or a=ice-pwd"));
  }

  auto fingerprint = sdp_sha256_fingerprint(text);
  if (!fingerprint) {
    return core::fail(stack_error("SDP has no usable sha-256 a=fingerprint"));
  }
  desc.fingerprint = std::move(*fingerprint);

  std::string_view setup = media.setup.empty() ? session.setup : media.setup;
  if (setup.empty()) {
    // RFC 4145 section 4: an absent a=setup means "active"; an offer must offer both roles.
    desc.setup = type == SdpType::Offer ? DtlsSetup::ActPass : DtlsSetup::Active;
  } else if (setup == "actpass") {
    desc.setup = DtlsSetup::ActPass;
  } else if (setup == "active") {
    desc.setup = DtlsSetup::Active;
  } else if (setup == "passive") {
    desc.setup = DtlsSetup::Passive;
  } else {
    return core::fail(stack_error(fmt::format("invalid a=setup:{}", setup)));
  }
  if (type == SdpType::Answer && desc.setup == DtlsSetup::ActPass) {
    // RFC 8842 section 5.3: the answerer must choose a role.
    return core::fail(stack_error("answer offers a=setup:actpass"));
  }
  return desc;
}

}  // namespace halvo::webrtc
