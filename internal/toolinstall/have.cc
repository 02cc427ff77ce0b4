// The tool registry as the component list asks it.

#include "internal/engine/tools.h"
#include "internal/toolinstall/registry.h"

namespace brevane::toolinstall {

namespace {

// Answers the component list's questions about installed tools from the engine's registry, passing
// each one straight on. HaveOf hands out an owned object that only borrows the registry, so the
// registry must outlive it.
class RegistryHave final : public Have {
 public:
  explicit RegistryHave(engine::Tools& t) : t_(t) {}
  Tool Get(std::string_view name) override {
    engine::Tool x = t_.Get(name);
    return Tool{x.found, x.mariadb, x.version};
  }
  bool PGExact(std::string_view name, int major) override { return t_.PGExact(name, major).has_value(); }

 private:
  engine::Tools& t_;
};

}  // namespace

std::unique_ptr<Have> HaveOf(engine::Tools& tools) { return std::make_unique<RegistryHave>(tools); }

}  // namespace brevane::toolinstall
