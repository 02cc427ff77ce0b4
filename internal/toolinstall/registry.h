#pragma once
// The engine's tool registry as the installer's Have.

#include <memory>

#include "internal/toolinstall/toolinstall.h"

namespace brevane::engine {
class Tools;
}

namespace brevane::toolinstall {

// Asks the registry on every call; the registry must outlive the result.
std::unique_ptr<Have> HaveOf(engine::Tools& tools);

}  // namespace brevane::toolinstall
