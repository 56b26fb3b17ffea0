// The tray's six state icons and the unread marker drawn on them.
//
// The page names the tray's state by one of six ids; each picks one 32 x 32 icon (the brand's
// rounded square in the state's colours). The unread marker is a round dot with a white border
// in the lower right corner: amber while a call rings (alert), lime for unread messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace halvo::shell {

inline constexpr std::array<std::string_view, 6> kTrayStates = {
    "connected_secure", "new_message", "syncing", "offline", "warning_blocked", "muted_dnd"};
inline constexpr std::size_t kOfflineTrayState = 3;

// RGBA pixels, row by row from the top left.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

// The index of a state id (exact, no trimming or case folding), or none.
[[nodiscard]] std::optional<std::size_t> tray_state_index(std::string_view id);
// The icon of a state index; none for an index past the six.
[[nodiscard]] std::optional<TrayImage> tray_icon_for_state(std::size_t index);
// A copy with the unread marker: with m the smaller side, radius max(m/5, 5), border
// max(m/18, 2), margin max(m/10, 2), centred at (width - margin - radius, height - margin -
// radius). An image with no pixels is returned unchanged.
[[nodiscard]] TrayImage draw_badge_dot(TrayImage icon, bool alert);
// The same pixels as ARGB32 in network byte order, as the tray item exports them.
[[nodiscard]] std::vector<std::uint8_t> tray_image_argb(const TrayImage& image);

}  // namespace halvo::shell
