#include "shell/window_state.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <system_error>

#include "shell/json_text.h"

namespace halvo::shell {

std::string format_window_state(std::string_view label, const WindowGeometry& g) {
  return fmt::format(R"({{{}:{{"width":{},"height":{},"x":{},"y":{},"maximized":{}}}}})",
                     json_quote(label), g.width, g.height, g.x, g.y,
                     g.maximized ? "true" : "false");
}

std::optional<WindowGeometry> parse_window_state(std::string_view text, std::string_view label) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) {
    return std::nullopt;
  }
  const boost::json::value* entry = value.as_object().if_contains(label);
  if (entry == nullptr || !entry->is_object()) {
    return std::nullopt;
  }
  const boost::json::object& o = entry->as_object();
  auto integer = [&o](std::string_view key) -> std::optional<int> {
    const boost::json::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_int64() || v->as_int64() < -1000000 || v->as_int64() > 1000000) {
      return std::nullopt;
    }
    return static_cast<int>(v->as_int64());
  };
  auto width = integer("width");
  auto height = integer("height");
  auto x = integer("x");
  auto y = integer("y");
  const boost::json::value* maximized = o.if_contains("maximized");
  if (!width || !height || !x || !y || maximized == nullptr || !maximized->is_bool() ||
      *width <= 0 || *height <= 0) {
    return std::nullopt;
  }
  return WindowGeometry{*width, *height, *x, *y, maximized->as_bool()};
}

std::optional<WindowGeometry> load_window_state(const std::filesystem::path& dir,
                                                std::string_view label) {
  std::ifstream in(dir / kWindowStateFile, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_window_state(text.str(), label);
}

bool save_window_state(const std::filesystem::path& dir, std::string_view label,
                       const WindowGeometry& geometry) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path file = dir / kWindowStateFile;
  std::filesystem::path temp = file;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << format_window_state(label, geometry);
    if (!out) {
      return false;
    }
  }
  std::filesystem::rename(temp, file, ec);
  return !ec;
}

}  // namespace halvo::shell
