#include "shell/tray_icons.h"

#include <algorithm>

namespace halvo::shell {

namespace {

constexpr int kIconSize = 32;

struct Rgb {
  std::uint8_t r, g, b;
};

// Background and centre mark of each state, in the order of kTrayStates.
constexpr std::array<std::pair<Rgb, Rgb>, 6> kStateColours = {{
    {{0x05, 0x68, 0x4B}, {0xC7, 0xF1, 0x1F}},  // connected_secure: the brand colours
    {{0x1E, 0x5E, 0xD6}, {0xFF, 0xFF, 0xFF}},  // new_message
    {{0x3B, 0x82, 0x9A}, {0xD6, 0xEE, 0xF5}},  // syncing
    {{0x6B, 0x72, 0x80}, {0xD1, 0xD5, 0xDB}},  // offline
    {{0xC2, 0x41, 0x0C}, {0xFF, 0xED, 0xD5}},  // warning_blocked
    {{0x57, 0x53, 0x6E}, {0xA8, 0xA4, 0xBF}},  // muted_dnd
}};

}  // namespace

std::optional<std::size_t> tray_state_index(std::string_view id) {
  auto it = std::ranges::find(kTrayStates, id);
  if (it == kTrayStates.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(it - kTrayStates.begin());
}

std::optional<TrayImage> tray_icon_for_state(std::size_t index) {
  if (index >= kStateColours.size()) {
    return std::nullopt;
  }
  const auto& [back, mark] = kStateColours[index];
  TrayImage image{std::vector<std::uint8_t>(kIconSize * kIconSize * 4), kIconSize, kIconSize};
  const int radius = kIconSize / 4;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Outside the rounded corners stays transparent.
      int cx =
          x < radius ? radius - x : (x >= kIconSize - radius ? x - (kIconSize - radius - 1) : 0);
      int cy =
          y < radius ? radius - y : (y >= kIconSize - radius ? y - (kIconSize - radius - 1) : 0);
      const bool inside = cx * cx + cy * cy <= radius * radius;
      const bool centre = x >= kIconSize / 3 && x < kIconSize * 2 / 3 && y >= kIconSize / 3 &&
                          y < kIconSize * 2 / 3;
      const Rgb& c = centre ? mark : back;
      std::uint8_t* p = &image.rgba[static_cast<std::size_t>(y * kIconSize + x) * 4];
      p[0] = inside ? c.r : 0;
      p[1] = inside ? c.g : 0;
      p[2] = inside ? c.b : 0;
      p[3] = inside ? 0xFF : 0;
    }
  }
  return image;
}

TrayImage draw_badge_dot(TrayImage icon, bool alert) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return icon;
  }
  const int m = std::min(icon.width, icon.height);
  const int r = std::max(m / 5, 5);
  const int border = std::max(m / 18, 2);
  const int margin = std::max(m / 10, 2);
  const int cx = icon.width - margin - r;
  const int cy = icon.height - margin - r;
  const std::array<std::uint8_t, 4> dot = alert ? std::array<std::uint8_t, 4>{255, 176, 32, 255}
                                                : std::array<std::uint8_t, 4>{199, 241, 31, 255};
  const std::array<std::uint8_t, 4> white = {255, 255, 255, 255};
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      const long dx = x - cx;
      const long dy = y - cy;
      const long d2 = dx * dx + dy * dy;
      const std::array<std::uint8_t, 4>* paint = nullptr;
      if (d2 <= long{r} * r) {
        paint = &dot;
      } else if (d2 <= long{r + border} * (r + border)) {
        paint = &white;
      }
      if (paint != nullptr) {
        std::ranges::copy(*paint, icon.rgba.begin() + (static_cast<long>(y) * icon.width + x) * 4);
      }
    }
  }
  return icon;
}

std::vector<std::uint8_t> tray_image_argb(const TrayImage& image) {
  std::vector<std::uint8_t> out(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

}  // namespace halvo::shell
