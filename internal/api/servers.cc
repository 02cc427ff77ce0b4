// The database servers: list, read, create, update, delete, the connection test of a form, the
// inspection of a saved server and the engine list. Every writing route and the test share one
// validation (ApplyServerInput then CheckRoute), so a test checks exactly what a save would store.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/api/internal.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "internal/dbconn/dbconn.h"
#include "internal/drivers/drivers.h"
#include "internal/engine/engine.h"
#include "internal/engine/logarchive.h"
#include "internal/engine/tools.h"
#include "internal/mysql/driver.h"

#if defined(BREVANE_HAVE_AGENT)
#include "internal/agent/agent.h"
#endif

namespace brevane::api {

// The context hangs off base::Background() and not off a request, so work started by a handler
// goes on after its response is sent; one Cancel reaches every task.
BackgroundTasks::BackgroundTasks() : ctx_(base::WithCancel(base::Background())) {}

BackgroundTasks::~BackgroundTasks() {
  // Cancel comes before Wait: Wait joins the threads, so without it the destructor would sit
  // through whatever each task still had to do. The join itself is needed because destroying a
  // joinable std::thread ends the process.
  ctx_->Cancel();
  Wait();
}

// Runs fn on a thread of its own and returns without waiting for it. fn must not let an exception
// out, since that would end the process, and it should heed the context it gets, or the destructor
// waits for it.
void BackgroundTasks::Go(std::function<void(const base::ContextPtr&)> fn) {
  // The flag is shared by the list entry and the thread because entries move when the vector grows
  // or is reaped; a flag inside the entry would change its address under the running thread.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // Reap what has finished so the list stays short on a long-running server.
  std::erase_if(tasks_, [](Task& t) {
    // A thread that has not set its flag is kept. One that has set it is at its end, so the join
    // below hardly blocks although mu_ is held.
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back({std::thread([fn = std::move(fn), done, ctx = ctx_] {
                      fn(ctx);
                      // Set last, after fn has returned, as Go takes it to mean that joining this
                      // thread costs no waiting.
                      done->store(true);
                    }),
                    done});
}

// Joins the tasks in the list at the time of the call and cancels nothing by itself. A task added
// after the swap is not waited for.
void BackgroundTasks::Wait() {
  std::vector<Task> all;
  {
    std::lock_guard lock(mu_);
    // The list is taken out under the lock and joined outside it, so a running task that calls Go
    // can still get mu_ instead of deadlocking with the join.
    all.swap(tasks_);
  }
  for (Task& t : all) t.thread.join();
}

base::Result<Json> ReadJSONObject(ResponseWriter& w, Request& r) {
  Json v = BRV_TRY(ReadJSONValue(w, r));
  // A JSON null counts as an object without keys, so the caller's defaults apply; an array,
  // string, number or boolean is refused.
  if (v.is_null()) return Json::object();
  if (!v.is_object()) return base::Fail(JSONNotObject(v));
  return v;
}

// Reads an object whose values are strings. Null stands for an empty map, and a null value for an
// empty string. The first value of another type fails the whole map, with its path in the error:
// key "env" holding {"A": 5} reports "env.A".
base::Result<std::map<std::string, std::string>> StringMapFrom(const Json& v, std::string_view key) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return base::Fail(JSONTypeError(v, key, "map"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it.value().is_string())
      return base::Fail(JSONTypeError(it.value(), fmt::format("{}.{}", key, it.key()), "string"));
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

namespace {

// The request body of the server routes; every key optional.
struct ServerInput {
  // Read by ServerTestUnsaved alone, to find the stored record behind a form; an update takes its
  // id from the path.
  int64_t id = 0;
  // backup_dir is the folder as the SQL Server host names it, backup_dir_local the folder as seen
  // from the Brevane host, so the two follow different path rules.
  std::string engine, name, host, socket, username, password, tls_mode, ca_cert, flavor, datadir,
      service_name, os_user, notes, restore_username, restore_password, backup_dir, backup_dir_local;
  // Kept at 64 bits so that the range check of the port sees the number the client sent, before it
  // is narrowed to int. An agent or peer id of 0 means that link is not used.
  int64_t port = 0, agent_id = 0, wg_peer_id = 0;
};

base::Status ReadServerInput(ResponseWriter& w, Request& r, ServerInput& in) {
  return ReadJSON(w, r,
                  {{"id", &in.id},
                   {"engine", &in.engine},
                   {"name", &in.name},
                   {"host", &in.host},
                   {"port", &in.port},
                   {"socket", &in.socket},
                   {"username", &in.username},
                   {"password", &in.password},
                   {"tls_mode", &in.tls_mode},
                   {"ca_cert", &in.ca_cert},
                   {"flavor", &in.flavor},
                   {"datadir", &in.datadir},
                   {"service_name", &in.service_name},
                   {"os_user", &in.os_user},
                   {"notes", &in.notes},
                   {"restore_username", &in.restore_username},
                   {"restore_password", &in.restore_password},
                   {"agent_id", &in.agent_id},
                   {"wg_peer_id", &in.wg_peer_id},
                   {"backup_dir", &in.backup_dir},
                   {"backup_dir_local", &in.backup_dir_local}});
}

// The match is exact, letter case included. The result is nullptr for an unknown engine, which
// callers must check unless ApplyServerInput has already accepted that engine.
const engine::Driver* DriverFor(std::string_view engine) {
  for (const engine::Driver* d : drivers::All())
    if (d->Engine() == engine) return d;
  return nullptr;
}

// How much a TLS mode protects the connection. SQL Server's default mode verifies the certificate,
// so for it the empty mode is as strong as "verify".
int TLSStrength(std::string_view mode, std::string_view engine) {
  if (mode == "required") return 1;
  if (mode == "verify") return 2;
  if (mode.empty() && engine == "mssql") return 2;
  // "disabled", an unknown word and the empty mode of the other engines all rank 0. The ranks
  // serve to spot a weaker setting: on SQL Server, going from the empty mode to "required" is 2 to
  // 1 and counts as weakening.
  return 0;
}

// A named SQL Server instance (host\instance) reached directly: its port comes from the SQL Server
// Browser service, so the record keeps port 0.
bool NamedInstance(std::string_view engine, std::string_view host, bool tunneled) {
  // For example, DB1\REPORTS on mssql without a tunnel is true, while the same host through an
  // agent or WireGuard is false and gets the driver's default port.
  return engine == "mssql" && host.find('\\') != std::string_view::npos && !tunneled;
}

bool AbsoluteHostPath(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Validates the body and writes it into the record (a new one, or the stored one).
base::Status ApplyServerInput(const ServerInput& in, store::Server& s) {
  // An empty engine means mysql, here and for the stored record below, so a record without an
  // engine does not look changed when the body leaves it out too.
  std::string engine = in.engine.empty() ? "mysql" : in.engine;
  const engine::Driver* drv = DriverFor(engine);
  if (drv == nullptr)
    return base::Fail(Bad(fmt::format("invalid database engine {}", base::Quote(in.engine))));

  // An empty password in the body keeps the stored one, so a change of where or how it is sent
  // needs it typed again. These checks must stay ahead of the assignments further down: after them
  // s would equal the input and nothing would look moved.
  if (s.id > 0) {
    std::string stored_engine = s.engine.empty() ? "mysql" : s.engine;
    if (engine != stored_engine && in.password.empty() && !s.password.empty())
      return base::Fail(Bad("re-enter the password when changing the database engine"));
    // The port the record will hold: a named SQL Server instance reached directly keeps 0, so an
    // unchanged one is no move.
    int port = static_cast<int>(in.port);
    // Port 0 is resolved before the comparison: with a default port of 3306, a stored 3306 and a
    // body without a port are equal, and no password is asked for.
    if (port == 0 && !NamedInstance(engine, TrimSpace(in.host), in.agent_id > 0 || in.wg_peer_id > 0))
      port = drv->DefaultPort();
    // A TLS mode of lower rank counts as a move, a higher one does not. The CA certificate counts
    // only while the stored mode verifies, because only then does the stored setting rest on it.
    bool moved = TrimSpace(in.host) != s.host || port != s.port || TrimSpace(in.socket) != s.socket ||
                 in.agent_id != s.agent_id.value_or(0) || in.wg_peer_id != s.wg_peer_id.value_or(0) ||
                 TLSStrength(in.tls_mode, engine) < TLSStrength(s.tls_mode, stored_engine) ||
                 (TLSStrength(s.tls_mode, stored_engine) == 2 && TrimSpace(in.ca_cert) != s.ca_cert);
    if ((moved || TrimSpace(in.username) != s.username) && in.password.empty() && !s.password.empty())
      return base::Fail(Bad("re-enter the password when changing host/port/socket/user or weakening TLS"));
    std::string ru = TrimSpace(in.restore_username);
    // With no restore user in the body nothing is asked, as the stored restore password is cleared
    // further down in that case.
    if (!ru.empty() && (moved || ru != s.restore_username) && in.restore_password.empty() &&
        !s.restore_password.empty())
      return base::Fail(Bad("re-enter the restore password when changing host/port/socket/restore user"));
  }
  if (in.agent_id > 0 && in.wg_peer_id > 0)
    return base::Fail(Bad("connect through an agent or through WireGuard, not both"));

  // From here the record is overwritten field by field, and a later check can still fail, so the
  // caller must drop s on an error. Both links are cleared first so that a switch from agent to
  // WireGuard, or to a direct connection, leaves no old one; unused ones stay unset rather than 0,
  // which CheckRoute relies on.
  s.agent_id.reset();
  s.wg_peer_id.reset();
  if (in.agent_id > 0) s.agent_id = in.agent_id;
  if (in.wg_peer_id > 0) s.wg_peer_id = in.wg_peer_id;
  s.engine = engine;
  // The input replaces the whole record: a key missing from an update's body empties its field.
  // The two passwords are the exception and keep their stored values.
  s.name = TrimSpace(in.name);
  s.host = TrimSpace(in.host);
  s.socket = TrimSpace(in.socket);
  s.username = TrimSpace(in.username);
  s.ca_cert = TrimSpace(in.ca_cert);
  s.datadir = TrimSpace(in.datadir);
  s.service_name = TrimSpace(in.service_name);
  s.os_user = TrimSpace(in.os_user);
  s.restore_username = TrimSpace(in.restore_username);
  s.backup_dir = TrimSpace(in.backup_dir);
  s.backup_dir_local = TrimSpace(in.backup_dir_local);
  if (in.port < 0 || in.port > 65535) return base::Fail(Bad("invalid port"));
  s.port = static_cast<int>(in.port);
  s.tls_mode = in.tls_mode;
  s.flavor = in.flavor;
  s.notes = in.notes;
  if (!in.password.empty()) s.password = in.password;
  if (!in.restore_password.empty()) s.restore_password = in.restore_password;
  // A restore password without a restore user is dropped, even one sent in this request, so this
  // follows the assignment above. The two flags below are derived last, from the final passwords.
  if (s.restore_username.empty()) s.restore_password.clear();
  s.has_password = !s.password.empty();
  s.has_restore_password = !s.restore_password.empty();

  if (engine == "mssql") {
    // Clearing the socket also means that the later "host or socket" check demands a host for SQL
    // Server.
    s.socket.clear();
    s.service_name.clear();
    s.os_user.clear();
    const std::string& d = s.backup_dir;
    // The size is tested first so that the indexes exist. D:\Backup and D:/Backup pass; D:Backup
    // does not, since its third character is no slash and the path would depend on the drive's
    // current folder. Paths starting with / or two backslashes are accepted below.
    bool drive = d.size() >= 3 && d[1] == ':' && (d[2] == '\\' || d[2] == '/');
    if (!d.empty() && d.front() != '/' && !drive && !d.starts_with("\\\\"))
      return base::Fail(
          Bad("the backup folder must be an absolute path on the SQL Server host, e.g. D:\\Backup\\Brevane, "
              "\\\\nas\\sql or "
              "/var/opt/mssql/brevane"));
    if (!s.backup_dir_local.empty() && !AbsoluteHostPath(s.backup_dir_local))
      return base::Fail(
          Bad("the backup folder seen from Brevane must be an absolute path on the Brevane host"));
  } else {
    // Other engines have no use for these two, so a change away from SQL Server must not leave
    // them in the record.
    s.backup_dir.clear();
    s.backup_dir_local.clear();
  }
  if (s.port == 0) {
    // A named SQL Server instance reached directly keeps port 0: the client asks the Browser
    // service for the instance's port.
    if (!NamedInstance(engine, s.host, s.Tunneled())) s.port = drv->DefaultPort();
  }
  // The flavor tells MySQL variants apart, so another engine's record is set to "auto" whatever
  // the body says; this also keeps it past the flavor check below.
  if (s.flavor.empty() || engine != "mysql") s.flavor = "auto";
  // The empty mode stays valid and is stored as it is: it means the engine's own default.
  if (!s.tls_mode.empty() && s.tls_mode != "disabled" && s.tls_mode != "required" && s.tls_mode != "verify")
    return base::Fail(Bad("invalid tls_mode"));
  if (s.flavor != "auto" && s.flavor != "mysql" && s.flavor != "mariadb" && s.flavor != "percona")
    return base::Fail(Bad("invalid flavor"));
  // The checks from here on look at the trimmed record, so a name or user of blanks alone counts
  // as missing.
  if (s.name.empty()) return base::Fail(Bad("server name is required"));
  BRV_TRY(CheckName(s.name, "name"));
  if (s.host.empty() && s.socket.empty()) return base::Fail(Bad("host or socket is required"));
  if (s.username.empty()) return base::Fail(Bad("user is required"));
  // The fields that must fit on one line. The notes and the CA certificate are left out because
  // they may span lines, as a PEM certificate does.
  const std::array<std::pair<const std::string*, const char*>, 10> labelled = {{
      {&s.host, "host"},
      {&s.socket, "socket"},
      {&s.username, "user"},
      {&s.restore_username, "restore user"},
      {&s.datadir, "datadir"},
      {&s.service_name, "service name"},
      {&s.os_user, "OS user"},
      {&s.name, "name"},
      {&s.backup_dir, "backup folder"},
      {&s.backup_dir_local, "backup folder seen from Brevane"},
  }};
  for (const auto& [value, label] : labelled)
    if (HasControl(*value))
      return base::Fail(Bad(fmt::format("the {} contains a line break or another control character", label)));
  // Compiled once and shared by all requests. Together with the first character the lengths come
  // to at most 128 for a service name and 32 for an OS user; FullMatch ties the pattern to the
  // whole text.
  static const RE2 service_re("^[A-Za-z0-9][A-Za-z0-9@._:-]{0,127}$");
  static const RE2 os_user_re("^[a-z_][a-z0-9_.-]{0,31}$");
  if (!s.service_name.empty() && !RE2::FullMatch(s.service_name, service_re))
    return base::Fail(
        Bad("invalid service name: letters, digits and @ . _ : - only, e.g. mariadb or mysql@main"));
  if (!s.os_user.empty() && !RE2::FullMatch(s.os_user, os_user_re))
    return base::Fail(Bad("invalid OS user: a Linux user name such as mysql"));
  // SQL Server is exempt because its host may run Windows, where a path does not start with a
  // slash.
  if (engine != "mssql" && !s.datadir.empty() && !AbsoluteHostPath(s.datadir))
    return base::Fail(Bad("the datadir must be an absolute path"));
  if (s.host.starts_with('-') || s.username.starts_with('-') || s.restore_username.starts_with('-'))
    return base::Fail(Bad("the host and user names cannot start with -"));
  return {};
}

// An IP address as 16 bytes (IPv4 as its IPv4-mapped form) and whether it was IPv4.
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};
// Takes numeric addresses only and does no name lookup: a host name gives nullopt.
std::optional<IP> ParseIP(const std::string& text) {
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    // Bytes 0 to 9 are already zero, so this completes the IPv4-mapped prefix ::ffff:0:0/96, with
    // the four address bytes at 12 to 15.
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.b.data(), &a6, 16);
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::memcmp(ip.b.data(), mapped, 12) == 0;
  return ip;
}

// Whether ip lies inside the prefix (an address with "/bits"); a prefix that does not parse holds nothing.
bool InPrefix(const IP& ip, const std::string& prefix) {
  size_t slash = prefix.find('/');
  if (slash == std::string::npos) return false;
  auto net = ParseIP(prefix.substr(0, slash));
  int bits = 0;
  try {
    size_t used = 0;
    bits = std::stoi(prefix.substr(slash + 1), &used);
    // stoi stops at the first character that is no digit, so "24x" gives 24 with used = 2 of 3
    // characters and is refused. Text without a number, or one too large, throws and is caught
    // below.
    if (used != prefix.size() - slash - 1) return false;
  } catch (...) {
    return false;
  }
  // The families must agree, or an IPv6 prefix such as ::/0 would take in the mapped IPv4
  // addresses.
  if (!net || net->v4 != ip.v4) return false;
  int max = net->v4 ? 32 : 128;
  if (bits < 0 || bits > max) return false;
  int total = (net->v4 ? 96 : 0) + bits;
  for (int i = 0; i < total; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net->b[byte] >> bit) & 1) != ((ip.b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Checks the record's link against the store. It runs after ApplyServerInput, which has trimmed
// the host and ruled out an agent together with a peer. A record without a peer needs no address
// check and is done early.
base::Status CheckRoute(store::Store& st, const store::Server& s) {
  if (s.agent_id && !st.GetAgent(*s.agent_id))
    return base::Fail(Bad(fmt::format("agent #{} does not exist", *s.agent_id)));
  if (!s.wg_peer_id) return {};
  auto peer = st.GetWGPeer(*s.wg_peer_id);
  if (!peer) return base::Fail(Bad(fmt::format("WireGuard peer #{} does not exist", *s.wg_peer_id)));
  if (!s.socket.empty() && (s.host.empty() || s.host == "localhost"))
    return base::Fail(Bad(fmt::format(
        "a unix socket cannot be reached through WireGuard: enter the database host's WireGuard address ({})",
        peer->address)));
  // The host has to be numeric because it is compared bit by bit with the peer's networks.
  auto ip = ParseIP(s.host);
  if (!ip)
    return base::Fail(Bad(fmt::format(
        "through WireGuard the host must be an IP address, e.g. the peer's address {}", peer->address)));
  bool routed = false;
  // The peer's own address becomes a prefix of full length, so InPrefix tests it for equality. A
  // network that does not parse simply matches nothing and leaves the others to decide.
  if (auto own = ParseIP(peer->address)) routed = InPrefix(*ip, peer->address + (own->v4 ? "/32" : "/128"));
  for (const std::string& n : peer->networks) routed = routed || InPrefix(*ip, n);
  if (!routed)
    return base::Fail(Bad(fmt::format(
        "{} is not routed to WireGuard peer {}: use its address {} or add the network to the peer", s.host,
        peer->name, peer->address)));
  return {};
}

// Whether a physical backup can run through the agent: the backup runs there, so it is the
// agent's report (its tool, its version, its reading of the data directory) that answers, not
// this machine's.
engine::MethodSupport AgentPhysicalSupport(Server& srv, int64_t agent_id, const std::string& flavor,
                                           const std::string& server_version, const std::string& datadir) {
  engine::MethodSupport m{.method = "physical"};
  std::string name = fmt::format("#{}", agent_id);
  // The agent's name is for the messages alone; if its record cannot be read they show the id
  // instead, such as #7.
  if (auto a = srv.store->GetAgent(agent_id)) name = a->name;
#if defined(BREVANE_HAVE_AGENT)
  if (srv.agents == nullptr) {
    m.message = "Agents are not enabled";
    return m;
  }
  // Only MariaDB has its own pair of tools; every other flavor, Percona and an undetected one
  // included, is matched against xtrabackup and xbstream.
  const bool maria = flavor == "mariadb";
  const std::string tool = maria ? "mariabackup" : "xtrabackup";
  const std::string stream = maria ? "mbstream" : "xbstream";
  agent::Info ai = srv.agents->Status(agent_id);
  if (std::string why = ai.PhysicalProblem(tool); !why.empty()) {
    m.message = "Agent " + name + ": " + why;
    return m;
  }
  std::string tool_version;
  // If the agent lists no such tool the version stays empty and goes to PhysicalToolMatches like
  // that.
  if (ai.caps && ai.caps->physical) {
    for (const auto& t : ai.caps->physical->tools)
      if (t.name == tool) tool_version = t.version;
  }
  mysql::ToolMatch match = mysql::PhysicalToolMatches(flavor, tool_version, server_version);
  m.ok = match.ok;
  m.message = tool_version + " on " + ai.hostname + " (agent " + name + ")" + match.note;
  // A problem with the data directory overrules a matching tool: ok turns false, and the reason is
  // appended so that the tool's details stay readable.
  if (std::string why = ai.DatadirProblem(datadir); !why.empty()) {
    m.ok = false;
    m.message += " \xe2\x80\x94 " + why;
  }
  engine::Tools& here = ToolRegistry(srv);
  // Tools missing on this machine add a hint but leave ok alone: the backup runs on the agent's
  // host, and they matter here only for a restore.
  if (!here.Get(stream).found || !here.Get(tool).found) {
    m.message += " \xe2\x80\x94 to restore these backups, install " + stream + " and " + tool +
                 " on the Brevane host too";
  }
#else
  (void)flavor;
  (void)server_version;
  (void)datadir;
  m.message = "Agents are not enabled";
#endif
  return m;
}

Json SupportFor(Server& srv, const store::Server& s, const dbconn::ServerInfo& info,
                const engine::Driver& drv) {
  Json out = Json::array();
  // The drivers judge by the tools of this machine. For a MySQL server behind an agent the
  // "physical" entry is then replaced by the agent's answer, in the same place of the list.
  std::vector<engine::MethodSupport> list = drv.Support(s, info, ToolRegistry(srv));
  bool via_agent = s.EngineName() == "mysql" && s.agent_id.value_or(0) > 0 && !s.wg_peer_id;
  for (auto& m : list) {
    if (via_agent && m.method == "physical") {
      // A flavor or data directory set in the record wins over the detected one; "auto" or empty
      // falls back to what the inspection found.
      const std::string flavor = s.flavor.empty() || s.flavor == "auto" ? info.flavor : s.flavor;
      m = AgentPhysicalSupport(srv, *s.agent_id, flavor, info.version,
                               s.datadir.empty() ? info.datadir : s.datadir);
    }
    out.push_back(m);
  }
  return out;
}

Json ServerView(const store::Server& s) { return Json(s); }

}  // namespace

base::Status Web::ServersList(ResponseWriter& w, Request&) {
  // A fleet's thousands of servers: the same bytes as the JSON array of their views, written as
  // text, and requests that come while the list of this content of the catalogue is being made
  // get that one, from the one shared text.
  auto make = [&]() -> base::Result<std::string> {
    auto list = BRV_TRY(s.store->ListServers());
    std::string out = "[";
    out.reserve(list.size() * 512 + 2);
    for (const auto& sv : list) {
      // The opening bracket alone is size 1, so a comma goes before every server but the first,
      // and an empty list becomes [].
      if (out.size() > 1) out += ',';
      store::AppendJSON(out, sv);
    }
    out += "]\n";
    return out;
  };
  // The content epoch is part of the key, so text built for one state of the catalogue is not
  // handed out for another.
  auto text = BRV_TRY(shared.Get(SharedBuilds::Key("servers", s.store->ContentEpoch()), make));
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  WriteShared(w, std::move(text));
  return {};
}

base::Status Web::ServerGet(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Server sv = BRV_TRY(s.store->GetServer(id));
  WriteJSON(w, 200, ServerView(sv));
  return {};
}

namespace {
// The version and, where none is stored, the data directory, found in the background after a save.
void DetectServer(const base::ContextPtr& ctx, store::Store* st, int64_t id) {
  // The record is read again by id since it may have been changed or deleted after the save.
  // Failures end the task quietly: the response has been sent and the save stands without the
  // detected values.
  auto sv = st->GetServer(id);
  if (!sv) return;
  const engine::Driver* drv = DriverFor(sv->EngineName());
  if (drv == nullptr) return;
  // The deadline is derived from the task's context, so a shutdown also ends a slow connection
  // attempt. The last argument leaves out the database sizes, which are not needed here.
  auto info = drv->Inspect(base::WithTimeout(ctx, std::chrono::seconds(30)), *sv, false);
  if (!info) return;
  (void)st->UpdateServerDetected(id, info->version, info->datadir);
}
}  // namespace

base::Status Web::ServerCreate(ResponseWriter& w, Request& r) {
  ServerInput in;
  BRV_TRY(ReadServerInput(w, r, in));
  store::Server sv;
  BRV_TRY(ApplyServerInput(in, sv));
  BRV_TRY(CheckRoute(*s.store, sv));
  if (auto st = s.store->CreateServer(sv); !st) return base::Fail(UniqueOr(st.error(), "server"));
  Audit(r, "server_create", "server:" + sv.name, sv.host);
  // sv.id is the id given by CreateServer. The task holds that number and the store pointer,
  // nothing of the request, so the store must outlive the background tasks. The response does not
  // wait for the detection and may lack the version.
  background.Go([st = s.store, id = sv.id](const base::ContextPtr& ctx) { DetectServer(ctx, st, id); });
  store::Server stored = BRV_TRY(s.store->GetServer(sv.id));
  WriteJSON(w, 200, ServerView(stored));
  return {};
}

base::Status Web::ServerUpdate(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  ServerInput in;
  BRV_TRY(ReadServerInput(w, r, in));
  // The stored record is the base of the update: its id above 0 turns on the password checks of
  // ApplyServerInput, and its passwords survive when the body has none.
  store::Server sv = BRV_TRY(s.store->GetServer(id));
  // Taken before ApplyServerInput overwrites the engine; read later, it would equal the new one
  // and the check for jobs and drills would be skipped.
  std::string old_engine = sv.EngineName();
  BRV_TRY(ApplyServerInput(in, sv));
  BRV_TRY(CheckRoute(*s.store, sv));
  if (sv.EngineName() != old_engine) {
    int64_t jobs = BRV_TRY(s.store->ServerInUse(id));
    if (jobs > 0)
      return base::Fail(
          Bad(fmt::format("server is used by {} job(s) of its current engine — delete or reassign them "
                          "before changing the engine",
                          jobs)));
    if (int64_t drills = s.store->DrillsUsingServer(id); drills > 0)
      return base::Fail(Bad(fmt::format(
          "server is the sandbox of {} restore drill(s) — change or delete them before changing the engine",
          drills)));
  }
  sv.id = id;
  if (auto st = s.store->UpdateServer(sv); !st) return base::Fail(UniqueOr(st.error(), "server"));
  Audit(r, "server_update", "server:" + sv.name, "");
  background.Go([st = s.store, id](const base::ContextPtr& ctx) { DetectServer(ctx, st, id); });
  store::Server stored = BRV_TRY(s.store->GetServer(id));
  WriteJSON(w, 200, ServerView(stored));
  return {};
}

base::Status Web::ServerDelete(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  // Read before the delete because the audit entry needs the name, and so that an unknown id fails
  // here.
  store::Server sv = BRV_TRY(s.store->GetServer(id));
  int64_t jobs = BRV_TRY(s.store->ServerInUse(id));
  if (jobs > 0)
    return base::Fail(Bad(fmt::format("server is used by {} job(s) — delete or reassign them first", jobs)));
  if (int64_t drills = s.store->DrillsUsingServer(id); drills > 0)
    return base::Fail(Bad(
        fmt::format("server is the sandbox of {} restore drill(s) — change or delete them first", drills)));
  BRV_TRY(s.store->DeleteServer(id));
  Audit(r, "server_delete", "server:" + sv.name, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::ServerTestUnsaved(ResponseWriter& w, Request& r) {
  ServerInput in;
  BRV_TRY(ReadServerInput(w, r, in));
  store::Server sv;
  if (in.id > 0) {
    // Starting from the stored record lets a saved server be tested without typing its password
    // again, under the same re-entry rules as an update. If the id is not found, the form is
    // tested as a new server.
    if (auto stored = s.store->GetServer(in.id)) sv = std::move(*stored);
  }
  if (TrimSpace(in.name).empty()) in.name = "test";
  BRV_TRY(ApplyServerInput(in, sv));
  BRV_TRY(CheckRoute(*s.store, sv));
  // No null check is needed: ApplyServerInput has refused an engine without a driver.
  const engine::Driver* drv = DriverFor(sv.EngineName());
  auto info = drv->Inspect(base::WithTimeout(r.Context(), std::chrono::seconds(45)), sv, true);
  if (!info) {
    // A failed connection is a result of the test, so it goes out as 200 with ok false; bad input
    // above ends in an error status.
    WriteJSON(w, 200, Json{{"ok", false}, {"error", info.error().Message()}});
    return {};
  }
  Json out = Json::object();
  out["ok"] = true;
  out["info"] = *info;
  out["support"] = SupportFor(s, sv, *info, *drv);
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::ServerInfo(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Server sv = BRV_TRY(s.store->GetServer(id));
  const engine::Driver* drv = DriverFor(sv.EngineName());
  // Unlike in the test of a form, the engine comes straight from the store and has not been
  // checked in this request.
  if (drv == nullptr) {
    WriteJSON(
        w, 200,
        Json{{"ok", false}, {"error", fmt::format("unknown database engine {}", base::Quote(sv.engine))}});
    return {};
  }
  // Sizes are gathered unless the query says exactly sizes=0.
  bool sizes = r.url.Query().Get("sizes") != "0";
  auto info = drv->Inspect(base::WithTimeout(r.Context(), std::chrono::seconds(60)), sv, sizes);
  if (!info) {
    WriteJSON(w, 200, Json{{"ok", false}, {"error", info.error().Message()}});
    return {};
  }
  (void)s.store->UpdateServerDetected(id, info->version, info->datadir);
  Json out = Json::object();
  out["ok"] = true;
  out["info"] = *info;
  out["support"] = SupportFor(s, sv, *info, *drv);
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::EnginesList(ResponseWriter& w, Request&) {
  Json out = Json::array();
  for (const engine::Driver* d : drivers::All()) {
    Json v = Json::object();
    v["engine"] = d->Engine();
    v["label"] = d->Label();
    v["product"] = d->Product();
    v["default_port"] = d->DefaultPort();
    v["methods"] = d->Methods();
    v["restore_options"] = d->RestoreOptions();
    // These two are read from the interfaces a driver implements: a Sandbox makes "drills" true,
    // and without a LogArchiver the "log" key is left out altogether.
    v["drills"] = engine::As<engine::Sandbox>(d) != nullptr;
    if (const auto* la = engine::As<engine::LogArchiver>(d)) v["log"] = la->LogInfo();
    out.push_back(v);
  }
  WriteJSON(w, 200, out);
  return {};
}

}  // namespace brevane::api
