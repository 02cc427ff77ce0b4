#pragma once
// Copying one local file to another (a received log taken aside for a recovery).

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace brevane::base {

// Makes dir and its missing parents, one level at a time, each with mode (under the umask).
Status MkdirAll(const std::string& dir, uint32_t mode);

// Copies src to dst: the folder of dst is made with its parents (mode 0700), dst is created or
// truncated (mode 0600). Gives the copy's error, else the error of closing dst.
Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace brevane::base
