/*
 * Changes or deletes an account while making sure an enabled admin remains. Each operation takes
 * the connection lock, opens a transaction, reads the stored role, counts active admins where the
 * role calls for it, and only then writes. An error returned from the transaction body leaves the
 * account as it was.
 */
#include "internal/store/users_admin.h"

#include <string>

#include "internal/secret/secret.h"
#include "internal/store/db.h"

namespace brevane::store {

namespace {

// The same condition as Store::CountAdmins, repeated so that it can run inside a transaction that
// already holds the lock.
constexpr const char* kActiveAdmins = "SELECT COUNT(*) FROM users WHERE role='admin' AND disabled<>1";

// Role and disabled flag of the stored row; ErrNotFound when there is none.
base::Result<std::pair<std::string, bool>> StoredRole(Conn& c, int64_t id) {
  auto st = BRV_TRY(c.Prepare("SELECT role, disabled FROM users WHERE id=?"));
  st.Args(id);
  bool row = BRV_TRY(st.Step());
  if (!row) return std::unexpected(ErrNotFound());
  return std::pair<std::string, bool>{st.Text(0), st.Bool(1)};
}

base::Result<int64_t> ActiveAdmins(Conn& c) {
  auto st = BRV_TRY(c.Prepare(kActiveAdmins));
  bool row = BRV_TRY(st.Step());
  return row ? st.Int(0) : 0;
}

}  // namespace

// A function-local static is built once, even with concurrent first calls, so callers can compare
// errors against this one object.
const base::Error& ErrLastActiveAdmin() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "there must be at least one active admin");
  return e;
}

const base::Error& ErrLastAdmin() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "there must be at least one admin");
  return e;
}

base::Status UsersAdmin::UpdateUserKeepingAdmin(Store& s, const User& u) {
  auto totp = s.box_->Encrypt(u.totp_secret);
  if (!totp) return std::unexpected(totp.error());
  const bool stays_active_admin = u.role == "admin" && !u.disabled;
  auto lk = s.conn_->Lock();
  Conn& c = *s.conn_;
  return c.Transaction([&]() -> base::Status {
    auto [role, disabled] = BRV_TRY(StoredRole(c, u.id));
    // The stored row decides, not the caller's copy, which may be stale. Promotions and edits of
    // disabled admins skip the count.
    if (role == "admin" && !disabled && !stays_active_admin) {
      int64_t n = BRV_TRY(ActiveAdmins(c));
      // The count still includes this user, so 1 means nobody else is left.
      if (n <= 1) return std::unexpected(ErrLastActiveAdmin());
    }
    auto st = BRV_TRY(c.Prepare(
        "UPDATE users SET username=?,email=?,password_hash=?,role=?,totp_secret=?,totp_enabled=?,disabled=?,"
        "updated_at=?,sso_subject=? WHERE id=?"));
    st.Args(u.username, u.email, u.password_hash, u.role, *totp, u.totp_enabled, u.disabled, Now(),
            u.sso_subject, u.id);
    return st.Run();
  });
}

base::Status UsersAdmin::DeleteUserKeepingAdmin(Store& s, int64_t id) {
  auto lk = s.conn_->Lock();
  Conn& c = *s.conn_;
  return c.Transaction([&]() -> base::Status {
    auto [role, disabled] = BRV_TRY(StoredRole(c, id));
    (void)disabled;
    // The disabled flag is not consulted: with one active and one locked admin, deleting the
    // locked one is refused too.
    if (role == "admin") {
      int64_t n = BRV_TRY(ActiveAdmins(c));
      if (n <= 1) return std::unexpected(ErrLastAdmin());
    }
    auto st = BRV_TRY(c.Prepare("DELETE FROM users WHERE id=?"));
    st.Args(id);
    return st.Run();
  });
}

}  // namespace brevane::store
