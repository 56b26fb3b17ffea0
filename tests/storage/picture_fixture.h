// Pictures for the avatar tests, made with the image libraries: photo-like (smooth gradients
// with a little grain, so they compress as a photo does) JPEG, PNG with transparency and WebP.
#pragma once

#include "core/bytes.h"

namespace halvo::storage::testing {

[[nodiscard]] core::Bytes jpeg(int width, int height, int quality = 90);
[[nodiscard]] core::Bytes png_rgba(int width, int height);
[[nodiscard]] core::Bytes webp(int width, int height);

}  // namespace halvo::storage::testing
