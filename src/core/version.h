// The program's name and version as shown to users and peers.
#pragma once

#include <string_view>

namespace halvo::core {

inline constexpr std::string_view kProductName = "Halvo Messenger";
inline constexpr std::string_view kVersion = "1.26.60";

}  // namespace halvo::core
