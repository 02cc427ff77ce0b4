/*
 * Runs the SQL behind the Store operations on accounts, browser sessions and API tokens, and gives
 * accounts and tokens their JSON forms. Reads append a WHERE or ORDER BY to a fixed column list,
 * and a matching Scan function turns each row into a plain value by column position. Statements
 * run while the catalogue connection's lock is held. A TOTP secret is sealed before that lock is
 * taken and opened after it is released, so the cipher work does not hold up other users of the
 * connection.
 */
#include "internal/store/users.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/secret/secret.h"
#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

// The size is counted in bytes, which equals characters here because only ASCII passes the loop.
// "ab" fails on length and "a b" on the space, while "a.b@c-1" passes. The explicit ranges keep
// the answer independent of the locale.
bool ValidUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// ScanUser reads these columns by number, 0 for id to 11 for sso_subject, so a column added or
// moved here must be renumbered there. The text ends without a space, so each suffix that is
// appended starts with one.
constexpr std::string_view kUserCols =
    "SELECT id,username,email,password_hash,role,totp_secret,totp_enabled,disabled,created_at,updated_at,"
    "last_login_at,sso_subject FROM users";

// Reads one row; the TOTP secret stays sealed for the caller to open.
User ScanUser(const Stmt& st) {
  User u;
  u.id = st.Int(0);
  u.username = st.Text(1);
  u.email = st.Text(2);
  u.password_hash = st.Text(3);
  u.role = st.Text(4);
  u.totp_secret = st.Text(5);
  u.totp_enabled = st.Bool(6);
  u.disabled = st.Bool(7);
  u.created_at = st.Time(8);
  u.updated_at = st.Time(9);
  // NULL until TouchLogin first runs for the account, so it is read as an optional.
  u.last_login_at = st.OptTime(10);
  u.sso_subject = st.Text(11);
  return u;
}

// The order is tied to the indexes 0 to 7 in ScanSession.
constexpr std::string_view kSessionCols =
    "SELECT id,user_id,csrf,ip,user_agent,created_at,last_seen_at,expires_at FROM sessions";

Session ScanSession(const Stmt& st) {
  Session s;
  s.id = st.Text(0);
  s.user_id = st.Int(1);
  s.csrf = st.Text(2);
  s.ip = st.Text(3);
  s.user_agent = st.Text(4);
  s.created_at = st.Time(5);
  s.last_seen_at = st.Time(6);
  s.expires_at = st.Time(7);
  return s;
}

// The order is tied to the indexes 0 to 8 in ScanToken. The column token_hash lands in the field
// named hash.
constexpr std::string_view kTokenCols =
    "SELECT id,user_id,name,prefix,token_hash,access,created_at,last_used_at,expires_at FROM api_tokens";

APIToken ScanToken(const Stmt& st) {
  APIToken t;
  t.id = st.Int(0);
  t.user_id = st.Int(1);
  t.name = st.Text(2);
  t.prefix = st.Text(3);
  t.hash = st.Text(4);
  t.access = st.Text(5);
  t.created_at = st.Time(6);
  // Both of these columns may be NULL: a token not yet used, and one without an expiry.
  t.last_used_at = st.OptTime(7);
  t.expires_at = st.OptTime(8);
  return t;
}

using recs::Count;
using recs::Exec;
using recs::OneRow;
using recs::Rows;

using recs::Trim;

}  // namespace

// The comparison is exact, so "Admin" ranks 0, below a viewer. A mistyped role therefore loses
// rank rather than gaining it.
int RoleLevel(std::string_view role) {
  if (role == "admin") return 3;
  if (role == "operator") return 2;
  if (role == "viewer") return 1;
  return 0;
}

// Keys are picked one by one, which is what keeps password_hash, totp_secret and sso_subject out.
// A field added to User stays out of the JSON until it is written here.
void to_json(Json& j, const User& u) {
  j = Json::object();
  j["id"] = u.id;
  j["username"] = u.username;
  j["email"] = u.email;
  j["role"] = u.role;
  j["totp_enabled"] = u.totp_enabled;
  j["disabled"] = u.disabled;
  j["created_at"] = TimeJson(u.created_at);
  j["updated_at"] = TimeJson(u.updated_at);
  j["last_login_at"] = TimeJson(u.last_login_at);
}

// The three secret fields keep what u already held. UpdateUser writes those columns too, so a User
// rebuilt from JSON needs them filled from the stored row before it is saved.
void from_json(const Json& j, User& u) {
  ReadKey(j, "id", u.id);
  ReadKey(j, "username", u.username);
  ReadKey(j, "email", u.email);
  ReadKey(j, "role", u.role);
  ReadKey(j, "totp_enabled", u.totp_enabled);
  ReadKey(j, "disabled", u.disabled);
  ReadKey(j, "created_at", u.created_at);
  ReadKey(j, "updated_at", u.updated_at);
  ReadKey(j, "last_login_at", u.last_login_at);
}

