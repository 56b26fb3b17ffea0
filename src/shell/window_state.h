// The main window's saved geometry in ".window-state.json": size, position and the maximized
// flag only. Visibility is never saved, so start-up alone decides whether the window shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
};

// {"<label>":{"width":..,"height":..,"x":..,"y":..,"maximized":..}}
[[nodiscard]] std::string format_window_state(std::string_view label, const WindowGeometry& g);

// The label's geometry; empty when the text is not a state file, the label is missing, a
// member is missing or has the wrong type, or the size is not positive.
[[nodiscard]] std::optional<WindowGeometry> parse_window_state(std::string_view text,
                                                               std::string_view label);

[[nodiscard]] std::optional<WindowGeometry> load_window_state(const std::filesystem::path& dir,
                                                              std::string_view label);
// Writes through a temporary file and a rename, so a crash never leaves half a file.
bool save_window_state(const std::filesystem::path& dir, std::string_view label,
                       const WindowGeometry& geometry);

}  // namespace halvo::shell
