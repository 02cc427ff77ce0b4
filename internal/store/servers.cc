/*
 * Moves servers, storages and notification channels between catalogue rows, plain values and JSON,
 * and works out the address a client connects to for a server. Writes that carry secrets seal them
 * first and only then take the connection's lock. Reads copy the rows out under a reader or the
 * lock, let go of it, and open the secrets afterwards. Rows are read by column position, so a
 * SELECT text and its scan function must change together. The address helpers try the agent first,
 * then the WireGuard peer, then a direct connection, and the tunnelled routes need their hooks
 * installed beforehand.
 */
#include "internal/store/servers.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/path.h"
#include "internal/secret/secret.h"
#include "internal/store/json_text.h"
#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

// All four start empty. Calling an empty std::function throws, so Addr and ForwardLost test a hook
// before they call it.
AgentEndpointFn AgentEndpointHook;
WGEndpointFn WGEndpointHook;
ForwardLostFn AgentLostHook;
ForwardLostFn WGLostHook;

namespace {

using base::ErrorKind;

bool IsLocalHost(const std::string& host) { return host.empty() || host == "localhost"; }

// host:port, with an IPv6 host in brackets.
std::string JoinHostPort(const std::string& host, int port) {
  // A colon can only come from an IPv6 address here, and the brackets keep its colons apart from
  // the port's: "::1" with 5432 gives "[::1]:5432".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Lexical clean-up of a slash-separated path: repeated slashes, "." and ".." are resolved
// ("/a//b/../c/" becomes "/a/c"); an empty result is ".".
std::string CleanPath(std::string_view p) { return base::CleanPath(p); }

// The last element of a path after trailing slashes are removed; "/" when nothing is left.
std::string_view LastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Reached for an empty path as well as for one made of slashes only, such as "//".
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// An optional member of a JSON form: null clears it, a usable value sets it, anything else keeps it.
template <class T>
void ReadOpt(const Json& j, const char* key, std::optional<T>& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  // An absent key differs from null: it leaves the caller's value as it was.
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  // Decoding goes into a temporary, so a value of the wrong type that throws halfway leaves out
  // untouched.
  try {
    T v{};
    DecodeValue(*it, v);
    out = std::move(v);
  } catch (...) {
  }
}

// Absent or 0 references are written as NULL.
std::optional<int64_t> Ref(const std::optional<int64_t>& v) {
  // Callers may use 0 for "no agent" or "no peer"; storing NULL gives both spellings one form in
  // the table.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// ScanServer depends on this order, counting from 0: engine is column 21 although it comes second
// in the JSON. A column put in the middle shifts every index after it.
constexpr std::string_view kServerCols =
    "SELECT id,name,host,port,socket,username,password,tls_mode,ca_cert,flavor,version,datadir,service_name,"
    "os_user,notes,created_at,updated_at,restore_username,restore_password,agent_id,wg_peer_id,engine,backup_"
    "dir,"
    "backup_dir_local FROM servers";

// Reads one row; the two passwords stay sealed for the caller to open.
Server ScanServer(const Stmt& st) {
  Server s;
  s.id = st.Int(0);
  s.name = st.Text(1);
  s.host = st.Text(2);
  s.port = static_cast<int>(st.Int(3));
  s.socket = st.Text(4);
  s.username = st.Text(5);
  s.password = st.Text(6);
  s.tls_mode = st.Text(7);
  s.ca_cert = st.Text(8);
  s.flavor = st.Text(9);
  s.version = st.Text(10);
  s.datadir = st.Text(11);
  s.service_name = st.Text(12);
  s.os_user = st.Text(13);
  s.notes = st.Text(14);
  s.created_at = st.Time(15);
  s.updated_at = st.Time(16);
  s.restore_username = st.Text(17);
  s.restore_password = st.Text(18);
  // The two references are nullable columns, so they are read as optionals and NULL stays distinct
  // from an id.
  s.agent_id = st.OptInt(19);
  s.wg_peer_id = st.OptInt(20);
  s.engine = st.Text(21);
  s.backup_dir = st.Text(22);
  s.backup_dir_local = st.Text(23);
  return s;
}

// The config column must stay at index 3: ScanStorage skips it and SealedRow picks it up from
// there.
constexpr std::string_view kStorageCols =
    "SELECT id,name,type,config,created_at,updated_at,last_test_at,last_test_ok,last_test_msg FROM storages";

// The config is handed in rather than read from the row, because column 3 holds sealed text that
// this function cannot open.
Storage ScanStorage(const Stmt& st, StringMap config) {
  Storage s;
  s.id = st.Int(0);
  s.name = st.Text(1);
  s.type = st.Text(2);
  s.config = std::move(config);
  s.created_at = st.Time(4);
  s.updated_at = st.Time(5);
  s.last_test_at = st.OptTime(6);
  // NULL leaves the optional unset, which keeps "no result yet" apart from a failed test.
  if (!st.IsNull(7)) s.last_test_ok = st.Bool(7);
  s.last_test_msg = st.Text(8);
  return s;
}

// Config sits at index 3 here too, which lets SealedRow serve both tables.
constexpr std::string_view kChannelCols =
    "SELECT id,name,type,config,enabled,on_success,on_failure,created_at,updated_at FROM notify_channels";

NotifyChannel ScanChannel(const Stmt& st, StringMap config) {
  NotifyChannel c;
  c.id = st.Int(0);
  c.name = st.Text(1);
  c.type = st.Text(2);
  c.config = std::move(config);
  c.enabled = st.Bool(4);
  c.on_success = st.Bool(5);
  c.on_failure = st.Bool(6);
  c.created_at = st.Time(7);
  c.updated_at = st.Time(8);
  return c;
}

using recs::Exec;
using recs::OneRow;
using recs::Rows;

// A storage or channel row with its config column (column 3) still sealed: the lock is released
// before the configs are opened.
template <class T>
struct Sealed {
  // Its config member is empty until the caller opens the sealed text below and assigns the
  // result.
  T rec;
  std::string config;
};
// Turns a scan function into a row reader that passes it an empty config and carries the sealed
// text alongside, so nothing is decrypted while rows are being stepped through.
template <class T>
auto SealedRow(T (*scan)(const Stmt&, StringMap)) {
  return [scan](const Stmt& st) { return Sealed<T>{scan(st, {}), st.Text(3)}; };
}

}  // namespace

// --- Server helpers ---

std::string Server::EngineName() const { return engine.empty() ? "mysql" : engine; }

// Works on EngineName, so a record with no engine gets 3306, as does any engine other than the two
// named here.
int Server::DefaultPort() const {
  std::string e = EngineName();
  if (e == "mssql") return 1433;
  if (e == "postgres") return 5432;
  return 3306;
}

// An id of 0 or below counts as not set, the same test that Route, Addr and ForwardLost make.
bool Server::Tunneled() const { return (agent_id && *agent_id > 0) || (wg_peer_id && *wg_peer_id > 0); }

// The agent wins when both ids are set: agent 3 with peer 5 gives "agent:3". Addr and ForwardLost
// choose in the same order, and the three must agree.
std::string Server::Route() const {
  if (agent_id && *agent_id > 0) return "agent:" + std::to_string(*agent_id);
  if (wg_peer_id && *wg_peer_id > 0) return "wg:" + std::to_string(*wg_peer_id);
  return {};
}

// Addresses are seen from the agent's machine, so a local host here means the agent's own host. A
// socket counts only with a local host; with a remote one the result is TCP.
DialTarget Server::AgentTarget() const {
  int p = port == 0 ? DefaultPort() : port;
  if (!socket.empty() && IsLocalHost(host)) {
    // A socket whose last element already contains ".s.PGSQL." is a file and passes unchanged,
    // whatever the port. Otherwise it is a folder: "/var/run/postgresql/" with port 0 becomes
    // "/var/run/postgresql/.s.PGSQL.5432", the doubled slash being cleaned away.
    if (EngineName() == "postgres" && LastElement(socket).find(".s.PGSQL.") == std::string_view::npos) {
      // A socket folder: the server listens on its per-port socket file inside it.
      return {"unix", CleanPath(socket + "/.s.PGSQL." + std::to_string(p))};
    }
    return {"unix", socket};
  }
  // The literal address avoids a name lookup for localhost on the agent's host.
  return {"tcp", JoinHostPort(IsLocalHost(host) ? "127.0.0.1" : host, p)};
}

// Picks the route in a fixed order: agent, WireGuard peer, local socket, then TCP. The tunnelled
// routes return the local end of a forward, so the caller connects the same way whichever was
// taken.
base::Result<ServerAddr> Server::Addr() const {
  if (agent_id && *agent_id > 0) {
    DialTarget t = AgentTarget();
    // A missing hook is an error and not a reason to connect directly: the host is meant to be
    // seen from the agent's side and could name another machine from here.
    if (!AgentEndpointHook) return base::Fail(ErrorKind::kUnavailable, "agent connections are not available");
    auto ep = AgentEndpointHook(*agent_id, t.network, t.address);
    if (!ep) return base::Fail(base::Wrap(ep.error(), "server {}", name));
    // The socket stays empty even when the agent itself dials a unix socket, because the client's
    // end of the forward is a host and port.
    return ServerAddr{ep->host, ep->port, ""};
  }
  if (wg_peer_id && *wg_peer_id > 0) {
    // The peer is always given a host and port; the socket field plays no part on this route.
    std::string address = JoinHostPort(host, port == 0 ? DefaultPort() : port);
    if (!WGEndpointHook)
      return base::Fail(ErrorKind::kUnavailable, "WireGuard connections are not available");
    auto ep = WGEndpointHook(*wg_peer_id, address);
    if (!ep) return base::Fail(base::Wrap(ep.error(), "server {}", name));
    return ServerAddr{ep->host, ep->port, ""};
  }
  // Port 0 tells the client to use the socket. The path goes out as stored, without the per-port
  // file name that AgentTarget adds.
  if (!socket.empty() && IsLocalHost(host)) return ServerAddr{host, 0, socket};
  return ServerAddr{IsLocalHost(host) ? "127.0.0.1" : host, port == 0 ? DefaultPort() : port, ""};
}

// Without a hook the answer is empty, the same as "nothing was cut", whereas Addr fails in that
// case. A direct connection has no forward to lose, so it is empty too.
std::string Server::ForwardLost(std::chrono::system_clock::time_point since) const {
  if (agent_id && *agent_id > 0) return AgentLostHook ? AgentLostHook(*agent_id, since) : "";
  if (wg_peer_id && *wg_peer_id > 0) return WGLostHook ? WGLostHook(*wg_peer_id, since) : "";
  return "";
}

Server Server::ForRestore() const {
  Server c = *this;
  // Name and password are replaced as a pair. A restore account with an empty password therefore
  // logs in with an empty one and never with the main account's.
  if (!restore_username.empty()) {
    c.username = restore_username;
    c.password = restore_password;
  }
  return c;
}

// --- JSON ---

void to_json(Json& j, const Server& s) {
  // AppendJSON writes these same keys in this same order by hand. A field added, moved or renamed
  // here must be changed there as well, or the two texts differ. The passwords are left out and
  // only the has_ flags tell whether they are set.
  j = Json::object();
  j["id"] = s.id;
  j["engine"] = s.engine;
  j["name"] = s.name;
  j["host"] = s.host;
  j["port"] = s.port;
  j["socket"] = s.socket;
  j["username"] = s.username;
  j["tls_mode"] = s.tls_mode;
  j["ca_cert"] = s.ca_cert;
  j["flavor"] = s.flavor;
  j["version"] = s.version;
  j["datadir"] = s.datadir;
  j["service_name"] = s.service_name;
  j["os_user"] = s.os_user;
  j["notes"] = s.notes;
  j["created_at"] = TimeJson(s.created_at);
  j["updated_at"] = TimeJson(s.updated_at);
  j["has_password"] = s.has_password;
  j["restore_username"] = s.restore_username;
  j["has_restore_password"] = s.has_restore_password;
  // An unset id is written as null instead of being left out, so reading the text back through
  // ReadOpt clears it.
  j["agent_id"] = s.agent_id ? Json(*s.agent_id) : Json(nullptr);
  j["wg_peer_id"] = s.wg_peer_id ? Json(*s.wg_peer_id) : Json(nullptr);
  j["backup_dir"] = s.backup_dir;
  j["backup_dir_local"] = s.backup_dir_local;
}

void AppendJSON(std::string& out, const Server& s) {
  // Each helper writes its own leading comma, which holds only because id is written before any
  // other member. Keys are added unescaped, so they must be plain names; the values go through
  // AppendJSONString.
  auto text = [&out](std::string_view key, std::string_view v) {
    out += ",\"";
    out += key;
    out += "\":";
    AppendJSONString(out, v);
  };
  // Mirrors the null that to_json gives for an unset id.
  auto opt = [&out](std::string_view key, const std::optional<int64_t>& v) {
    out += ",\"";
    out += key;
    out += "\":";
    if (v)
      AppendJSONInt(out, *v);
    else
      out += "null";
  };
  out += "{\"id\":";
  AppendJSONInt(out, s.id);
  text("engine", s.engine);
  text("name", s.name);
  text("host", s.host);
  out += ",\"port\":";
  AppendJSONInt(out, s.port);
  text("socket", s.socket);
  text("username", s.username);
  text("tls_mode", s.tls_mode);
  text("ca_cert", s.ca_cert);
  text("flavor", s.flavor);
  text("version", s.version);
  text("datadir", s.datadir);
  text("service_name", s.service_name);
  text("os_user", s.os_user);
  text("notes", s.notes);
  out += ",\"created_at\":";
  AppendJSONTime(out, s.created_at);
  out += ",\"updated_at\":";
  AppendJSONTime(out, s.updated_at);
  out += ",\"has_password\":";
  AppendJSONBool(out, s.has_password);
  text("restore_username", s.restore_username);
  out += ",\"has_restore_password\":";
  AppendJSONBool(out, s.has_restore_password);
  opt("agent_id", s.agent_id);
  opt("wg_peer_id", s.wg_peer_id);
  text("backup_dir", s.backup_dir);
  text("backup_dir_local", s.backup_dir_local);
  out += '}';
}

// The has_ flags are taken as the JSON gives them, while ListServers and GetServer work them out
// from the opened passwords. The password members of s keep whatever they held.
void from_json(const Json& j, Server& s) {
  ReadKey(j, "id", s.id);
  ReadKey(j, "engine", s.engine);
  ReadKey(j, "name", s.name);
  ReadKey(j, "host", s.host);
  ReadKey(j, "port", s.port);
  ReadKey(j, "socket", s.socket);
  ReadKey(j, "username", s.username);
  ReadKey(j, "tls_mode", s.tls_mode);
  ReadKey(j, "ca_cert", s.ca_cert);
  ReadKey(j, "flavor", s.flavor);
  ReadKey(j, "version", s.version);
  ReadKey(j, "datadir", s.datadir);
  ReadKey(j, "service_name", s.service_name);
  ReadKey(j, "os_user", s.os_user);
  ReadKey(j, "notes", s.notes);
  ReadKey(j, "created_at", s.created_at);
  ReadKey(j, "updated_at", s.updated_at);
  ReadKey(j, "has_password", s.has_password);
  ReadKey(j, "restore_username", s.restore_username);
  ReadKey(j, "has_restore_password", s.has_restore_password);
  // ReadOpt lets a null detach the server from its agent or peer, while a text without the key
  // keeps the present one.
  ReadOpt(j, "agent_id", s.agent_id);
  ReadOpt(j, "wg_peer_id", s.wg_peer_id);
  ReadKey(j, "backup_dir", s.backup_dir);
  ReadKey(j, "backup_dir_local", s.backup_dir_local);
}

// The config is left out because it can hold secrets, so a storage sent out and read back has lost
// its fields.
void to_json(Json& j, const Storage& s) {
  j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["type"] = s.type;
  j["created_at"] = TimeJson(s.created_at);
  j["updated_at"] = TimeJson(s.updated_at);
  j["last_test_at"] = TimeJson(s.last_test_at);
  j["last_test_ok"] = s.last_test_ok ? Json(*s.last_test_ok) : Json(nullptr);
  j["last_test_msg"] = s.last_test_msg;
}

// s.config is not touched: a new Storage ends up with an empty one, and the caller has to fill it
// before saving.
void from_json(const Json& j, Storage& s) {
  ReadKey(j, "id", s.id);
  ReadKey(j, "name", s.name);
  ReadKey(j, "type", s.type);
  ReadKey(j, "created_at", s.created_at);
  ReadKey(j, "updated_at", s.updated_at);
  ReadKey(j, "last_test_at", s.last_test_at);
  ReadOpt(j, "last_test_ok", s.last_test_ok);
  ReadKey(j, "last_test_msg", s.last_test_msg);
}

// As with storages, the config stays out of the JSON.
void to_json(Json& j, const NotifyChannel& c) {
  j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["type"] = c.type;
  j["enabled"] = c.enabled;
  j["on_success"] = c.on_success;
  j["on_failure"] = c.on_failure;
  j["created_at"] = TimeJson(c.created_at);
  j["updated_at"] = TimeJson(c.updated_at);
}

// Leaves c.config as it was, so the settings must come from elsewhere before SaveChannel writes
// them.
void from_json(const Json& j, NotifyChannel& c) {
  ReadKey(j, "id", c.id);
  ReadKey(j, "name", c.name);
  ReadKey(j, "type", c.type);
  ReadKey(j, "enabled", c.enabled);
  ReadKey(j, "on_success", c.on_success);
  ReadKey(j, "on_failure", c.on_failure);
  ReadKey(j, "created_at", c.created_at);
  ReadKey(j, "updated_at", c.updated_at);
}

// --- servers ---

base::Result<std::vector<Server>> Store::ListServers() {
  // Declared outside the block so that the rows outlive the reader, which is given back before any
  // password is opened.
  std::vector<Server> out;
  {
    auto rd = BRV_TRY(Reading());
    Conn& c = rd.conn();
    out = BRV_TRY(Rows<Server>(c, std::string(kServerCols) + " ORDER BY name", ScanServer));
  }
  // ScanServer left both passwords sealed. The flags must be set after Dec, since they describe
  // the opened text.
  for (Server& s : out) {
    s.password = Dec(s.password);
    s.restore_password = Dec(s.restore_password);
    s.has_password = !s.password.empty();
    s.has_restore_password = !s.restore_password.empty();
  }
  return out;
}

// The same two stages as ListServers for a single row: read under the reader, then open the
// passwords without it.
base::Result<Server> Store::GetServer(int64_t id) {
  Server s;
  {
    auto rd = BRV_TRY(Reading());
    Conn& c = rd.conn();
    s = BRV_TRY(OneRow<Server>(c, std::string(kServerCols) + " WHERE id=?", ScanServer, id));
  }
  s.password = Dec(s.password);
  s.restore_password = Dec(s.restore_password);
  s.has_password = !s.password.empty();
  s.has_restore_password = !s.restore_password.empty();
  return s;
}

// Both passwords are sealed before the lock is taken, so encryption holds up no other user of the
// connection and a failure leaves the table untouched. On success only s.id is changed; the stored
// times and the filled-in engine are not copied back into s.
Status Store::CreateServer(Server& s) {
  auto pw = box_->Encrypt(s.password);
  if (!pw) return std::unexpected(pw.error());
  auto rpw = box_->Encrypt(s.restore_password);
  if (!rpw) return std::unexpected(rpw.error());
  std::string engine = s.EngineName();
  auto lk = conn_->Lock();
  // One reading of the clock serves both columns, so a new row has equal created_at and
  // updated_at.
  int64_t now = Now();
  auto st = Exec(
      *conn_,
      "INSERT INTO servers(name,host,port,socket,username,password,tls_mode,ca_cert,flavor,version,datadir,"
      "service_name,os_user,notes,created_at,updated_at,restore_username,restore_password,agent_id,"
      "wg_peer_id,engine,backup_dir,backup_dir_local) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      s.name, s.host, s.port, s.socket, s.username, *pw, s.tls_mode, s.ca_cert, s.flavor, s.version,
      s.datadir, s.service_name, s.os_user, s.notes, now, now, s.restore_username, *rpw, Ref(s.agent_id),
      Ref(s.wg_peer_id), engine, s.backup_dir, s.backup_dir_local);
  if (!st) return st;
  // Must be read while lk is still held: another insert on this connection would replace the
  // value.
  s.id = conn_->LastInsertId();
  return {};
}

// Writes every column except created_at, both passwords included. The caller must pass a complete
// record with opened passwords, such as one from GetServer, because an empty password here
// overwrites the stored one.
Status Store::UpdateServer(const Server& s) {
  auto pw = box_->Encrypt(s.password);
  if (!pw) return std::unexpected(pw.error());
  auto rpw = box_->Encrypt(s.restore_password);
  if (!rpw) return std::unexpected(rpw.error());
  std::string engine = s.EngineName();
  auto lk = conn_->Lock();
  return Exec(
      *conn_,
      "UPDATE servers SET name=?,host=?,port=?,socket=?,username=?,password=?,tls_mode=?,ca_cert=?,flavor=?,"
      "version=?,datadir=?,service_name=?,os_user=?,notes=?,updated_at=?,restore_username=?,"
      "restore_password=?,agent_id=?,wg_peer_id=?,engine=?,backup_dir=?,backup_dir_local=? WHERE id=?",
      s.name, s.host, s.port, s.socket, s.username, *pw, s.tls_mode, s.ca_cert, s.flavor, s.version,
      s.datadir, s.service_name, s.os_user, s.notes, Now(), s.restore_username, *rpw, Ref(s.agent_id),
      Ref(s.wg_peer_id), engine, s.backup_dir, s.backup_dir_local, s.id);
}

// The version is always replaced, but datadir is filled only while it is empty: with "/data"
// stored and "/var/lib/mysql" detected, "/data" stays. updated_at is left alone, so detection does
// not look like an edit.
Status Store::UpdateServerDetected(int64_t id, const std::string& version, const std::string& datadir) {
  auto lk = conn_->Lock();
  return Exec(*conn_,
              "UPDATE servers SET version=?, datadir=CASE WHEN datadir='' THEN ? ELSE datadir END WHERE id=?",
              version, datadir, id);
}

// Makes no check of its own for jobs that use the server; ServerInUse gives that count.
Status Store::DeleteServer(int64_t id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM servers WHERE id=?", id);
}

// Counts the jobs that name this server; 0 means that none does.
base::Result<int64_t> Store::ServerInUse(int64_t id) {
  auto lk = conn_->Lock();
  return recs::Count(*conn_, "SELECT COUNT(*) FROM jobs WHERE server_id=?", id);
}

// --- storages ---

base::Result<std::vector<Storage>> Store::ListStorages() {
  // Rows are collected with their configs still sealed and opened one by one after the reader is
  // released.
  std::vector<Sealed<Storage>> rows;
  {
    auto rd = BRV_TRY(Reading());
    Conn& c = rd.conn();
    rows = BRV_TRY(
        Rows<Sealed<Storage>>(c, std::string(kStorageCols) + " ORDER BY name", SealedRow(ScanStorage)));
  }
  std::vector<Storage> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    r.rec.config = DecMap(r.config);
    out.push_back(std::move(r.rec));
  }
  return out;
}

// Follows ListStorages for one row, with the config opened after the block ends.
base::Result<Storage> Store::GetStorage(int64_t id) {
  Sealed<Storage> row;
  {
    auto rd = BRV_TRY(Reading());
    Conn& c = rd.conn();
    row = BRV_TRY(
        OneRow<Sealed<Storage>>(c, std::string(kStorageCols) + " WHERE id=?", SealedRow(ScanStorage), id));
  }
  row.rec.config = DecMap(row.config);
  // A member of a local is not moved implicitly on return, so without std::move the record would
  // be copied.
  return std::move(row.rec);
}

// The whole config is sealed into one text before the lock is taken; if that fails, nothing is
// inserted.
Status Store::CreateStorage(Storage& s) {
  auto config = EncMap(s.config);
  if (!config) return std::unexpected(config.error());
  auto lk = conn_->Lock();
  int64_t now = Now();
  auto st = Exec(*conn_, "INSERT INTO storages(name,type,config,created_at,updated_at) VALUES(?,?,?,?,?)",
                 s.name, s.type, *config, now, now);
  if (!st) return st;
  s.id = conn_->LastInsertId();
  // Unlike CreateServer, this hands the stored times back, so s can be shown without reading the
  // row again.
  s.created_at = s.updated_at = TimePoint(std::chrono::seconds(now));
  return {};
}

// Replaces the whole config, so a field missing from s.config is gone afterwards. The last test
// result is kept even when the settings change.
Status Store::UpdateStorage(Storage& s) {
  auto config = EncMap(s.config);
  if (!config) return std::unexpected(config.error());
  auto lk = conn_->Lock();
  int64_t now = Now();
  auto st = Exec(*conn_, "UPDATE storages SET name=?,type=?,config=?,updated_at=? WHERE id=?", s.name, s.type,
                 *config, now, s.id);
  if (!st) return st;
  s.updated_at = TimePoint(std::chrono::seconds(now));
  return {};
}

// Changes the config alone: name, type and updated_at stay as they are.
Status Store::UpdateStorageConfig(int64_t id, const StringMap& config) {
  auto sealed = EncMap(config);
  if (!sealed) return std::unexpected(sealed.error());
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE storages SET config=? WHERE id=?", *sealed, id);
}

// Time, outcome and message are written in one statement, so a reader never sees a new outcome
// beside an old message. updated_at is not moved by a test.
Status Store::UpdateStorageTest(int64_t id, bool ok, const std::string& message) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE storages SET last_test_at=?, last_test_ok=?, last_test_msg=? WHERE id=?", Now(),
              ok, message, id);
}