// The hash is left out; the prefix is what lets an owner tell tokens apart.
void to_json(Json& j, const APIToken& t) {
  j = Json::object();
  j["id"] = t.id;
  j["user_id"] = t.user_id;
  j["name"] = t.name;
  j["prefix"] = t.prefix;
  j["access"] = t.access;
  j["created_at"] = TimeJson(t.created_at);
  j["last_used_at"] = TimeJson(t.last_used_at);
  j["expires_at"] = TimeJson(t.expires_at);
}

void from_json(const Json& j, APIToken& t) {
  ReadKey(j, "id", t.id);
  ReadKey(j, "user_id", t.user_id);
  ReadKey(j, "name", t.name);
  ReadKey(j, "prefix", t.prefix);
  ReadKey(j, "access", t.access);
  ReadKey(j, "created_at", t.created_at);
  ReadKey(j, "last_used_at", t.last_used_at);
  ReadKey(j, "expires_at", t.expires_at);
}

// --- users ---

base::Result<int64_t> Store::CountUsers() {
  auto lk = conn_->Lock();
  return Count(*conn_, "SELECT COUNT(*) FROM users");
}

// Counts enabled accounts whose role is exactly "admin". The guards in users_admin.cc use the same
// condition, so a change to one belongs in both.
base::Result<int64_t> Store::CountAdmins() {
  auto lk = conn_->Lock();
  return Count(*conn_, "SELECT COUNT(*) FROM users WHERE role='admin' AND disabled<>1");
}

base::Result<std::vector<User>> Store::ListUsers() {
  base::Result<std::vector<User>> users;
  {
    // The inner block ends the lock before the secrets are opened below; the result is declared
    // outside so that it outlives the block.
    auto lk = conn_->Lock();
    users = Rows<User>(*conn_, std::string(kUserCols) + " ORDER BY username", ScanUser);
  }
  if (users) {
    // A secret sealed under another key opens as empty text, so one unreadable secret does not
    // fail the whole list.
    for (User& u : *users) u.totp_secret = Dec(u.totp_secret);
  }
  return users;
}

base::Result<User> Store::GetUser(int64_t id) {
  base::Result<User> u;
  {
    auto lk = conn_->Lock();
    u = OneRow<User>(*conn_, std::string(kUserCols) + " WHERE id=?", ScanUser, id);
  }
  if (u) u->totp_secret = Dec(u->totp_secret);
  return u;
}

// The username column compares without regard to ASCII case, so "ADMIN" finds "admin".
base::Result<User> Store::GetUserByName(const std::string& username) {
  base::Result<User> u;
  {
    auto lk = conn_->Lock();
    u = OneRow<User>(*conn_, std::string(kUserCols) + " WHERE username=?", ScanUser, username);
  }
  if (u) u->totp_secret = Dec(u->totp_secret);
  return u;
}

base::Result<User> Store::GetUserBySSOSubject(const std::string& subject) {
  // Accounts without single sign-on store an empty subject, so an empty lookup would match one of
  // them and return a stranger's account.
  if (subject.empty()) return std::unexpected(ErrNotFound());
  base::Result<User> u;
  {
    auto lk = conn_->Lock();
    u = OneRow<User>(*conn_, std::string(kUserCols) + " WHERE sso_subject=?", ScanUser, subject);
  }
  if (u) u->totp_secret = Dec(u->totp_secret);
  return u;
}

base::Result<std::vector<User>> Store::FindUsersByEmail(const std::string& email) {
  std::string trimmed = Trim(email);
  // A blank address would otherwise match the accounts that have no email.
  if (trimmed.empty()) return std::vector<User>{};
  base::Result<std::vector<User>> users;
  {
    auto lk = conn_->Lock();
    users = Rows<User>(*conn_, std::string(kUserCols) + " WHERE lower(trim(email))=lower(?) ORDER BY id",
                       ScanUser, trimmed);
  }
  if (users) {
    for (User& u : *users) u.totp_secret = Dec(u.totp_secret);
  }
  return users;
}

// On success u gains its id and both times; on failure it is left as it was.
Status Store::CreateUser(User& u) {
  auto totp = box_->Encrypt(u.totp_secret);
  if (!totp) return std::unexpected(totp.error());
  auto lk = conn_->Lock();
  // One reading of the clock, in whole seconds, serves both columns and the value in memory, so u
  // equals what a later read returns.
  int64_t now = Now();
  auto st =
      Exec(*conn_,
           "INSERT INTO users(username,email,password_hash,role,totp_secret,totp_enabled,disabled,created_at,"
           "updated_at,sso_subject) VALUES(?,?,?,?,?,?,?,?,?,?)",
           u.username, u.email, u.password_hash, u.role, *totp, u.totp_enabled, u.disabled, now, now,
           u.sso_subject);
  if (!st) return st;
  // The last insert id belongs to the connection, so it is read under the same lock; another
  // insert in between would replace it.
  u.id = conn_->LastInsertId();
  u.created_at = u.updated_at = TimePoint(std::chrono::seconds(now));
  return {};
}

