// The read and action tools of the MCP endpoint: each turns its arguments into one or two
// in-process requests to the web API and trims the answers to what an assistant needs.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/api/mcp.h"
#include "internal/base/timeutil.h"
#include "internal/drivers/drivers.h"
#include "internal/engine/logarchive.h"

namespace brevane::api {

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// The statuses a backup can be listed by. McpListBackups checks its argument against this list and
// the list_backups schema offers the same values as its enum, so a status added here reaches both.
constexpr std::array<std::string_view, 7> kMcpRunStatuses = {"queued", "running",  "success", "partial",
                                                             "failed", "canceled", "deleted"};
// Counted in bytes after trimming, not in characters, so text outside ASCII reaches the limit with
// fewer letters.
constexpr size_t kMcpSearchMax = 200;
// Limit in bytes for the joined log text, newlines between lines included. McpGetLog drops whole
// lines to meet it, so a single longer line still goes out uncut.
constexpr size_t kMcpLogMax = 102400;

// For argument mistakes the tool bodies find themselves. Errors of the in-process requests are
// handed on as they came, not wrapped in this.
base::Error McpToolError(std::string msg) { return base::Error(base::ErrorKind::kInvalid, std::move(msg)); }

// One property of an input schema.
struct McpProp {
  std::string name;
  Json schema;
  bool required = false;
};
// The minimum is 1 unless given, which suits ids; offsets and positions must pass 0 themselves.
// The default is only announced in the schema: the tool bodies apply their own through McpClamp,
// so the two numbers have to be kept equal by hand.
McpProp McpInt(std::string name, std::string desc, bool required = false, std::optional<int64_t> min = 1,
               std::optional<int64_t> max = std::nullopt, std::optional<int64_t> def = std::nullopt) {
  Json p = Json::object();
  p["type"] = "integer";
  // Tests whether a bound was given, not its value, so a minimum of 0 is still written out.
  if (min) p["minimum"] = *min;
  if (max) p["maximum"] = *max;
  if (def) p["default"] = *def;
  p["description"] = std::move(desc);
  return {std::move(name), std::move(p), required};
}
McpProp McpStr(std::string name, std::string desc, bool required = false,
               std::vector<std::string> values = {}) {
  Json p = Json::object();
  p["type"] = "string";
  // No values means free text: the enum key is left out, because an empty enum would allow
  // nothing.
  if (!values.empty()) p["enum"] = values;
  p["description"] = std::move(desc);
  return {std::move(name), std::move(p), required};
}
// Flags are optional and off by default, so leaving one out asks for the cheaper behaviour.
McpProp McpBool(std::string name, std::string desc) {
  return {std::move(name), Json{{"type", "boolean"}, {"default", false}, {"description", std::move(desc)}},
          false};
}
// Builds the input schema as one flat object. Property names have to be unique within a tool,
// since a second one of the same name would replace the first one's schema.
Json McpSchema(std::vector<McpProp> props) {
  Json s = Json::object();
  s["type"] = "object";
  Json p = Json::object();
  Json req = Json::array();
  for (auto& x : props) {
    // The name is noted before the schema is moved out of the property; the required list follows
    // the order in which the tool declares its properties.
    if (x.required) req.push_back(x.name);
    p[x.name] = std::move(x.schema);
  }
  s["properties"] = std::move(p);
  s["additionalProperties"] = false;
  // Left out when no property is required, because older JSON Schema drafts do not accept an empty
  // required array.
  if (!req.empty()) s["required"] = std::move(req);
  return s;
}
// The paging properties shared by the list tools. McpPage applies the same limit range and default
// (1 to 200, 20) to the request, so a change here needs the same change there.
std::vector<McpProp> McpPaging() {
  return {McpInt("limit", "How many (1-200).", false, 1, 200, 20),
          McpInt("offset", "How many to skip.", false, 0, 1000000, 0)};
}

// Method ids of the registered drivers, in driver order. They become the enum of the method
// filter, so a new driver's methods show up in the schema without an edit here.
std::vector<std::string> McpMethods() {
  std::vector<std::string> out;
  for (const engine::Driver* d : drivers::All())
    for (const engine::Method& m : d->Methods()) out.push_back(m.id);
  return out;
}

// Collects the recovery targets of the drivers that archive logs. The set merges targets several
// engines share and sorts them: {latest, time} and {latest, lsn} together give latest, lsn, time.
std::vector<std::string> McpPITRTargets() {
  std::set<std::string> out;
  for (const engine::Driver* d : drivers::All())
    if (const auto* la = engine::As<engine::LogArchiver>(d))
      for (const auto& t : la->LogInfo().targets) out.insert(t);
  // With no archiving driver the enum would be empty and McpStr would drop it, leaving target_type
  // as free text. These two values keep it restricted.
  if (out.empty()) return {"latest", "time"};
  return {out.begin(), out.end()};
}

// The copy rule: present, not null and not the empty text.
void McpCopy(const Json& from, Json& to, std::initializer_list<const char*> keys) {
  // Anything but an object copies nothing, so callers can pass array elements without checking
  // their type first.
  if (!from.is_object()) return;
  for (const char* k : keys) {
    auto it = from.find(k);
    // Only null and the empty text are skipped. false, 0 and empty arrays are copied, so a field
    // such as has_password still appears when it is false.
    if (it == from.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
      continue;
    to[k] = *it;
  }
}

// Looks a key up without ever throwing: a missing key and a value that is not an object both give
// null. The result refers into v, so v must outlive it; callers keep the answer in a local
// variable for this reason.
const Json& McpMember(const Json& v, const char* key) {
  // Static, so the reference returned for a missing key stays valid after the call.
  static const Json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

// Returns a copy, for building answers. Unlike McpCopy it keeps the key visible: a field absent
// from the API answer shows up as null instead of vanishing.
Json McpOrNull(const Json& v, const char* key) { return McpMember(v, key); }

// Zero stands for no choice and gives zero_to; other values are pulled into lo..hi. With (20, 1,
// 200), 0 gives 20, 500 gives 200 and -5 gives 1. zero_to itself is not clamped, so it should lie
// within the range.
int64_t McpClamp(int64_t v, int64_t zero_to, int64_t lo, int64_t hi) {
  if (v == 0) return zero_to;
  return std::clamp(v, lo, hi);
}

// Adds both paging parameters to each paged request, even when the caller gave none. Out-of-range
// numbers are adjusted rather than refused: limit 1000 asks for 200, offset -3 for 0.
void McpPage(const McpArgs& a, Query& q) {
  q.emplace_back("limit", std::to_string(McpClamp(a.Int("limit"), 20, 1, 200)));
  q.emplace_back("offset", std::to_string(std::max<int64_t>(0, a.Int("offset"))));
}

using McpBody = std::function<base::Result<Json>(McpCall&, const McpArgs&)>;
// Wraps a tool body so that its arguments are read against spec first; if that fails, the error is
// returned and the body never runs. The spec repeats the names and types of the tool's schema, so
// a new argument has to be added in both places.
std::function<base::Result<Json>(McpCall&, const Json&)> McpRun(std::initializer_list<McpArgSpec> spec,
                                                                McpBody body) {
  // The array behind an initializer_list lives only until the caller's statement ends, while the
  // returned function is called much later, so the specs are copied into a vector the lambda owns.
  std::vector<McpArgSpec> kept(spec);
  return [kept, body = std::move(body)](McpCall& c, const Json& args) -> base::Result<Json> {
    McpArgs a = BRV_TRY(McpArgs::Read(args, kept));
    return body(c, a);
  };
}

constexpr McpArgType kI = McpArgType::kInt;
constexpr McpArgType kS = McpArgType::kString;
constexpr McpArgType kB = McpArgType::kBool;

// Fetches the end of a log, splits it into lines, keeps the last ones asked for, then drops more
// from the front until the text fits the byte limit. Both cuts remove the oldest lines, since the
// reason for a failure is usually at the end.
base::Result<Json> McpGetLog(McpCall& c, const McpArgs& a) {
  std::string kind = a.Str("kind");
  std::string format;
  if (kind == "backup")
    format = "/api/runs/%d/log";
  else if (kind == "restore")
    format = "/api/restores/%d/log";
  else if (kind == "drill_run")
    format = "/api/drill-runs/%d/log";
  else if (kind == "log_archive")
    format = "/api/jobs/%d/binlog/log";
  else
    return base::Fail(McpToolError("kind must be backup, restore, drill_run or log_archive"));
  // The kind is settled first because it decides what the id means: a run, a restore, a drill run
  // or, for log_archive, a job.
  std::string path = BRV_TRY(McpIDPath(format, a.Int("id")));
  // tail=1 asks the route for the end of the log. Two fields of the answer are used: data, the
  // text, and next, which is compared with the size of data further down.
  Json ans = BRV_TRY(c.Get(path, {{"tail", "1"}}));
  const Json& d = McpMember(ans, "data");
  // A missing or non-text data field counts as an empty log, not as an error.
  std::string data = d.is_string() ? d.get<std::string>() : "";
  const Json& nx = McpMember(ans, "next");
  int64_t next = nx.is_number_integer() ? nx.get<int64_t>() : 0;
  int64_t want = McpClamp(a.Int("lines"), 200, 1, 2000);
  // A second copy without the newlines at the end, which would otherwise count as empty lines:
  // "a\nb\n" becomes two lines, not three. data itself stays whole because its full size is still
  // compared with next.
  std::string body = data;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  // The views point into body, so body must not be changed or moved before the text has been
  // joined again.
  std::vector<std::string_view> lines;
  // Splits at each newline and keeps empty lines in between: "a\n\nb" gives "a", "" and "b". The
  // rest after the last newline is a line too, so there is at least one entry.
  for (size_t pos = 0;;) {
    size_t nl = body.find('\n', pos);
    lines.push_back(
        std::string_view(body).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  bool omitted = false;
  // With 5 lines and want 2, the first 3 go. The comparison is signed because want is an int64_t,
  // and want is at least 1, so the newest line survives.
  if (int64_t(lines.size()) > want) {
    lines.erase(lines.begin(), lines.end() - want);
    omitted = true;
  } else {
    // All fetched lines were kept, but the route may have sent only a part of the log. A next
    // beyond the size of data means that text came before it: 65536 bytes of data with next 500000
    // sets the flag.
    omitted = int64_t(data.size()) < next;
  }
  // The size the joined text will have: the lines plus one newline between neighbours, so "ab" and
  // "c" make 4.
  size_t total = 0;
  for (auto l : lines) total += l.size();
  total += lines.empty() ? 0 : lines.size() - 1;
  size_t first = 0;
  // Drops the oldest lines whole, each with its newline. Lines of 60000, 50000 and 10 bytes total
  // 110012; without the first, 50011 are left, which fits. The last line is kept whatever its
  // size, so the answer is not emptied by one huge line.
  while (total > kMcpLogMax && lines.size() - first > 1) {
    total -= lines[first].size() + 1;
    ++first;
    omitted = true;
  }
  std::string joined;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  Json out = Json::object();
  out["kind"] = kind;
  out["id"] = a.Int("id");
  // Counts what is left after both cuts, so it can be lower than the number asked for.
  out["lines"] = lines.size() - first;
  out["earlier_lines_omitted"] = omitted;
  // The notice depends on the fetched data, not on the joined text, so a log holding nothing but
  // newlines gives an empty text instead of the notice.
  out["log"] = data.empty() ? std::string("(the log is empty or does not exist)") : joined;
  return out;
}

// Checks the filters worth explaining to the caller, turns the given ones into query parameters
// and trims each run of the page with BriefRuns.
base::Result<Json> McpListBackups(McpCall& c, const McpArgs& a) {
  std::string status = a.Str("status");
  // An unknown status is refused with the list of valid ones, so an assistant can correct itself
  // instead of taking an empty result for an answer. An empty status means no filter.
  if (!status.empty() &&
      std::find(kMcpRunStatuses.begin(), kMcpRunStatuses.end(), status) == kMcpRunStatuses.end())
    return base::Fail(
        McpToolError(fmt::format("status must be one of {}", fmt::join(kMcpRunStatuses, ", "))));
  Query q;
  // Only a positive id becomes a filter; without one the request carries no job_id at all.
  if (a.Int("job_id") > 0) q.emplace_back("job_id", std::to_string(a.Int("job_id")));
  if (!status.empty()) q.emplace_back("status", status);
  if (std::string m = a.Str("method"); !m.empty()) q.emplace_back("method", m);
  // Trimmed before it is measured, so surrounding spaces do not count towards the limit and a
  // search of spaces alone is no filter.
  std::string search = TrimSpace(a.Str("search"));
  // A cut search text could never match what the user looks for: refused instead.
  if (search.size() > kMcpSearchMax)
    return base::Fail(McpToolError(fmt::format("search must be at most {} bytes", kMcpSearchMax)));
  if (!search.empty()) q.emplace_back("q", search);
  McpPage(a, q);
  Json ans = BRV_TRY(c.Get("/api/runs", q));
  // total is taken from the answer as it is, for paging, and can be larger than the number of
  // backups returned with it.
  return Json{{"total", McpOrNull(ans, "total")}, {"backups", BriefRuns(McpMember(ans, "items"))}};
}

// Builds the recovery target from the arguments that were given and leaves the planning to the
// route. Which fields belong to which target_type is not checked here.
base::Result<Json> McpPlanPITR(McpCall& c, const McpArgs& a) {
  // Either id is enough and both may be given. The one left out is sent as 0 in the request body
  // below.
  if (a.Int("job_id") <= 0 && a.Int("backup_id") <= 0)
    return base::Fail(McpToolError("job_id or backup_id is required"));
  Json target = Json::object();
  target["type"] = a.Str("target_type");
  if (std::string t = a.Str("time"); !t.empty()) {
    t = TrimSpace(t);
    // Parsed only to catch a malformed time early. The trimmed text itself is sent on, so an
    // offset such as +07:00 reaches the planner as written.
    if (!base::ParseRFC3339(t))
      return base::Fail(McpToolError("time must be an RFC 3339 time such as 2026-10-20T09:30:00Z"));
    target["time"] = t;
  }
  // These arguments have the same names in the request's target, so one loop serves them; empty
  // ones are left out.
  for (const char* k : {"file", "gtid", "lsn", "name"})
    if (std::string v = a.Str(k); !v.empty()) target[k] = v;
  // Position 0 is treated as not given and is not sent.
  if (a.Int("pos") > 0) target["pos"] = a.Int("pos");
  Json body =
      Json{{"job_id", a.Int("job_id")}, {"run_id", a.Int("backup_id")}, {"target", std::move(target)}};
  return c.Do("POST", "/api/pitr/plan", body);
}

}  // namespace

// Picks the listed fields of a run, so a new field of the API stays hidden from assistants until
// its name is added here. The backup lists and run_backup share this form; get_backup returns the
// fuller answer instead.
Json BriefRun(const Json& run) {
  Json out = Json::object();
  McpCopy(run, out,
          {"id", "job_id", "job_name", "server_name", "method", "type", "status", "trigger", "triggered_by",
           "started_at", "finished_at", "size_bytes", "encrypted", "verify_status", "verified_at",
           "drill_status", "drilled_at", "parent_id"});
  // These messages can be long, and a page may hold 200 runs, so each goes through McpCut with a
  // limit of 1000. Empty ones are left out.
  for (const char* k : {"error", "verify_msg", "drill_msg"}) {
    const Json& v = McpMember(run, k);
    if (v.is_string() && !v.get_ref<const std::string&>().empty())
      out[k] = McpCut(v.get_ref<const std::string&>(), 1000);
  }
  // Reduces the database entries to their names. The key is missing, not an empty array, when the
  // run lists none.
  if (const Json& dbs = McpMember(run, "databases"); dbs.is_array() && !dbs.empty()) {
    Json names = Json::array();
    for (const auto& d : dbs) {
      const Json& n = McpMember(d, "name");
      // An entry without a name becomes null instead of being skipped, so the array keeps one
      // element for each database.
      names.push_back(n.is_null() ? Json() : n);
    }
    out["databases"] = std::move(names);
  }
  if (const Json& locs = McpMember(run, "locations"); locs.is_array() && !locs.empty()) {
    Json list = Json::array();
    for (const auto& l : locs) {
      Json o = Json::object();
      // The id matters here: it is what verify_backup takes as location_id to check a single copy.
      McpCopy(l, o, {"id", "storage_name", "storage_type", "status", "error"});
      list.push_back(std::move(o));
    }
    out["locations"] = std::move(list);
  }
  return out;
}

// Trims a list of runs in its order. A missing or null list gives an empty array, so callers can
// always iterate over the result.
Json BriefRuns(const Json& list) {
  Json out = Json::array();
  if (list.is_array())
    for (const auto& r : list) out.push_back(BriefRun(r));
  return out;
}

// Lists the fields to show rather than those to hide: whatever else the server object holds is
// left out unless it is named here. Of saved passwords, only the has_ flags are passed on.
Json BriefServer(const Json& server) {
  Json out = Json::object();
  McpCopy(server, out,
          {"id",
           "engine",
           "name",
           "host",
           "port",
           "socket",
           "username",
           "tls_mode",
           "flavor",
           "version",
           "datadir",
           "service_name",
           "os_user",
           "notes",
           "agent_id",
           "wg_peer_id",
           "restore_username",
           "has_password",
           "has_restore_password",
           "created_at",
           "updated_at"});
  // The certificate text is long and of little use to an assistant, so only its presence is
  // reported. The flag is absent, not false, when there is none.
  if (const Json& ca = McpMember(server, "ca_cert");
      ca.is_string() && !ca.get_ref<const std::string&>().empty())
    out["has_ca_cert"] = true;
  return out;
}

// The view holds a job together with its state. The state fields are picked by name, but the job
// is copied whole except for its uuid, so new job settings appear here without an edit, unlike in
// BriefServer.
Json BriefJob(const Json& view) {
  Json out = Json::object();
  McpCopy(view, out, {"running", "last_run", "next_run", "last_drill"});
  if (const Json& job = McpMember(view, "job"); job.is_object()) {
    // A copy, because view is const and a key has to be removed.
    Json j = job;
    j.erase("uuid");
    out["job"] = std::move(j);
  }
  return out;
}

// Builds the tool list in the order of the add calls below. Schemas are filled in at that moment,
// the driver enums included, while the run functions send their requests only when a tool is
// called.
std::vector<McpTool> McpBaseTools(Web& web) {
  std::vector<McpTool> t;
  auto add = [&](std::string name, std::string title, std::string route, bool write, bool destructive,
                 std::string desc, std::vector<McpProp> props,
                 std::function<base::Result<Json>(McpCall&, const Json&)> run) {
    McpTool x;
    x.name = std::move(name);
    x.title = std::move(title);
    // Declared apart from the paths the run functions build, and nothing here ties the two
    // together, so they must be changed together. A tool may use further routes: get_monitoring
    // also reads /api/binlog.
    x.route = std::move(route);
    x.write = write;
    x.destructive = destructive;
    x.description = std::move(desc);
    x.schema = McpSchema(std::move(props));
    x.run = std::move(run);
    // Every tool of a GET route is made from the answers of its GETs and its arguments alone (the
    // overview adds the version, which never changes while serving): while the routes answer the
    // same bytes, the last result is the answer.
    x.memo = !x.write && x.route.starts_with("GET ");
    t.push_back(std::move(x));
  };
  // Copied into a string that get_overview's lambda captures by value, so the tool does not depend
  // on web staying alive.
  const std::string version = web.s.version;

  add("get_overview", "Brevane overview", "GET /api/dashboard", false, false,
      "Start here. A summary of this Brevane: version; how many servers, jobs and backups; every job's last "
      "result, "
      "last successful backup, freshness and next run; the tasks running now (backups, verifications, "
      "restores, "
      "drills) with progress; the 12 most recent backups; and the current warnings (failed jobs, overdue "
      "backups, "
      "log archiving problems, failed restore drills).",
      {}, McpRun({}, [version](McpCall& c, const McpArgs&) -> base::Result<Json> {
        Json d = BRV_TRY(c.Get("/api/dashboard"));
        Json out = Json::object();
        out["version"] = version;
        out["stats"] = McpOrNull(d, "stats");
        out["jobs"] = McpOrNull(d, "jobs");
        out["running_tasks"] = McpOrNull(d, "tasks");
        // The recent backups take the same short form as in list_backups; the other parts of the
        // dashboard are passed on whole.
        out["recent_backups"] = BriefRuns(McpMember(d, "recent"));
        out["warnings"] = McpOrNull(d, "warnings");
        return out;
      }));

  add("get_monitoring", "Monitoring status and alerts", "GET /api/dashboard", false, false,
      "Monitoring status and alerts: for every job, whether its newest successful backup is fresh or overdue "
      "(stale, "
      "due_at: the same rule as Brevane's freshness alerts and /metrics); the state of continuous log "
      "archiving "
      "(MySQL binlogs, PostgreSQL WAL, SQL Server log backups): streaming or failing, files waiting for "
      "upload, "
      "archive lag; and the active warnings. Use it to answer \"is everything backed up?\".",
      {}, McpRun({}, [](McpCall& c, const McpArgs&) -> base::Result<Json> {
        // The same dashboard answer as get_overview, but each job is cut down to the fields that
        // tell whether its backups are fresh.
        Json d = BRV_TRY(c.Get("/api/dashboard"));
        Json jobs = Json::array();
        if (const Json& js = McpMember(d, "jobs"); js.is_array())
          for (const auto& j : js) {
            Json o = Json::object();
            McpCopy(j, o,
                    {"id", "name", "enabled", "server_name", "method", "running", "last_status", "last_at",
                     "last_success_at", "due_at", "stale", "next_at"});
            jobs.push_back(std::move(o));
          }
        Json out = Json::object();
        out["jobs"] = std::move(jobs);
        out["warnings"] = McpOrNull(d, "warnings");
        // This request may fail without failing the tool: the error is dropped, log_archiving is
        // left out and jobs and warnings are still returned. A missing key therefore means the
        // state is unknown, while an empty array means the request succeeded and listed nothing.
        if (auto b = c.Get("/api/binlog")) {
          Json logs = Json::array();
          if (b->is_array())
            for (const auto& e : *b) {
              Json o = Json::object();
              McpCopy(
                  e, o,
                  {"job_id", "job_name", "server_name", "engine", "archive", "enabled", "status", "stats"});
              logs.push_back(std::move(o));
            }
          out["log_archiving"] = std::move(logs);
        }
        return out;
      }));

  add("list_servers", "List database servers", "GET /api/servers", false, false,
      "The database servers Brevane backs up or restores to: engine (mysql = MySQL, MariaDB, Percona; "
      "postgres = "
      "PostgreSQL; mssql = SQL Server), address, user, TLS mode, detected version, and how Brevane reaches "
      "them "
      "(directly, or through an agent or WireGuard peer by id). Passwords are never returned (has_password "
      "tells "
      "whether one is saved).",
      {}, McpRun({}, [](McpCall& c, const McpArgs&) -> base::Result<Json> {
        Json list = BRV_TRY(c.Get("/api/servers"));
        Json out = Json::array();
        if (list.is_array())
          for (const auto& s : list) out.push_back(BriefServer(s));
        // Wrapped in an object under a named key, as in the other list tools, instead of being
        // returned as a bare array.
        return Json{{"servers", std::move(out)}};
      }));

  add("get_server", "Get a database server", "GET /api/servers/{id}", false, false,
      "One database server. With check_connection, Brevane also connects to it now (a few seconds) and "
      "reports "
      "whether it can, the version, databases with sizes, privileges, warnings, and which backup methods "
      "work from "
      "here — the first thing to check when backups of a server fail to connect.",
      {McpInt("server_id", "Server id from list_servers.", true),
       McpBool("check_connection", "Connect to the server now and inspect it.")},
      McpRun({{"server_id", kI}, {"check_connection", kB}},
             [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
               std::string path = BRV_TRY(McpIDPath("/api/servers/%d", a.Int("server_id")));
               // Read before any connection is tried, so a wrong id fails here without waiting for
               // a database server.
               Json s = BRV_TRY(c.Get(path));
               Json out = Json{{"server", BriefServer(s)}};
               // A live connection takes seconds, so it is made only when asked for. The path is
               // the server's own with /info added, such as /api/servers/3/info.
               if (a.Bool("check_connection")) out["connection"] = BRV_TRY(c.Get(path + "/info"));
               return out;
             }));

  add("list_jobs", "List backup jobs", "GET /api/jobs", false, false,
      "The backup jobs: server, method, databases, schedules (cron), compression, encryption, storage "
      "targets, "
      "retention, options (verification, log archiving, max age), enabled or running, the last run, the next "
      "run "
      "and the last restore drill.",
      {}, McpRun({}, [](McpCall& c, const McpArgs&) -> base::Result<Json> {
        Json list = BRV_TRY(c.Get("/api/jobs"));
        Json out = Json::array();
        if (list.is_array())
          for (const auto& j : list) out.push_back(BriefJob(j));
        return Json{{"jobs", std::move(out)}};
      }));

  add("get_job", "Get a backup job", "GET /api/jobs/{id}", false, false,
      "One backup job with its configuration, whether it is running, its last run, next run and last restore "
      "drill.",
      {McpInt("job_id", "Job id from list_jobs.", true)},
      McpRun({{"job_id", kI}}, [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
        std::string path = BRV_TRY(McpIDPath("/api/jobs/%d", a.Int("job_id")));
        // The same form as an element of list_jobs, so what was learned from the list applies here
        // too.
        return BriefJob(BRV_TRY(c.Get(path)));
      }));

  {
    // Built in a vector first because the paging properties have to be appended to it. The block
    // around it lets list_drill_runs use the same variable name.
    std::vector<McpProp> props = {
        McpInt("job_id", "Only this job's backups."),
        McpStr("status", "Only backups with this status.", false,
               {kMcpRunStatuses.begin(), kMcpRunStatuses.end()}),
        McpStr("method", "Only this backup method.", false, McpMethods()),
        McpStr("search", "Text to find in the job or server name, the backup's uuid or its folder name.")};
    for (auto& p : McpPaging()) props.push_back(std::move(p));
    add("list_backups", "List backups", "GET /api/runs", false, false,
        "Backups (each run of a job), newest first, with total for paging. status success or partial: a "
        "backup that "
        "can be restored or verified; failed and canceled: error says why; queued and running: in progress. "
        "The id "
        "is what get_backup, get_log, verify_backup and plan_pitr take.",
        std::move(props),
        McpRun(
            {{"job_id", kI}, {"limit", kI}, {"offset", kI}, {"status", kS}, {"method", kS}, {"search", kS}},
            McpListBackups));
  }

  add("get_backup", "Get a backup", "GET /api/runs/{id}", false, false,
      "One backup in detail: status, error, timings, sizes, its databases and files, where it is stored and "
      "the "
      "state of each copy, its verification and restore drill results, its incremental chain, and live "
      "progress "
      "while it runs.",
      {McpInt("backup_id", "Backup (run) id from list_backups.", true)},
      McpRun({{"backup_id", kI}}, [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
        std::string path = BRV_TRY(McpIDPath("/api/runs/%d", a.Int("backup_id")));
        Json ans = BRV_TRY(c.Get(path));
        // Only edits an answer of the expected form; anything else is returned untouched.
        if (ans.is_object() && ans.contains("run") && ans["run"].is_object()) {
          // A reference into ans, so the removals below change the answer that is returned.
          Json& run = ans["run"];
          run.erase("uuid");
          run.erase("job_uuid");
          // A backup of many tables can have a very long file list. Of 120 files the first 50 stay
          // and files_total says 120; with 50 or fewer, nothing is cut and files_total is absent.
          if (run.contains("files") && run["files"].is_array() && run["files"].size() > 50) {
            // Taken before the erase, after which the size would be 50.
            size_t total = run["files"].size();
            run["files"].erase(run["files"].begin() + 50, run["files"].end());
            run["files_total"] = total;
          }
        }
        return ans;
      }));

  // The declared route is the one for backups, while McpGetLog chooses among four by kind. The
  // bounds and default of lines repeat the McpClamp call there.
  add("get_log", "Read the end of a log", "GET /api/runs/{id}/log", false, false,
      "The last lines of a task's log, to see why something failed or how far it got. kind backup takes a "
      "backup id, "
      "restore a restore id, drill_run a drill run id, log_archive a job id (its binlog/WAL archiver).",
      {McpStr("kind", "Whose log.", true, {"backup", "restore", "drill_run", "log_archive"}),
       McpInt("id", "Id of the backup, restore, drill run or job.", true),
       McpInt("lines", "How many lines from the end (1-2000).", false, 1, 2000, 200)},
      McpRun({{"id", kI}, {"lines", kI}, {"kind", kS}}, McpGetLog));

  add("list_restores", "List restores", "GET /api/restores", false, false,
      "Restores that were run from the web UI or API, newest first: backup, target server, status and error. "
      "Restore drills are listed by list_drill_runs.",
      McpPaging(),
      McpRun({{"limit", kI}, {"offset", kI}}, [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
        Query q;
        McpPage(a, q);
        Json ans = BRV_TRY(c.Get("/api/restores", q));
        // Restores are passed on as the route gives them, without the trimming that backups get.
        return Json{{"total", McpOrNull(ans, "total")}, {"restores", McpOrNull(ans, "items")}};
      }));

  add("get_restore", "Get a restore", "GET /api/restores/{id}", false, false,
      "One restore: backup, target server, options, status, error, and live progress while it runs.",
      {McpInt("restore_id", "Restore id from list_restores.", true)},
      McpRun({{"restore_id", kI}}, [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
        std::string path = BRV_TRY(McpIDPath("/api/restores/%d", a.Int("restore_id")));
        return c.Get(path);
      }));

  add("list_drills", "List restore drills", "GET /api/drills", false, false,
      "Restore drills: tests that restore a job's backup into a sandbox server under temporary names and "
      "check it "
      "(tables, row counts, SQL assertions, time to restore). Each with its schedule, last result, next run, "
      "and "
      "configuration problems.",
      {McpInt("job_id", "Only this job's drills.")},
      McpRun({{"job_id", kI}}, [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
        Query q;
        if (a.Int("job_id") > 0) q.emplace_back("job_id", std::to_string(a.Int("job_id")));
        // The answer is placed under drills as it comes; without a job_id the query is empty.
        return Json{{"drills", BRV_TRY(c.Get("/api/drills", q))}};
      }));

  {
    std::vector<McpProp> props = {McpInt("drill_id", "Only this drill's runs."),
                                  McpInt("job_id", "Only drills of this job."),
                                  McpInt("backup_id", "Only drills of this backup.")};
    for (auto& p : McpPaging()) props.push_back(std::move(p));
    add("list_drill_runs", "List restore drill runs", "GET /api/drill-runs", false, false,
        "Results of restore drills, newest first: passed, failed or partial (temporary databases left "
        "behind), with "
        "summary and error.",
        std::move(props),
        McpRun({{"drill_id", kI}, {"job_id", kI}, {"backup_id", kI}, {"limit", kI}, {"offset", kI}},
               [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
                 Query q;
                 McpPage(a, q);
                 if (a.Int("drill_id") > 0) q.emplace_back("drill_id", std::to_string(a.Int("drill_id")));
                 if (a.Int("job_id") > 0) q.emplace_back("job_id", std::to_string(a.Int("job_id")));
                 // Tools speak of a backup_id where the API says run_id; both are the same number.
                 // plan_pitr and start_drill translate the name in the same way.
                 if (a.Int("backup_id") > 0) q.emplace_back("run_id", std::to_string(a.Int("backup_id")));
                 Json ans = BRV_TRY(c.Get("/api/drill-runs", q));
                 return Json{{"total", McpOrNull(ans, "total")}, {"drill_runs", McpOrNull(ans, "items")}};
               }));
  }

  // Not marked as a write, since planning changes nothing. Its route is a POST, though, so memo
  // stays off and each call plans afresh: the archived log may have moved on since the last one.
  add("get_drill_run", "Get a restore drill run", "GET /api/drill-runs/{id}", false, false,
      "One restore drill run: every check with its result, restore and check durations, the databases, "
      "temporary "
      "databases left behind, the error, and live progress while it runs.",
      {McpInt("drill_run_id", "Drill run id from list_drill_runs or start_drill.", true)},
      McpRun({{"drill_run_id", kI}}, [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
        std::string path = BRV_TRY(McpIDPath("/api/drill-runs/%d", a.Int("drill_run_id")));
        return c.Get(path);
      }));

  add("plan_pitr", "Preview a point-in-time recovery", "POST /api/pitr/plan", false, false,
      "Preview a point-in-time recovery; nothing is changed or restored. Brevane picks the base backup for "
      "the "
      "target and checks that the archived log (MySQL binlogs, PostgreSQL WAL, SQL Server log backups) "
      "reaches it, "
      "with warnings. Give job_id (or backup_id for a given base). target_type latest or time (RFC 3339, "
      "e.g. "
      "2026-10-20T09:30:00+07:00) work for every engine; position (file and pos) and gtid for MySQL; lsn and "
      "name "
      "(a restore point) for PostgreSQL; lsn and mark (name: a marked transaction) for SQL Server. The "
      "recovery "
      "itself is started in the web UI. Needs the operator role.",
      {McpInt("job_id", "Job whose log is archived."),
       McpInt("backup_id", "Use this backup as the base instead of the best one."),
       McpStr("target_type", "Where to recover to.", true, McpPITRTargets()),
       McpStr("time", "For target_type time: RFC 3339 time."),
       McpStr("file", "For target_type position (MySQL): binlog file name, e.g. mysql-bin.000012."),
       McpInt("pos", "For target_type position (MySQL): position in the file.", false, 0),
       McpStr("gtid", "For target_type gtid (MySQL): GTID set or MariaDB GTID to stop at."),
       McpStr("lsn",
              "For target_type lsn: PostgreSQL WAL location, e.g. 0/3000148; SQL Server LSN, e.g. "
              "37000000012800001 "
              "or 00000025:00000080:0001."),
       McpStr("name",
              "For target_type name (PostgreSQL): restore point name; for target_type mark (SQL Server): the "
              "marked "
              "transaction's name.")},
      McpRun({{"job_id", kI},
              {"backup_id", kI},
              {"pos", kI},
              {"target_type", kS},
              {"time", kS},
              {"file", kS},
              {"gtid", kS},
              {"lsn", kS},
              {"name", kS}},
             McpPlanPITR));

  // Marked destructive although it only starts a backup, because the job's retention may remove
  // older backups afterwards.
  add("run_backup", "Run a backup now", "POST /api/jobs/{id}/run", true, true,
      "Start a backup of a job now, like Run now in the web UI, and return the new backup (its id is for "
      "get_backup "
      "and get_log; it runs in the background). type incremental is taken only by methods that have "
      "incremental "
      "backups, differential by SQL Server's native backups (incremental means differential there), "
      "otherwise a "
      "full backup runs. Afterwards the job's retention may remove old backups, as after a scheduled run. "
      "Needs the "
      "operator role and a token with full access.",
      {McpInt("job_id", "Job id from list_jobs.", true),
       McpStr("type", "full (default), incremental or differential.", false,
              {"full", "incremental", "differential"})},
      McpRun({{"job_id", kI}, {"type", kS}}, [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
        std::string path = BRV_TRY(McpIDPath("/api/jobs/%d/run", a.Int("job_id")));
        std::string type = a.Str("type");
        // An empty type passes and is sent as it is, leaving the default to the route. Whether the
        // job's method supports the chosen type is not checked here.
        if (!type.empty() && type != "full" && type != "incremental" && type != "differential")
          return base::Fail(McpToolError("type must be full, incremental or differential"));
        Json run = BRV_TRY(c.Do("POST", path, Json{{"type", type}}));
        // Reached only when the POST succeeded, so started is true whenever it appears. It says
        // the backup was accepted, not that it finished.
        return Json{{"started", true}, {"backup", BriefRun(run)}};
      }));

  add("verify_backup", "Verify a backup", "POST /api/runs/{id}/verify", true, false,
      "Check a stored backup: read every copy (or one location) back from storage and compare each file's "
      "checksum. "
      "Runs in the background; get_backup shows verify_status and verify_msg when it ends. Only successful "
      "or "
      "partial backups. Needs the operator role and a token with full access.",
      {McpInt("backup_id", "Backup (run) id from list_backups.", true),
       McpInt("location_id",
              "Only this storage location (locations[].id in get_backup); default: every copy.")},
      McpRun({{"backup_id", kI}, {"location_id", kI}},
             [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
               std::string path = BRV_TRY(McpIDPath("/api/runs/%d/verify", a.Int("backup_id")));
               // Only success or failure of the request counts; its answer is dropped. A
               // location_id that was not given goes out as 0, which stands for every copy.
               BRV_TRY(c.Do("POST", path, Json{{"location_id", a.Int("location_id")}}));
               // Repeats the id because the result comes later and is read with get_backup.
               return Json{{"started", true}, {"backup_id", a.Int("backup_id")}};
             }));

  add("start_drill", "Start a restore drill", "POST /api/drills/{id}/run", true, false,
      "Run a restore drill now: restore a backup (the newest usable one, or backup_id) into the drill's "
      "sandbox "
      "server under temporary names, run its checks, then drop the temporary databases. Nothing on the "
      "source "
      "server is touched. Returns the drill run; follow it with get_drill_run and get_log. Needs the "
      "operator role "
      "and a token with full access.",
      {McpInt("drill_id", "Drill id from list_drills.", true),
       McpInt("backup_id", "Restore this backup instead of the newest one.")},
      McpRun({{"drill_id", kI}, {"backup_id", kI}}, [](McpCall& c, const McpArgs& a) -> base::Result<Json> {
        std::string path = BRV_TRY(McpIDPath("/api/drills/%d/run", a.Int("drill_id")));
        // A backup_id that was not given is sent as run_id 0, leaving the choice of backup to the
        // route. The drill run comes back untrimmed, and its id is what get_drill_run and get_log
        // take.
        Json dr = BRV_TRY(c.Do("POST", path, Json{{"run_id", a.Int("backup_id")}}));
        return Json{{"started", true}, {"drill_run", std::move(dr)}};
      }));
  return t;
}

}  // namespace brevane::api