Status Store::DeleteStorage(int64_t id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM storages WHERE id=?", id);
}

base::Result<std::vector<std::string>> Store::StorageInUse(int64_t id) {
  // Through a reader: the storages page asks this once per storage, beside every other request.
  auto rd = BRV_TRY(Reading());
  // Gives one name per target row, not per distinct job, and an empty list when nothing uses the
  // storage.
  return Rows<std::string>(
      rd.conn(), "SELECT j.name FROM job_targets t JOIN jobs j ON j.id=t.job_id WHERE t.storage_id=?",
      [](const Stmt& st) { return st.Text(0); }, id);
}

// Answers StorageInUse for all storages with two queries and a join in memory. Job names {5:
// "nightly", 9: "weekly"} with both jobs targeting storage 2 give {2: ["nightly", "weekly"]}. A
// storage that no job targets has no entry, so callers must take a missing key as unused.
base::Result<std::unordered_map<int64_t, std::vector<std::string>>> Store::StoragesInUse() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  // The jobs' names from the index of names, then the targets in the order of their job ids (the
  // order StorageInUse gives them in).
  std::unordered_map<int64_t, std::string> names;
  {
    auto st = BRV_TRY(c.PrepareCached("SELECT id, name FROM jobs"));
    for (;;) {
      // Step gives false after the last row; an error leaves the whole function through BRV_TRY,
      // so no partial map is returned.
      if (!BRV_TRY(st.Step())) break;
      names.emplace(st.Int(0), st.Text(1));
    }
  }
  std::unordered_map<int64_t, std::vector<std::string>> out;
  auto st = BRV_TRY(c.PrepareCached("SELECT storage_id, job_id FROM job_targets ORDER BY job_id"));
  for (;;) {
    if (!BRV_TRY(st.Step())) break;
    auto it = names.find(st.Int(1));
    // A target whose job is not among the names is skipped, as the inner join in StorageInUse
    // does. The find before out[...] also avoids creating an empty entry for its storage.
    if (it != names.end()) out[st.Int(0)].push_back(it->second);
  }
  return out;
}