// Replaces every column except id, created_at and last_login_at, so the caller passes a complete
// record, normally one just read and changed. An id without a row changes nothing and is no error.
// The check for a last admin is in UsersAdmin, not here.
Status Store::UpdateUser(const User& u) {
  auto totp = box_->Encrypt(u.totp_secret);
  if (!totp) return std::unexpected(totp.error());
  auto lk = conn_->Lock();
  return Exec(
      *conn_,
      "UPDATE users SET username=?,email=?,password_hash=?,role=?,totp_secret=?,totp_enabled=?,disabled=?,"
      "updated_at=?,sso_subject=? WHERE id=?",
      u.username, u.email, u.password_hash, u.role, *totp, u.totp_enabled, u.disabled, Now(), u.sso_subject,
      u.id);
}

Status Store::TouchLogin(int64_t user_id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE users SET last_login_at=? WHERE id=?", Now(), user_id);
}

// The statement names only the users row; the account's sessions and tokens go with it through the
// schema. No admin check is made here.
Status Store::DeleteUser(int64_t id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM users WHERE id=?", id);
}

// --- sessions ---

Status Store::CreateSession(const Session& s) {
  auto lk = conn_->Lock();
  return Exec(*conn_,
              "INSERT INTO sessions(id,user_id,csrf,ip,user_agent,created_at,last_seen_at,expires_at) "
              "VALUES(?,?,?,?,?,?,?,?)",
              s.id, s.user_id, s.csrf, s.ip, s.user_agent, s.created_at, s.last_seen_at, s.expires_at);
}

// An expired session is returned like any other until PurgeSessions removes it, so the caller
// compares expires_at.
base::Result<Session> Store::GetSession(const std::string& id) {
  auto lk = conn_->Lock();
  return OneRow<Session>(*conn_, std::string(kSessionCols) + " WHERE id=?", ScanSession, id);
}

Status Store::TouchSession(const std::string& id, TimePoint last_seen, TimePoint expires) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE sessions SET last_seen_at=?, expires_at=? WHERE id=?", last_seen, expires, id);
}

Status Store::DeleteSession(const std::string& id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM sessions WHERE id=?", id);
}

// An empty keep_id, or one that is not among the user's sessions, spares none of them. With s1, s2
// and s3 stored, keeping "s2" removes the other two.
Status Store::DeleteUserSessions(int64_t user_id, const std::string& keep_id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM sessions WHERE user_id=? AND id<>?", user_id, keep_id);
}

Status Store::DeleteUserTokens(int64_t user_id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM api_tokens WHERE user_id=?", user_id);
}

// The comparison is strict: at second 1000 a session that expires at 999 goes and one that expires
// at 1000 stays.
Status Store::PurgeSessions() {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM sessions WHERE expires_at < ?", Now());
}

// --- API tokens ---

Status Store::CreateToken(APIToken& t) {
  // Written back into t so the caller sees what is stored. Case counts: "Full" becomes "read".
  // Unknown text thus falls to the least access, in line with APIToken::ReadOnly.
  if (t.access != "full" && t.access != "manage") t.access = "read";
  auto lk = conn_->Lock();
  int64_t now = Now();
  // An absent or zero expires_at is stored as NULL and reads back as no expiry.
  auto st = Exec(*conn_,
                 "INSERT INTO api_tokens(user_id,name,prefix,token_hash,access,created_at,expires_at) "
                 "VALUES(?,?,?,?,?,?,?)",
                 t.user_id, t.name, t.prefix, t.hash, t.access, now, t.expires_at);
  if (!st) return st;
  t.id = conn_->LastInsertId();
  t.created_at = TimePoint(std::chrono::seconds(now));
  return {};
}

// Ids grow with each insert, so descending id lists the newest token first.
base::Result<std::vector<APIToken>> Store::ListTokens(int64_t user_id) {
  auto lk = conn_->Lock();
  return Rows<APIToken>(*conn_, std::string(kTokenCols) + " WHERE user_id=? ORDER BY id DESC", ScanToken,
                        user_id);
}

// Looks up by hash alone; expires_at is returned unchecked for the caller to judge.
base::Result<APIToken> Store::GetTokenByHash(const std::string& hash) {
  auto lk = conn_->Lock();
  return OneRow<APIToken>(*conn_, std::string(kTokenCols) + " WHERE token_hash=?", ScanToken, hash);
}

Status Store::TouchToken(int64_t token_id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE api_tokens SET last_used_at=? WHERE id=?", Now(), token_id);
}

// The user_id condition ties the delete to the owner: a token id of another user matches no row,
// which is not reported as an error.
Status Store::DeleteToken(int64_t user_id, int64_t token_id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM api_tokens WHERE id=? AND user_id=?", token_id, user_id);
}

}  // namespace brevane::store
