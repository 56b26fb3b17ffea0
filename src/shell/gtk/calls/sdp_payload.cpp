/*
 * Finds the payload type number under which the first audio section of an SDP text offers Opus at
 * 48000 Hz. It collects the numbers listed on the media line, then looks for an rtpmap line that
 * maps one of them to Opus.
 */
#include "shell/gtk/calls/sdp_payload.h"

#include <charconv>
#include <string>
#include <vector>

namespace halvo::shell {

namespace {

// Accepts both CRLF and LF endings. The returned views point into `sdp`, so its text must outlive
// them.
std::vector<std::string_view> split_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    sdp.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<int> parse_payload(std::string_view text) {
  int value = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole token, so "111x" is refused, and must fit the seven bits of an
  // RTP payload type.
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 0 || value > 127) {
    return std::nullopt;
  }
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The payload types listed on an "m=audio <port> <proto> <fmt>..." line.
std::vector<int> listed_payloads(std::string_view media_line) {
  std::vector<int> out;
  std::size_t field = 0;
  while (!media_line.empty()) {
    std::size_t space = media_line.find(' ');
    std::string_view token = media_line.substr(0, space);
    // Fields 0 to 2 are media, port and protocol: "audio 9 UDP/TLS/RTP/SAVPF 111 0" gives 111 and
    // 0.
    if (field >= 3) {
      if (auto pt = parse_payload(token)) {
        out.push_back(*pt);
      }
    }
    ++field;
    if (space == std::string_view::npos) {
      break;
    }
    media_line.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

std::optional<int> offered_opus_payload_type(std::string_view sdp) {
  bool in_audio = false;
  bool seen_audio = false;
  std::vector<int> listed;
  for (std::string_view line : split_lines(sdp)) {
    if (line.starts_with("m=")) {
      if (seen_audio) {
        break;  // only the first audio section counts
      }
      // A video section ahead of the audio leaves seen_audio false, so the scan goes on past it.
      in_audio = line.starts_with("m=audio ");
      if (in_audio) {
        seen_audio = true;
        listed = listed_payloads(line.substr(2));
      }
      continue;
    }
    constexpr std::string_view kRtpmap = "a=rtpmap:";
    if (!in_audio || !line.starts_with(kRtpmap)) {
      continue;
    }
    std::string_view rest = line.substr(kRtpmap.size());
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) {
      continue;
    }
    auto pt = parse_payload(rest.substr(0, space));
    std::string_view encoding = rest.substr(space + 1);
    std::size_t slash = encoding.find('/');
    if (!pt || slash == std::string_view::npos) {
      continue;
    }
    std::string_view name = encoding.substr(0, slash);
    std::string_view rate = encoding.substr(slash + 1);
    // Drops the channel count, so "48000/2" becomes "48000"; without a second slash, find gives
    // npos and the text stays whole.
    rate = rate.substr(0, rate.find('/'));
    bool offered = false;
    // An rtpmap line whose number is missing from the media line does not count as offered.
    for (int p : listed) {
      offered = offered || p == *pt;
    }
    // The encoding name is compared without regard to case, and the first matching rtpmap line
    // wins, whatever the order on the media line.
    if (offered && iequals(name, "opus") && rate == "48000") {
      return pt;
    }
  }
  return std::nullopt;
}

}  // namespace halvo::shell
