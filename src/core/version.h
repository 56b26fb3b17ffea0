// The program's name and version as shown to users and peers.
#pragma once

#include <string_view>

namespace halvo::core {

inline constexpr std::string_view kProductName = "Halvo Messenger";
inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace halvo::core