// --- notification channels ---

base::Result<std::vector<NotifyChannel>> Store::ListChannels() {
  // Reads through the main connection under its lock instead of a reader, which makes it more
  // important to open the configs only after the block.
  std::vector<Sealed<NotifyChannel>> rows;
  {
    auto lk = conn_->Lock();
    rows = BRV_TRY(Rows<Sealed<NotifyChannel>>(*conn_, std::string(kChannelCols) + " ORDER BY name",
                                               SealedRow(ScanChannel)));
  }
  std::vector<NotifyChannel> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    r.rec.config = DecMap(r.config);
    out.push_back(std::move(r.rec));
  }
  return out;
}

// One row by the same two stages as ListChannels.
base::Result<NotifyChannel> Store::GetChannel(int64_t id) {
  Sealed<NotifyChannel> row;
  {
    auto lk = conn_->Lock();
    row = BRV_TRY(OneRow<Sealed<NotifyChannel>>(*conn_, std::string(kChannelCols) + " WHERE id=?",
                                                SealedRow(ScanChannel), id));
  }
  row.rec.config = DecMap(row.config);
  return std::move(row.rec);
}

// Inserts when c.id is 0 and updates otherwise. The config is sealed first in both cases, and the
// times written to the row are not copied back into c.
Status Store::SaveChannel(NotifyChannel& c) {
  auto config = EncMap(c.config);
  if (!config) return std::unexpected(config.error());
  auto lk = conn_->Lock();
  int64_t now = Now();
  // created_at is missing from this statement on purpose of the update: the row keeps the time of
  // its insert.
  if (c.id != 0) {
    return Exec(
        *conn_,
        "UPDATE notify_channels SET name=?,type=?,config=?,enabled=?,on_success=?,on_failure=?,updated_at=? "
        "WHERE id=?",
        c.name, c.type, *config, c.enabled, c.on_success, c.on_failure, now, c.id);
  }
  auto st = Exec(
      *conn_,
      "INSERT INTO notify_channels(name,type,config,enabled,on_success,on_failure,created_at,updated_at) "
      "VALUES(?,?,?,?,?,?,?,?)",
      c.name, c.type, *config, c.enabled, c.on_success, c.on_failure, now, now);
  if (!st) return st;
  // Setting the id while the lock is held makes a second save of the same value an update instead
  // of another insert.
  c.id = conn_->LastInsertId();
  return {};
}

Status Store::DeleteChannel(int64_t id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM notify_channels WHERE id=?", id);
}

}  // namespace brevane::store
