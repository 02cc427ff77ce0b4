#pragma once
// The engine registry: the one place that knows which database engines exist. It holds the engine
// drivers in a fixed order (MySQL and MariaDB, then PostgreSQL, then SQL Server) and answers which
// driver serves a server record, which driver offers a backup method, and what a method's record
// is. The order decides every search and is the order engines are listed in.
//
// Threads: a Registry is immutable after construction, and the process's registry is built once
// on first use; every lookup may run from any thread at once without a lock.

#include <string_view>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/store/servers.h"

namespace brevane::drivers {

// What Method finds: the driver offering the method and a copy of its record.
struct MethodMatch {
  const engine::Driver* driver = nullptr;  // null when not found
  engine::Method method;                   // empty when not found
  bool found = false;
};

// An ordered, fixed list of drivers. Drivers are stateless values that outlive the registry;
// answers are worked out from their own Engine and Methods on each call.
class Registry {
 public:
  explicit Registry(std::vector<const engine::Driver*> drivers);

  // The drivers in list order.
  const std::vector<const engine::Driver*>& All() const { return drivers_; }
  // The first driver whose Engine() equals the record's engine exactly ("mysql" when it is empty);
  // null when none does.
  const engine::Driver* ForServer(const store::Server& server) const;
  // The first driver with a method whose id equals id exactly; null when none has one.
  const engine::Driver* ForMethod(std::string_view id) const;
  // The same search as ForMethod, with a copy of the method's record.
  MethodMatch Method(std::string_view id) const;

 private:
  const std::vector<const engine::Driver*> drivers_;
};

// The process's registry of the built-in engines, built on first use and never changed.
const Registry& Default();

// Lookups in Default().
inline const std::vector<const engine::Driver*>& All() { return Default().All(); }
inline const engine::Driver* ForServer(const store::Server& server) { return Default().ForServer(server); }
inline const engine::Driver* ForMethod(std::string_view id) { return Default().ForMethod(id); }
inline MethodMatch Method(std::string_view id) { return Default().Method(id); }

}  // namespace brevane::drivers
