#pragma once
// The replacement tests' stand-ins of systemctl, chown and restorecon (tests/system_stubs.h).

#include "tests/system_stubs.h"

namespace brevane::runner::stubs {
using testutil::SystemStubs;
}  // namespace brevane::runner::stubs
