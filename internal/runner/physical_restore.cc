// Physical restores are not part of this build yet: every physical run is refused at its start.

#include "internal/runner/restore.h"

namespace brevane::runner {

base::Status RestorePhysical(Runner&, const base::ContextPtr&, const Runner::TaskPtr&, const engine::Env&,
                             const engine::Driver&, const store::Run&, const std::optional<store::Server>&,
                             const std::string&, const RestoreRequest&, const std::optional<engine::Replay>&) {
  return base::Fail(base::ErrorKind::kUnavailable, "physical restores are not available in this version");
}

}  // namespace brevane::runner
