// Entry point of the Halvo program.
#include <cstdio>
#include <string_view>

#include "core/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("%.*s %.*s\n", static_cast<int>(halvo::core::kProductName.size()),
                  halvo::core::kProductName.data(), static_cast<int>(halvo::core::kVersion.size()),
                  halvo::core::kVersion.data());
      return 0;
    }
  }
  std::fprintf(stderr, "halvo: the desktop shell is not built yet; only --version works\n");
  return 1;
}
