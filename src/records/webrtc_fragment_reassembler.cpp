/*
 * Collects fragments by group id until every index has arrived, then joins them and decodes the
 * result as an ordinary envelope. Each call first drops expired groups, then checks the piece,
 * finds or opens its group and fills one slot. All state is in groups_, whose creation order
 * decides which of several equally old groups is evicted.
 */
#include "records/webrtc_fragment_reassembler.h"

#include <algorithm>

#include "core/base64.h"
#include "core/try.h"

namespace halvo::records {

namespace {

core::AppError fragment_error(std::string_view text) {
  return core::AppError::internal(std::string(text));
}

}  // namespace

// Does not expire anything, so a group past its lifetime is still reported until the next
// reassemble call.
bool WebRtcFragmentReassembler::holds_group(const core::Uuid& group_id) const noexcept {
  return std::any_of(groups_.begin(), groups_.end(),
                     [&](const auto& g) { return g.first == group_id; });
}

void WebRtcFragmentReassembler::expire(TimePoint now) {
  // Whole seconds of elapsed time: a group 59.9 s old is kept.
  std::erase_if(groups_, [&](const auto& g) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - g.second.first_seen) >=
           kWebRtcFragmentGroupLifetime;
  });
}

core::Result<FragmentOutcome> WebRtcFragmentReassembler::reassemble(
    const core::Uuid& expected_session_id, WebRtcFrameFragment fragment, TimePoint now) {
  expire(now);
  // The piece is checked before any group is touched, so a bad one neither opens a group nor
  // evicts or alters an existing one.
  auto piece = core::base64_decode(fragment.data_b64);
  if (!piece) {
    return core::fail(fragment_error(kFragmentBase64Invalid));
  }
  if (piece->empty() || piece->size() > kWebRtcFragmentPieceBytes) {
    return core::fail(fragment_error(kFragmentSizeInvalid));
  }
  // The decoder has checked index < count <= 64; a fragment that did not pass it is refused here
  // too rather than indexing out of range.
  if (fragment.fragment_index >= fragment.fragment_count) {
    return core::fail(fragment_error(kFragmentMalformed));
  }

  auto it = std::find_if(groups_.begin(), groups_.end(),
                         [&](const auto& g) { return g.first == fragment.group_id; });
  if (it == groups_.end()) {
    if (groups_.size() >= kWebRtcReassemblerMaxGroups) {
      auto oldest = std::min_element(
          groups_.begin(), groups_.end(),
          [](const auto& a, const auto& b) { return a.second.first_seen < b.second.first_seen; });
      // Erasing invalidates iterators into the vector; `it` is set again after the new group is
      // appended.
      groups_.erase(oldest);
    }
    FragmentGroup group;
    group.parts.resize(fragment.fragment_count);
    group.fragment_count = fragment.fragment_count;
    group.total_len = fragment.total_len;
    // Later fragments do not renew this time, so a slow group still expires 60 seconds after its
    // first piece.
    group.first_seen = now;
    groups_.emplace_back(fragment.group_id, std::move(group));
    it = std::prev(groups_.end());
  }

  FragmentGroup& group = it->second;
  // A disagreement drops the whole group, including pieces already kept: if the first fragment
  // said 3 pieces and this one says 4, all are discarded.
  if (group.fragment_count != fragment.fragment_count || group.total_len != fragment.total_len) {
    groups_.erase(it);
    return core::fail(fragment_error(kFragmentGroupInconsistent));
  }
  auto& slot = group.parts[fragment.fragment_index];
  // Only a newly filled slot is counted, so received_count reaches fragment_count exactly when
  // every slot has a value, which the p-> reads below rely on.
  if (!slot) {
    slot = std::move(*piece);
    ++group.received_count;
  }
  if (group.received_count < group.fragment_count) {
    return FragmentOutcome(FragmentIncomplete{});
  }

  // Moved out before the erase, which would destroy what `group` refers to. From here on a failure
  // leaves no trace of the group.
  FragmentGroup done = std::move(group);
  groups_.erase(it);
  std::size_t joined_len = 0;
  for (const auto& p : done.parts) {
    joined_len += p->size();
  }
  if (joined_len != done.total_len) {
    return core::fail(fragment_error(kFragmentTotalMismatch));
  }
  core::Bytes joined;
  joined.reserve(joined_len);
  for (const auto& p : done.parts) {
    joined.insert(joined.end(), p->begin(), p->end());
  }
  // The joined bytes start with the original prefix, so this repeats the length, version and body
  // checks on the inner envelope.
  HALVO_TRY_ASSIGN(auto inner, decode_webrtc_data_envelope(joined));
  if (std::holds_alternative<WebRtcFrameFragmentFrame>(inner.body)) {
    return core::fail(fragment_error(kFragmentNested));
  }
  if (inner.session_id != expected_session_id) {
    return core::fail(fragment_error(kFragmentSessionMismatch));
  }
  return FragmentOutcome(std::move(inner));
}

}  // namespace halvo::records
