#pragma once
// Account changes that must never leave the catalogue without an active admin. The count of active
// admins and the change it guards run in one transaction under the catalogue's single connection,
// so two concurrent demotions (or a demotion and a deletion) cannot both pass the check.
// Thread-safe like every Store operation.

#include <cstdint>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace brevane::store {

// Refusal of UpdateUserKeepingAdmin: "there must be at least one active admin" (kind kConflict).
const base::Error& ErrLastActiveAdmin();
// Refusal of DeleteUserKeepingAdmin: "there must be at least one admin" (kind kConflict).
const base::Error& ErrLastAdmin();

struct UsersAdmin {
  // Writes the user like Store::UpdateUser. When the stored row is an active admin (role "admin",
  // not disabled) and the new record is not, the change is refused with ErrLastActiveAdmin while
  // at most one active admin is counted. ErrNotFound when no user has the id.
  static base::Status UpdateUserKeepingAdmin(Store& s, const User& u);
  // Deletes the user (sessions and tokens with it). A user whose stored role is "admin" is kept
  // with ErrLastAdmin while at most one active admin is counted. ErrNotFound for a missing id.
  static base::Status DeleteUserKeepingAdmin(Store& s, int64_t id);
};

}  // namespace brevane::store
