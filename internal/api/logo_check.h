#pragma once
// The checks an uploaded logo passes before it is stored and served from the server's own origin:
// PNG and WebP by their headers, SVG as a script-free standalone picture. Pure functions of their
// input; thread-safe.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brevane::api {

inline constexpr size_t kMaxLogoBytes = 256 * 1024;
inline constexpr int kMaxLogoPixels = 4096;

// The content type of an acceptable logo ("image/png", "image/webp" or "image/svg+xml"), or the
// refusal (kind kInvalid) whose text is shown to the admin.
base::Result<std::string> CheckLogo(std::string_view data);
// True when the first 4096 bytes, lower-cased, contain "<svg".
bool LooksLikeSVG(std::string_view data);
base::Status CheckSVG(std::string_view data);
base::Status CheckCSS(std::string_view text);
// A reference inside the same picture ("#id") or an embedded raster image (data:image/png; …).
bool LocalRef(std::string_view text);
bool EmbeddedImage(std::string_view text);
// The name rule of the instance branding (at most 60 characters, no < > or control characters);
// the refusal carries HTTP status 400.
base::Status CheckInstanceName(std::string_view name);

}  // namespace brevane::api
