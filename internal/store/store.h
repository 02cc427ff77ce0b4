#pragma once
// The catalogue: one SQLite file holding every record of the system. Store is the only way in.
// Thread-safe: every operation takes the single connection for its duration (see db.h), so
// operations of different threads run one after another.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"
// Record headers (one per group of tables) are included here.
// -- record includes --

namespace brevane::secret {
class Box;
}

namespace brevane::store {

// The catalogue's not-found error ("not found"); recognised with base::Is(err, ErrNotFound()).
const base::Error& ErrNotFound();

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // -- core --

  // -- records: settings, branding, single sign-on --

  // -- records: servers, storages, notification channels --

  // -- records: jobs --

  // -- records: runs and stored copies --

  // -- records: restores --

  // -- records: archived log files --

  // -- records: drills and drill runs --

  // -- records: users, sessions, API tokens --

  // -- records: agents and WireGuard --

  // -- queries: monitoring, dashboard --

 private:
  // -- private --
};

}  // namespace brevane::store
