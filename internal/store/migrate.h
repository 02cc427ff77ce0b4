#pragma once
// Schema migrations of the catalogue (package-internal; Store::Open runs them).
// The schema version is SQLite's user_version: 0 for a new file, kSchemaVersion when every
// migration has run. Migration n is Migrations()[n - 1]; each runs in its own transaction together
// with the version bump, so a failed migration leaves the file at the version before it.

#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/store/db.h"

namespace brevane::store {

inline constexpr int kSchemaVersion = 23;

// The migration texts in the order they are applied; never edit one that has shipped.
std::span<const std::string_view> Migrations();

// Brings the file from its user_version up to `target` (at most kSchemaVersion). A version at or
// above the target is left alone. Errors: "migration %d: %w" when a migration's statements fail;
// other SQL errors (reading the version, setting it, committing) as they are.
base::Status Migrate(Conn& conn, int target = kSchemaVersion);
// Creates the indexes that every file at kSchemaVersion gets at open (CREATE INDEX IF NOT EXISTS);
// a file of another version is left alone.
base::Status EnsureIndexes(Conn& conn);

}  // namespace brevane::store
