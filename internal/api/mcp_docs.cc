// The system's own description of its interfaces, written at request time from the tables that
// drive it: GET /api/mcp/tools (the MCP tools with the role and token each needs) and
// GET /api/docs.md (a Markdown reference of every routed API route).

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/api/mcp.h"
#include "internal/api/routes_table.h"

namespace brevane::api {

namespace {

// Builds two descriptions of the server's interfaces from shared data: a JSON list of the MCP
// tools and a Markdown reference. The wording of each route is written by hand in one static
// table, while roles come from route_roles and token needs from ReadOnlyAllows() at request time.
// Both handlers first work out the origin with McpOrigin(), then put it in front of the addresses
// they print. ApiReference() takes its tool table from McpToolInfos(), the same rows the JSON
// answer carries, and then walks the sections, leaving out entries that route_roles does not hold.
// ApiDocRoutes() hands out the keys of the static table so that tests can compare them with the
// route table.
struct ApiDocEntry {
  // Method, space and path pattern, spelled exactly as the key in route_roles: ApiReference()
  // drops an entry whose key it does not find there. The view owns nothing, so it must point at
  // text that lives as long as the static table, as the string literals do.
  std::string_view route;
  // Markdown that goes into the reference as it stands. It owns its text because the `GET
  // /api/runs` entry is put together at run time, and a view of that temporary string would
  // dangle.
  std::string text;
};

// "query `a`, `b` (what it means), …" from a handler's own list of its parameters.
std::string QueryDoc(std::span<const QueryParam> params) {
  // The result has no full stop, so the caller adds its own. An empty list gives just the word and
  // a space.
  std::string out = "query ";
  for (size_t i = 0; i < params.size(); ++i) {
    // The separator goes before each name but the first, so none trails. Parameters `limit`
    // without a doc and `job_id` with the doc "one job" give: query `limit`, `job_id` (one job).
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", params[i].name);
    // A parameter whose name says enough may leave its doc empty, and then no empty brackets are
    // printed.
    if (!params[i].doc.empty()) out += fmt::format(" ({})", params[i].doc);
  }
  return out;
}
// One "###" heading of the reference with the routes below it. Sections and entries are printed in
// the order they are listed, so the order here is the reading order.
struct ApiDocSection {
  std::string_view title;
  // May be empty, as for Restores or Users: ApiReference() then prints no paragraph between the
  // heading and the first route.
  std::string_view intro;
  std::vector<ApiDocEntry> entries;
};

// Returns the one table that ApiDocRoutes() and ApiReference() both read. A new route needs an
// entry here, or the test that compares this table with the route table fails; a removed route
// must leave here too.
const std::vector<ApiDocSection>& ApiDocSections() {
  // Built on the first call, which C++ guarantees to happen once even when requests come in at the
  // same time, and then only read. QueryDoc(RunListQuery()) therefore runs once, and its text
  // stays the same until the process ends.
  static const std::vector<ApiDocSection> sections = {
      {"Overview and monitoring",
       "Start here to answer \"is everything backed up?\".",
       {{"GET /api/dashboard",
         "Counts of servers, jobs and backups; every job's last result, last successful backup, freshness "
         "(`stale`, `due_at`) and next run; the tasks running now; the 12 newest backups; and the current "
         "`warnings` (failed jobs, overdue backups, log archiving problems, failed restore drills). "
         "Query `q` (job or server name), `attention=1` (only the jobs that need a person), `limit` "
         "(1 to 500) and `offset` answer one page of the job rows, with `jobs_total` and "
         "`attention_total`."},
        {"GET /api/activity",
         "The progress records of the tasks running now (backups, verifications, copies, "
         "restores, drills)."}}},
      {"Backup jobs",
       "A job is what to back up (a server and its databases), how, where to and when. Create and update "
       "take a "
       "job object as `GET /api/jobs/{id}` returns it.",
       {{"GET /api/jobs",
         "Every job as a view: `job`, `running`, and when known `last_run`, `next_run` and "
         "`last_drill`. Query `q` (job or server name), `limit` (1 to 500) and `offset` answer one "
         "page of them as `items` with `total`."},
        {"POST /api/jobs",
         "Create a job from `name`, `server_id`, `method`, `db_mode`, `databases`, `schedule`, "
         "`compression`, `targets`, `retention`, `options` and the other members; answers the "
         "job view."},
        {"GET /api/jobs/{id}", "One job view; 404 when missing."},
        {"PUT /api/jobs/{id}",
         "Replace a job's settings (body as for creating); an empty `passphrase` keeps the "
         "stored one. Answers the job view."},
        {"DELETE /api/jobs/{id}", "Delete a job that is not running, with its backups."},
        {"POST /api/jobs/{id}/run",
         "Start a backup now; body `{\"type\": \"full\"}` (or incremental, "
         "differential). Answers the new run; 409 when the job already runs."},
        {"POST /api/jobs/{id}/toggle", "Switch the job's schedule on or off."},
        {"POST /api/cron/preview",
         "Check a cron expression `expr`: `valid`, the `next` five times, and the "
         "freshness window it gives. Changes nothing."}}},
      {"Backups",
       "A backup (a *run*) is one execution of a job: its files with SHA-256, its copies on each storage, "
       "its "
       "verification and drills.",
       {{"GET /api/runs", "Runs newest first as `items` with `total`; " + QueryDoc(RunListQuery()) + "."},
        {"GET /api/runs/{id}",
         "One run with its live `task`, `drill_runs`, the job's `drills`, `dependents` and "
         "the incremental `chain`."},
        {"GET /api/runs/{id}/log", "The run's log from `offset` (or `tail=1`): `data` and `next`."},
        {"POST /api/runs/{id}/cancel", "Cancel a running backup."},
        {"POST /api/runs/{id}/verify",
         "Read every copy (or `location_id`) back and compare checksums, in the "
         "background."},
        {"POST /api/runs/{id}/delete", "Delete a backup and its stored copies."},
        {"POST /api/runs/{id}/restore",
         "Restore the backup into a server with the given target and options, in "
         "the background; answers the restore."},
        {"POST /api/runs/{id}/restore-check", "Check a restore's target and options before starting it."},
        {"POST /api/runs/{id}/copy", "Copy the backup to another storage."},
        {"GET /api/runs/{id}/download",
         "One file of the backup (`file`), as stored or decoded (`decode=1`)."}}},
      {"Restores",
       "",
       {{"GET /api/restores", "Restores newest first as `items` with `total`; `limit`, `offset`."},
        {"GET /api/restores/{id}", "One restore and its progress while it runs."},
        {"GET /api/restores/{id}/log", "The restore's log: `data` and `next`."},
        {"POST /api/restores/{id}/cancel", "Cancel a running restore."}}},
      {"Log archiving and point-in-time recovery",
       "Jobs can archive the database's log continuously (MySQL / MariaDB binlogs, PostgreSQL WAL, SQL "
       "Server log "
       "backups) to restore to any moment after a backup.",
       {{"GET /api/binlog",
         "One entry per job that archives logs: method, state, `stats` and the archiver's "
         "`status`."},
        {"GET /api/jobs/{id}/binlogs", "The job's archived log files."},
        {"GET /api/jobs/{id}/binlog/log", "The log of the job's archiver: `data` and `next`."},
        {"POST /api/jobs/{id}/binlog/rotate", "Close the current archived file now."},
        {"POST /api/jobs/{id}/binlog/restart", "Restart the job's archiver."},
        {"POST /api/pitr/plan",
         "Preview a point-in-time recovery for `job_id` or `run_id` and a `target`: the "
         "base backup, the log files and warnings. Changes nothing."}}},
      {"Restore drills",
       "A drill restores a backup into a sandbox and runs checks on it, on a schedule or on demand.",
       {{"GET /api/drills", "Drill views; query `job_id`."},
        {"POST /api/drills",
         "Create a drill from `name`, `job_id`, `target_server_id`, `schedule`, "
         "`assertions` and `options`; answers the drill view."},
        {"GET /api/drills/{id}", "One drill view with `last_run`, `next_at` and any `problem`."},
        {"PUT /api/drills/{id}", "Replace a drill's settings (body as for creating)."},
        {"DELETE /api/drills/{id}", "Delete a drill and its runs."},
        {"POST /api/drills/{id}/run",
         "Run the drill now on the newest usable backup or `run_id`; answers the "
         "drill run."},
        {"GET /api/drill-runs",
         "Drill runs as `items` with `total`; query `drill_id`, `job_id`, `run_id`, "
         "`limit`, `offset`."},
        {"GET /api/drill-runs/{id}", "One drill run: every check with its result, the restore time (RTO)."},
        {"GET /api/drill-runs/{id}/log", "The drill run's log: `data` and `next`."},
        {"POST /api/drill-runs/{id}/cancel", "Cancel a running drill."}}},
      {"Database servers",
       "Passwords are never returned; on update, an empty password keeps the stored one.",
       {{"GET /api/servers", "Every server record, with `has_password` instead of the password."},
        {"POST /api/servers",
         "Add a server: `engine`, `name`, `host`, `port`, `username`, `password`, "
         "`tls_mode` and the others; answers the record."},
        {"POST /api/servers/test", "Connect to an unsaved server record and report what works."},
        {"GET /api/servers/{id}", "One server record; 404 when missing."},
        {"PUT /api/servers/{id}",
         "Replace a server's settings; moving it or weakening TLS needs the password "
         "again."},
        {"DELETE /api/servers/{id}", "Delete a server no job uses."},
        {"GET /api/servers/{id}/info",
         "Connect now and answer `ok` with the inspection `info` and method "
         "`support`, or `error`."},
        {"GET /api/engines", "The database engines with their methods and defaults."}}},
      {"Agents",
       "Database hosts that connect out to Brevane over HTTPS instead of opening a port.",
       {{"GET /api/agents", "Every agent with its connection state and what it reports."},
        {"POST /api/agents", "Create an agent; its key is answered once."},
        {"PUT /api/agents/updates", "The automatic update setting of agents."},
        {"PUT /api/agents/{id}", "Rename an agent or change its settings."},
        {"POST /api/agents/{id}/rotate",
         "Give the agent a new key (answered once); the old one stops working."},
        {"POST /api/agents/{id}/update", "Update the agent's program now."},
        {"POST /api/agents/{id}/update/cancel", "Cancel a pending update of the agent."},
        {"DELETE /api/agents/{id}", "Delete an agent and cut its connections."}}},
      {"WireGuard",
       "The built-in WireGuard server that database hosts can join.",
       {{"GET /api/wireguard", "The WireGuard settings and its peers' status."},
        {"PUT /api/wireguard", "Change the WireGuard settings."},
        {"POST /api/wireguard/peers", "Add a peer."},
        {"PUT /api/wireguard/peers/{id}", "Change a peer."},
        {"POST /api/wireguard/peers/{id}/rotate", "Give a peer new keys."},
        {"DELETE /api/wireguard/peers/{id}", "Remove a peer."}}},
      {"Storage",
       "Where backups go. Secret fields come back as `__SECRET_UNCHANGED__`: send that value back to keep "
       "the "
       "stored secret.",
       {{"GET /api/storage-types", "The storage types with their fields, and the `oauth_callback` address."},
        {"GET /api/storages", "Every storage with its last test and the jobs that use it, without settings."},
        {"POST /api/storages",
         "Add a storage: `name`, `type`, `config`; answers the storage with its masked "
         "`config`."},
        {"POST /api/storages/test", "Test unsaved storage settings."},
        {"GET /api/storages/{id}", "One storage with its masked `config`."},
        {"PUT /api/storages/{id}",
         "Replace a storage's settings; `__SECRET_UNCHANGED__` keeps a stored secret."},
        {"DELETE /api/storages/{id}", "Delete a storage no job writes to."},
        {"POST /api/storages/{id}/test", "Test a saved storage: write, read and delete a file."},
        {"GET /api/storages/{id}/browse", "List the folders and files of a storage under `path`."},
        {"GET /api/storages/{id}/usage", "What the storage holds, per job."},
        {"POST /api/storages/{id}/import", "Import backups found on the storage into the catalogue."},
        {"POST /api/oauth/start", "Start the browser authorisation of a cloud drive."},
        {"POST /api/oauth/exchange", "Exchange an authorisation code for the drive's token."},
        {"GET /api/oauth/result", "The token an authorisation brought back."},
        {"GET /api/oauth/callback", "Where the cloud provider sends the browser back."}}},
      {"Notifications",
       "Channels (email, Telegram, Slack, Discord, webhooks) that report failures, successes and alerts.",
       {{"GET /api/notify-types", "The channel types with their fields."},
        {"GET /api/notifications", "Every channel with masked secrets."},
        {"POST /api/notifications", "Add a channel."},
        {"PUT /api/notifications/{id}", "Replace a channel's settings."},
        {"DELETE /api/notifications/{id}", "Delete a channel."},
        {"POST /api/notifications/{id}/test", "Send a test message through a saved channel."},
        {"POST /api/notifications/test", "Send a test message through unsaved settings."},
        {"POST /api/notifications/chats", "The chats a bot token can write to."},
        {"POST /api/notifications/digest", "Send the weekly digest now."},
        {"GET /api/digest/preview", "The weekly digest as it would be sent."}}},
      {"Users",
       "",
       {{"GET /api/users", "Every account with its role and state."},
        {"POST /api/users", "Create an account: `username`, `password`, `email`, `role`."},
        {"PUT /api/users/{id}", "Change an account's role, state, e-mail or password."},
        {"DELETE /api/users/{id}", "Delete an account."},
        {"POST /api/users/{id}/reset-2fa", "Remove an account's second factor."}}},
      {"Your account and API tokens",
       "",
       {{"GET /api/me", "The signed-in account."},
        {"POST /api/me/password", "Change your password."},
        {"POST /api/me/totp/setup", "Start enrolling a TOTP second factor."},
        {"POST /api/me/totp/enable", "Turn the second factor on with a code."},
        {"POST /api/me/totp/disable", "Turn the second factor off."},
        {"GET /api/me/tokens", "Your API tokens (name, access, prefix, times)."},
        {"POST /api/me/tokens",
         "Create a token: `name`, `access` (read, full, manage), `expires_days`, "
         "`password`; the `token` is answered once."},
        {"DELETE /api/me/tokens/{id}", "Revoke one of your tokens."},
        {"POST /api/me/logout-others", "End your other sessions."}}},
      {"Settings and system",
       "",
       {{"GET /api/settings", "The run-time settings."},
        {"PUT /api/settings", "Change the run-time settings."},
        {"POST /api/settings/metrics-token", "Create the token of the metrics endpoint (answered once)."},
        {"GET /api/branding/logo", "The instance's logo."},
        {"PUT /api/branding/logo", "Replace the logo."},
        {"DELETE /api/branding/logo", "Remove the logo."},
        {"GET /api/settings/sso", "The single sign-on settings, the client secret masked."},
        {"PUT /api/settings/sso", "Change the single sign-on settings."},
        {"POST /api/settings/sso/test", "Check the identity provider's discovery document."},
        {"GET /api/system", "Version, platform, data folder and the backup tools found."},
        {"POST /api/system/tools/refresh", "Look for the backup tools again."},
        {"GET /api/system/tools/install", "The tool installer's state."},
        {"POST /api/system/tools/install", "Install backup tools."},
        {"POST /api/system/tools/install/cancel", "Cancel the installation."},
        {"GET /api/update", "The update state and the newest release."},
        {"POST /api/update/check", "Check for a new release now."},
        {"POST /api/update/install",
         "Install the newest release; `force` also installs one that is not newer, and `accept_loss` "
         "confirms the loss of an older version's install that puts an older catalogue back "
         "(`state.loss` says what is lost)."},
        {"POST /api/update/cancel", "Cancel a pending installation."},
        {"POST /api/update/rollback", "Go back to the previous version."},
        {"GET /api/audit", "The audit log, newest first; `limit`, `offset`, `q`."}}},
      {"AI assistants and this reference",
       "",
       {{"POST /api/mcp",
         "The MCP endpoint (streamable HTTP, JSON-RPC, no sessions). API tokens only, see *AI assistants "
         "(MCP)* "
         "above."},
        {"GET /api/mcp/tools", "The MCP tools with what each does and the role and token access it needs."},
        {"GET /api/docs.md", "This reference, in Markdown."}}},
      {"Signing in (web UI)",
       "The browser's sign-in. Scripts and assistants use an API token instead.",
       {{"GET /api/auth/status",
         "Whether setup is done, who is signed in, and the features this build serves."},
        {"POST /api/auth/setup", "Create the first admin with the one-time setup token."},
        {"POST /api/auth/login", "Sign in with `username`, `password` (and `totp`)."},
        {"POST /api/auth/logout", "Sign out."},
        {"GET /api/auth/sso/start", "Start single sign-on."},
        {"GET /api/auth/sso/callback", "Where the identity provider sends the browser back."},
        {"POST /api/auth/sso/totp", "The second factor after single sign-on."}}},
  };
  return sections;
}

// An empty role is how route_roles marks a route that asks for no account role; the reader gets a
// word instead of a blank.
std::string RoleLabel(const std::string& role) { return role.empty() ? "public" : role; }

// Says which kind of API token a route accepts, for the line under its heading. The first rule
// that fits wins, so the order of the tests matters.
std::string TokenLabel(std::string_view route, const std::string& role) {
  // Must come before the empty-role test. This route is public in the role table, yet its callers
  // need a token, and the next line would print "no token needed" for it.
  if (route == "POST /api/mcp") return "any API token";
  if (role.empty()) return "no token needed";
  // Asks the rule itself instead of judging by the HTTP method, because the two differ: `POST
  // /api/pitr/plan` is open to read-only tokens, while `GET /api/runs/{id}/download` is not.
  if (ReadOnlyAllows(route)) return "read-only or full-access token";
  return "full-access token";
}

// Shortens a tool description to fit a table cell. A sentence ends at a full stop followed by a
// space, so "docs.md" is not cut, but an abbreviation with a space after it would be.
std::string FirstSentence(const std::string& d) {
  size_t at = d.find(". ");
  // The cut leaves the full stop out: "Lists jobs. Paged." becomes "Lists jobs". Without a match
  // the whole text is kept.
  std::string s = at == std::string::npos ? d : d.substr(0, at);
  // Matters mainly for a description of one sentence, where no space follows the last full stop:
  // "Lists jobs." also becomes "Lists jobs", so cells end alike.
  if (s.ends_with('.')) s.pop_back();
  return s;
}

}  // namespace

// The documented routes, for the tests that hold the reference to the route table.
std::vector<std::string> ApiDocRoutes() {
  std::vector<std::string> out;
  // Repeated routes are kept, not merged, because the test compares the length of this list with
  // the number of routes to find an entry written twice.
  for (const auto& s : ApiDocSections())
    for (const auto& e : s.entries) out.emplace_back(e.route);
  return out;
}

// Joins each MCP tool with the role of the REST route it runs, giving one JSON object per tool in
// the order of McpTools(). Serves both the JSON answer and the Markdown table, so the two can't
// disagree. `who` may be null, and then no tool is marked available.
Json Web::McpToolInfos(const AuthInfo* who) {
  Json out = Json::array();
  for (const McpTool& t : McpTools(*this)) {
    // The role belongs to the route, not to the tool, so a tool's route must be spelled as in
    // route_roles. A change of role there shows here without an edit.
    auto it = route_roles.find(t.route);
    // A route that is not in the map gets the same empty role as a public one; find() is used so
    // that the lookup adds no entry to the map.
    std::string role = it == route_roles.end() ? std::string() : it->second;
    Json o = Json::object();
    o["name"] = t.name;
    o["title"] = t.title;
    o["description"] = t.description;
    o["route"] = t.route;
    o["role"] = role;
    // True when the tool says it writes or when a read-only token would be refused on its route.
    // The second half keeps the list in line with the token check even if the tool's own flag is
    // unset.
    o["write"] = t.write || !ReadOnlyAllows(t.route);
    o["manage"] = t.manage;
    o["destructive"] = t.destructive;
    // Compares account roles only; the access of the token plays no part, so a viewer with a
    // full-access token still gets false for a tool that needs an operator. The null test comes
    // first because the rest reads through the pointer.
    o["available"] = who != nullptr && store::RoleLevel(who->user.role) >= store::RoleLevel(role);
    // Moved to spare a copy of the object; `o` is made afresh on the next turn and is not read
    // again in this one.
    out.push_back(std::move(o));
  }
  return out;
}

// Answers GET /api/mcp/tools: the addresses a client has to be set up with, then the tools as this
// caller may use them.
base::Status Web::McpToolsInfo(ResponseWriter& w, Request& r) {
  // Worked out once, so the three fields below agree. It is empty when no base URL is set and the
  // request came by a host name the server does not take as its own.
  const std::string origin = McpOrigin(*this, r);
  Json out = Json::object();
  out["endpoint"] = origin + "/api/mcp";
  out["docs"] = origin + "/api/docs.md";
  out["origin"] = origin;
  out["version"] = s.version;
  out["protocol_versions"] = McpProtocolVersions();
  // Passing the caller is what makes `available` differ from one account to the next; the other
  // members of a tool are the same for everyone.
  out["tools"] = McpToolInfos(AuthFrom(r));
  WriteJSON(w, 200, out);
  return {};
}

// Writes the whole reference into one string: introduction, fixed chapters on use, the MCP tool
// table, then the routes by section. It depends on the origin but not on who asks. An empty origin
// is valid and turns the addresses into paths.
std::string Web::ApiReference(const std::string& origin) {
  // For use in sentences only. Addresses are built from `origin` itself, because "this
  // server/api/docs.md" would be no address while the bare "/api/docs.md" still is a path.
  const std::string where = origin.empty() ? std::string("this server") : origin;
  std::string md;
  md += "# Brevane API reference\n\n";
  // The three placeholders are the version, the readable place and the raw origin, in that order.
  // The last one stands directly before a path.
  md += fmt::format(
      "Brevane {} at {} backs up MySQL, MariaDB, PostgreSQL and SQL Server databases on schedules, archives "
      "their "
      "logs for point-in-time recovery, restores them and tests backups with restore drills. This reference "
      "is "
      "written by the server itself and lists every route it serves: `GET {}/api/docs.md`.\n\n",
      s.version, where, origin);
  // Explains the bare paths to the reader, and is left out as soon as there is an origin. The
  // escapes are the UTF-8 bytes of an arrow; the space after them ends the escape, which would
  // otherwise swallow a following letter such as the B of "Base".
  if (origin.empty())
    md +=
        "No base URL is set, and this request came by an address that Brevane does not know as its own, "
        "so the addresses in this reference are paths: put the address you reach Brevane at in front of "
        "them. An admin sets the public address in **Settings \xe2\x86\x92 General \xe2\x86\x92 Base URL**; "
        "the "
        "reference, the MCP tool list and the links that MCP tools answer then use it.\n\n";
  md += "## Authentication\n\n";
  // Fixed prose that follows no table: when ReadOnlyAllows(), the roles or what Manage covers
  // change, these sentences have to be changed by hand, unlike the role and token lines further
  // down.
  md +=
      "- Create an API token on the web UI's **API & MCP** page (New token) or with `POST /api/me/tokens`, "
      "and send "
      "it as `Authorization: Bearer vq_…`. A token acts as the account that created it.\n"
      "- Tokens are read-only (the default: every GET route except downloads and OAuth, plus `POST "
      "/api/cron/preview` and `POST /api/pitr/plan`; they look and change nothing), full-access (everything "
      "the "
      "account's role can), or Manage (full access that MCP also lets set up and change jobs, drills, "
      "servers and "
      "storages; the same as full access over this API).\n"
      "- Roles from least to most: viewer (looks), operator (runs backups and restores, manages servers, "
      "storages, "
      "jobs and drills) and admin (users, settings, notifications, agents, WireGuard, updates). Each route "
      "names "
      "the lowest role it needs.\n"
      "- Requests with a token need no CSRF header (the web UI's session sends `X-CSRF-Token` on "
      "changes).\n\n";
  md += "## Conventions\n\n";
  // Appended as a plain literal, so the braces of the error example are single. Passed through
  // fmt::format they would have to be doubled, as in the examples below.
  md +=
      "- JSON in and out; a body only as `Content-Type: application/json`.\n"
      "- Errors are an HTTP status with `{\"error\": \"…\"}`: 400 invalid input, 401 no or invalid token, "
      "403 role "
      "too low or read-only token, 404 not found, 409 conflict (such as a job already running), 415 not "
      "JSON, 429 "
      "too many attempts, 503 while the system updates itself.\n"
      "- Ids are numbers; times are RFC 3339, such as `2026-10-20T09:30:00+02:00`.\n"
      "- Paged lists answer `items` and `total` and take `limit` and `offset`.\n"
      "- Logs answer `data` and `next`: send `next` back as `offset` to follow a running task, or `tail=1` "
      "to start "
      "at the end.\n"
      "- Secrets (database passwords, passphrases, storage keys, webhook addresses, tokens) are never "
      "returned.\n"
      "- Long tasks (backups, verifications, restores, drills) start in the background: the answer is the "
      "new "
      "object, to poll until its status is no longer queued or running.\n"
      "- Every change is written to the audit log with the account's name.\n\n";
  // Opens a code fence that the end of the next block closes. Text added between the two becomes
  // part of the shell example.
  md += "## Examples\n\n```bash\nTOKEN=vq_xxxxxxxxxxxxxxxx\n";
  // `{0}` repeats the one argument for each address, and the doubled braces come out as
  // {"type":"full"}. Addresses with a query string stand in double quotes, since a shell would
  // read a bare `&` as the end of the command.
  md += fmt::format(
      "# What needs attention\ncurl -H \"Authorization: Bearer $TOKEN\" {0}/api/dashboard\n"
      "# The failed backups of job 1\ncurl -H \"Authorization: Bearer $TOKEN\" "
      "\"{0}/api/runs?job_id=1&status=failed\"\n"
      "# Why backup 42 failed\ncurl -H \"Authorization: Bearer $TOKEN\" {0}/api/runs/42\n"
      "curl -H \"Authorization: Bearer $TOKEN\" \"{0}/api/runs/42/log?tail=1\"\n"
      "# Run job 1 now (full-access token)\ncurl -X POST -H \"Authorization: Bearer $TOKEN\" -H "
      "\"Content-Type: "
      "application/json\" -d '{{\"type\":\"full\"}}' {0}/api/jobs/1/run\n```\n\n",
      origin);
  md += "## AI assistants (MCP)\n\n";
  // The origin is the only placeholder. Where it is empty the endpoint reads `/api/mcp`, in step
  // with the `endpoint` member of the JSON answer.
  md += fmt::format(
      "Brevane is an MCP server at `{}/api/mcp` (streamable HTTP, bearer token header). For clients that "
      "start a "
      "local command, `brevane mcp` forwards standard input and output to it (settings `BREVANE_MCP_URL`, "
      "`BREVANE_MCP_TOKEN`). Each tool call runs the REST request named in the table with the token, so the "
      "same "
      "role check, read-only rule and audit log apply. A full-access token starts backups, verifications, "
      "drills "
      "and storage tests; the tools that set up and change jobs, drills, servers and storages need a token "
      "with "
      "Manage access. Restores, deletions and settings are not available over MCP, and no tool takes or "
      "returns a "
      "secret: a tool that leaves one unset answers `finish_url`, the web UI page where the user enters "
      "it.\n\n",
      origin);
  // The heading and the dashed line must be followed at once by the rows, as a blank line would
  // end the Markdown table.
  md += "| Tool | What it does | Role | Token | REST request |\n| --- | --- | --- | --- | --- |\n";
  // No caller is passed because the reference describes the tools for everyone: `available` comes
  // out false throughout and is not printed.
  for (const auto& t : McpToolInfos(nullptr)) {
    // The manage flag is asked first because a tool can carry both flags: `create_job` needs
    // Manage access and also writes, and testing `write` first would promise that full access is
    // enough.
    std::string token = t["manage"].get<bool>()  ? "Manage access"
                        : t["write"].get<bool>() ? "full access"
                                                 : "read-only or full";
    // Cell texts are not escaped, so the first sentence of a tool's description must hold no
    // vertical bar and no line break, either of which would break the row.
    md += fmt::format("| `{}` | {} | {} | {} | `{}` |\n", t["name"].get<std::string>(),
                      FirstSentence(t["description"].get<std::string>()), t["role"].get<std::string>(), token,
                      t["route"].get<std::string>());
  }
  // The last table row ended with one line break; the one that starts here makes the blank line
  // that closes the table.
  md += "\n## Routes\n\n";
  // Uses the readable form of the origin because it ends a sentence. The doubled braces print as
  // `{id}`, the way the route patterns write it.
  md += fmt::format("Paths are relative to {}. `{{id}}` is a number.\n\n", where);
  for (const auto& sec : ApiDocSections()) {
    md += fmt::format("### {}\n\n", sec.title);
    // The view is turned into a string first because std::string_view has no `+` with a literal
    // here.
    if (!sec.intro.empty()) md += std::string(sec.intro) + "\n\n";
    for (const auto& e : sec.entries) {
      auto it = route_roles.find(e.route);
      // Only routes that are really in the role map are printed, so the reference does not promise
      // one that is absent. The opposite case, a route without an entry, can't be seen from this
      // loop; the test on ApiDocRoutes() covers it.
      if (it == route_roles.end()) continue;
      // Heading, blank line, role and token, blank line, text. The bytes are a middle dot in
      // UTF-8, giving for example "viewer · read-only or full-access token". The tests read this
      // layout back, so a change here needs one in DocEntries() too.
      md += fmt::format("#### `{}`\n\n{} \xc2\xb7 {}\n\n{}\n\n", e.route, RoleLabel(it->second),
                        TokenLabel(e.route, it->second), e.text);
    }
  }
  // Written by hand because this route is not among the documented API routes. Its heading has the
  // same form as theirs, so a count of headings comes to one more than the number of routes.
  md += "### Outside /api\n\n#### `GET /metrics`\n\n";
  md +=
      "Prometheus metrics, off until enabled in **Settings \xe2\x86\x92 Monitoring** (its own bearer token, "
      "or this "
      "machine only).\n";
  return md;
}

// Answers GET /api/docs.md with a text made anew for each request, so a changed base URL or role
// shows at once.
base::Status Web::ApiDocsMarkdown(ResponseWriter& w, Request& r) {
  std::string md = ApiReference(McpOrigin(*this, r));
  // HTTP sends headers ahead of the body, so all of them are set before the status and the text go
  // out. The charset is named because the text holds arrows, dots and ellipses outside ASCII.
  w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
  // Lets a browser show the text in place, and suggests a file name for when the reader saves it.
  w.Header().Set("Content-Disposition", "inline; filename=\"brevane-api.md\"");
  // The text varies with the host the request came by and with the settings, so a kept copy could
  // show wrong addresses.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  return w.Write(md);
}

}  // namespace brevane::api
