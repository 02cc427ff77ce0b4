// The web layer as serve joins it.

#include "cmd/brevane/serve.h"

namespace brevane::cmd {

ServeHooks DefaultServeHooks() { return ServeHooks{}; }

}  // namespace brevane::cmd
