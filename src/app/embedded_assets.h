// The page's files compiled into the program (generated at build time from ui/).
#pragma once

#include "shell/assets.h"

namespace halvo::app {

[[nodiscard]] const shell::AssetSet& embedded_assets();

}  // namespace halvo::app
