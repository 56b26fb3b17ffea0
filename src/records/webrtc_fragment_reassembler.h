// Reassembly of WebRTC frame fragments into the envelope that was split.
//
// One reassembler serves one data channel and is not synchronised: its owner calls reassemble()
// under its own lock. It holds at most 8 groups; a group lives 60 seconds from its first
// fragment (checked at each call, with `now` from the caller's monotonic clock), and the oldest
// group is evicted when a ninth begins. Fragments may arrive in any order; a repeated index keeps
// the first copy. Failures are AppError Internal with the texts below.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/uuid.h"
#include "records/webrtc_data_frame.h"

namespace halvo::records {

inline constexpr std::size_t kWebRtcReassemblerMaxGroups = 8;
inline constexpr std::chrono::seconds kWebRtcFragmentGroupLifetime{60};

inline constexpr std::string_view kFragmentBase64Invalid = "WebRTC frame fragment base64 invalid";
inline constexpr std::string_view kFragmentSizeInvalid = "WebRTC frame fragment size invalid";
inline constexpr std::string_view kFragmentGroupInconsistent =
    "WebRTC frame fragment group inconsistent";
inline constexpr std::string_view kFragmentTotalMismatch =
    "WebRTC frame fragment total length mismatch";
inline constexpr std::string_view kFragmentNested = "WebRTC frame fragment nested";
inline constexpr std::string_view kFragmentSessionMismatch =
    "WebRTC frame fragment session mismatch";

// The fragment was kept; more are needed.
struct FragmentIncomplete {
  friend bool operator==(FragmentIncomplete, FragmentIncomplete) = default;
};
using FragmentOutcome = std::variant<FragmentIncomplete, WebRtcDataEnvelope>;

class WebRtcFragmentReassembler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Takes one fragment of a message that decode_webrtc_data_envelope accepted.
  // `expected_session_id` is the session of the channel it arrived on.
  [[nodiscard]] core::Result<FragmentOutcome> reassemble(const core::Uuid& expected_session_id,
                                                         WebRtcFrameFragment fragment,
                                                         TimePoint now);

  [[nodiscard]] std::size_t group_count() const noexcept { return groups_.size(); }
  [[nodiscard]] bool holds_group(const core::Uuid& group_id) const noexcept;

 private:
  struct FragmentGroup {
    std::vector<std::optional<core::Bytes>> parts;
    std::size_t received_count = 0;
    std::uint16_t fragment_count = 0;
    std::uint32_t total_len = 0;
    TimePoint first_seen;
  };

  void expire(TimePoint now);

  // In order of creation, so that among groups of equal age the first met is the oldest.
  std::vector<std::pair<core::Uuid, FragmentGroup>> groups_;
};

// The free-function form of WebRtcFragmentReassembler::reassemble.
[[nodiscard]] inline core::Result<FragmentOutcome> reassemble_webrtc_fragment(
    WebRtcFragmentReassembler& reassembler, const core::Uuid& expected_session_id,
    WebRtcFrameFragment fragment, WebRtcFragmentReassembler::TimePoint now) {
  return reassembler.reassemble(expected_session_id, std::move(fragment), now);
}

}  // namespace halvo::records
