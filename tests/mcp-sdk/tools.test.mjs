// Every MCP tool through the official SDK client, with a token of each role and access: each input
// schema compiles in a JSON Schema validator and takes the arguments sent, each answer holds what
// the tool's description promises (checked against a schema of its own), a refusal is the one the
// role or token calls for, and after every action and set-up tool the catalogue, read through the
// JSON API, shows the change (or, when refused, no change at all). Needs the MariaDB harness: the
// actions back up, verify and drill a real database.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import AjvModule from "ajv";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ApiClient, startServer, sleep, uniq } from "../../web/test/lib.mjs";
import { H, requireHarness, createDatabase, dropDatabase, addServer, jobBody, waitRun } from "../../web/test/jobs-lib.mjs";

const Ajv = AjvModule.default || AjvModule;
// The tools' own schemas are compiled strictly (an unknown keyword, a required member without a
// property fails); the answer schemas below name only what they promise.
const ajv = new Ajv({ strict: true, allErrors: true });
const answersAjv = new Ajv({ allErrors: true, strictRequired: false });
const ADMIN = { username: "admin", password: "Admin-pass-1234" };
const RANK = { viewer: 1, operator: 2, admin: 3 };
let server, api, db;
const ids = {};

before(async () => {
  requireHarness();
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password);
  await api.login(ADMIN.username, ADMIN.password);
  db = createDatabase();
  const src = await addServer(api);
  ids.server = src.id;
  const dir = path.join(server.tmp, "store");
  fs.mkdirSync(dir, { recursive: true });
  ids.local = (await api.post("/storages", { name: "here", type: "local", config: { path: dir } })).id;
  ids.dav = (await api.post("/storages", { name: "dav", type: "webdav", config: { url: "https://dav.example/x", user: "me" } })).id;
  // What only the web UI sets: a pre-command that no MCP change may drop.
  const job = await api.post("/jobs", jobBody({ server_id: ids.server, db_mode: "include", databases: [db], targets: [{ storage_id: ids.local }],
    options: { pre_command: "true", verify_mode: "off" }, schedule: "" }));
  ids.job = job.job.id;
  const run = await api.post(`/jobs/${ids.job}/run`, { type: "full" });
  assert.equal((await waitRun(api, run.id)).status, "success");
  ids.run = run.id;
  const drill = await api.post("/drills", { name: "weekly", job_id: ids.job, target_server_id: ids.server, databases: [db], enabled: false, schedule: "" });
  ids.drill = drill.drill.id;
  ids.drillRun = (await api.post(`/drills/${ids.drill}/run`, { run_id: 0 })).id;
  await waitDrill(ids.drillRun);
});
after(async () => {
  if (server) await server.stop();
  if (db) dropDatabase(db);
});

async function waitDrill(id) {
  for (;;) {
    const d = await api.get(`/drill-runs/${id}`);
    const dr = d.drill_run || d;
    if (!["queued", "running"].includes(dr.status)) return dr;
    await sleep(200);
  }
}
async function waitVerify(id) {
  for (;;) {
    const { run } = await api.get(`/runs/${id}`);
    const job = await api.get(`/jobs/${run.job_id}`);
    if (!["queued", "running"].includes(run.verify_status) && !job.running) return run;
    await sleep(200);
  }
}

// The catalogue's size, through the JSON API: what a refused call must leave as it was.
async function catalogueCounts() {
  const [servers, storages, jobs, drills, runs, drillRuns] = await Promise.all([
    api.get("/servers"), api.get("/storages"), api.get("/jobs"), api.get("/drills"), api.get("/runs?limit=1"), api.get("/drill-runs?limit=1"),
  ]);
  return { servers: servers.length, storages: storages.length, jobs: jobs.length, drills: drills.length, runs: runs.total, drill_runs: drillRuns.total };
}

// What each tool's description promises of a successful answer.
const obj = (required, properties = {}, extra = {}) => ({ type: "object", required, properties, ...extra });
const arr = (items) => ({ type: "array", items });
const int = { type: "integer" };
const str = { type: "string" };
const finishServer = { type: "string", pattern: "/#/servers\\?edit=\\d+$" };
const storageAnswer = obj(["id", "name", "type", "settings", "secrets_set", "secrets_not_set", "finish_url", "next_step"],
  { id: int, settings: { type: "object" }, secrets_set: arr(str), secrets_not_set: arr(str), finish_url: { type: "string", pattern: "/#/storages\\?edit=\\d+$" }, next_step: str });
const jobView = obj(["job"], { job: obj(["id", "name", "server_id", "method", "schedule", "options", "retention", "targets"], { id: int }) });
const drillView = obj(["drill"], { drill: obj(["id", "name", "job_id", "target_server_id", "schedule"], { id: int }) });
const ANSWERS = {
  get_overview: obj(["version", "stats", "jobs", "running_tasks", "recent_backups", "warnings"], { version: str, jobs: arr({ type: "object" }), recent_backups: arr(obj(["id", "status"])) }),
  get_monitoring: obj(["jobs", "warnings", "log_archiving"], { jobs: arr(obj(["id", "name"])), log_archiving: arr({ type: "object" }) }),
  list_servers: obj(["servers"], { servers: arr(obj(["id", "engine", "name", "username", "has_password"], { has_password: { type: "boolean" } }, { not: { anyOf: [{ required: ["password"] }, { required: ["restore_password"] }] } })) }),
  get_server: obj(["server", "connection"], { server: obj(["id", "engine", "name"]), connection: obj(["ok"], { ok: { const: true } }) }),
  list_jobs: obj(["jobs"], { jobs: arr(jobView) }),
  get_job: jobView,
  list_backups: obj(["total", "backups"], { total: int, backups: arr(obj(["id", "job_id", "status", "started_at"])) }),
  get_backup: obj(["run"], { run: obj(["id", "status", "files", "locations"], { files: arr({ type: "object" }) }, { not: { anyOf: [{ required: ["uuid"] }, { required: ["job_uuid"] }] } }) }),
  get_log: obj(["kind", "id", "lines", "earlier_lines_omitted", "log"], { lines: int, earlier_lines_omitted: { type: "boolean" }, log: str }),
  list_restores: obj(["total", "restores"], { total: int }),
  get_restore: obj(["id", "status"]),
  list_drills: obj(["drills"], { drills: arr({ type: "object" }) }),
  list_drill_runs: obj(["total", "drill_runs"], { total: int, drill_runs: arr(obj(["id", "status"])) }),
  get_drill_run: obj(["drill_run"], { drill_run: obj(["id", "drill_id", "status"]) }),
  plan_pitr: { type: "object" },
  run_backup: obj(["started", "backup"], { started: { const: true }, backup: obj(["id", "job_id", "status"]) }),
  verify_backup: obj(["started", "backup_id"], { started: { const: true }, backup_id: int }, { additionalProperties: false }),
  start_drill: obj(["started", "drill_run"], { started: { const: true }, drill_run: obj(["id", "status"]) }),
  list_storages: obj(["storages"], { storages: arr(obj(["id", "name", "type"])) }),
  get_storage: obj(["id", "name", "type", "settings", "secrets_set", "secrets_not_set"], {}, { not: { required: ["next_step"] } }),
  list_storage_types: obj(["types"], { types: arr(obj(["type", "label", "fields"], { fields: arr(obj(["key", "label", "type"], { key: { type: "string", pattern: "^[a-z][a-z0-9_]*$" } })) })) }),
  preview_schedule: obj(["valid", "next"], { valid: { const: true }, next: arr(str) }),
  test_storage: obj(["ok"], { ok: { const: true } }),
  create_server: obj(["server", "finish_url", "next_step"], { server: obj(["id", "name"], { id: int }), finish_url: finishServer, next_step: str }),
  update_server: obj(["server"], { server: obj(["id", "name", "notes"]) }),
  create_storage: storageAnswer,
  update_storage: storageAnswer,
  create_job: { allOf: [jobView, obj(["finish_url"], { finish_url: { type: "string", pattern: "/#/jobs/\\d+/edit$" } })] },
  update_job: { allOf: [jobView, obj(["changed"], { changed: arr(str) })] },
  create_drill: drillView,
  update_drill: drillView,
};
const checkAnswer = Object.fromEntries(Object.entries(ANSWERS).map(([k, s]) => [k, answersAjv.compile(s)]));

// The arguments of each tool for one caller (names made unique by the caller's tag), and what
// the JSON API must show after a successful call.
function plan(tag) {
  return {
    get_overview: {}, get_monitoring: {}, list_servers: {},
    get_server: { server_id: ids.server, check_connection: true },
    list_jobs: {}, get_job: { job_id: ids.job },
    list_backups: { job_id: ids.job, status: "success", limit: 5 },
    get_backup: { backup_id: ids.run },
    get_log: { kind: "backup", id: ids.run, lines: 20 },
    list_restores: {}, get_restore: { restore_id: 1 },
    list_drills: { job_id: ids.job }, list_drill_runs: { drill_id: ids.drill }, get_drill_run: { drill_run_id: ids.drillRun },
    plan_pitr: { job_id: ids.job, target_type: "latest" },
    run_backup: { job_id: ids.job, type: "full" },
    verify_backup: { backup_id: ids.run },
    start_drill: { drill_id: ids.drill },
    list_storages: {}, get_storage: { storage_id: ids.dav }, list_storage_types: {},
    preview_schedule: { expr: "30 1 * * 1-5" },
    test_storage: { storage_id: ids.local },
    create_server: { name: `db-${tag}`, engine: "mysql", host: "127.0.0.1", port: 3306, username: "backup" },
    update_server: { server_id: ids.server, notes: `seen by ${tag}` },
    create_storage: { name: `dav-${tag}`, type: "webdav", config: { url: `https://dav.example/${tag}`, user: "me" } },
    update_storage: { storage_id: ids.dav, name: `dav-renamed-${tag}` },
    create_job: { name: `job-${tag}`, server_id: ids.server, method: "mysqldump", targets: [{ storage_id: ids.local }], enabled: false },
    update_job: { job_id: ids.job, options: { bwlimit: "10M" }, notify_success: true },
    create_drill: { name: `drill-${tag}`, job_id: ids.job, target_server_id: ids.server, enabled: false },
    update_drill: { drill_id: ids.drill, notify_success: true },
  };
}
// Tools whose success may still be a route's refusal here: no restore has been run, and the job
// archives no log for a point-in-time plan.
const ROUTE_MAY_REFUSE = new Set(["get_restore", "plan_pitr"]);

// What the JSON API shows after a successful action or set-up tool.
const AFTER = {
  async run_backup(out) {
    const run = await waitRun(api, out.backup.id);
    assert.equal(run.job_id, ids.job);
    assert.equal(run.trigger, "manual");
  },
  async verify_backup() {
    const run = await waitVerify(ids.run);
    assert.equal(run.verify_status, "ok");
  },
  async start_drill(out) {
    const dr = await waitDrill(out.drill_run.id);
    assert.equal(dr.drill_id, ids.drill);
  },
  async test_storage(out) {
    const st = await api.get(`/storages/${ids.local}`);
    assert.equal(st.last_test_ok, out.ok);
    assert.ok(st.last_test_at);
  },
  async create_server(out, args) {
    const s = await api.get(`/servers/${out.server.id}`);
    assert.equal(s.name, args.name);
    assert.equal(s.has_password, false);
  },
  async update_server(out, args) {
    const s = await api.get(`/servers/${ids.server}`);
    assert.equal(s.notes, args.notes);
    assert.equal(s.has_password, true, "the saved password stays");
  },
  async create_storage(out, args) {
    const s = await api.get(`/storages/${out.id}`);
    assert.equal(s.name, args.name);
    assert.equal(s.config.url, args.config.url);
  },
  async update_storage(out, args) {
    const s = await api.get(`/storages/${ids.dav}`);
    assert.equal(s.name, args.name);
  },
  async create_job(out, args) {
    const { job } = await api.get(`/jobs/${out.job.id}`);
    assert.equal(job.name, args.name);
    assert.equal(job.enabled, false);
    assert.equal(job.retention.keep_last, 7);
  },
  async update_job() {
    const { job } = await api.get(`/jobs/${ids.job}`);
    assert.equal(job.options.bwlimit, "10M");
    assert.equal(job.notify_success, true);
    assert.equal(job.options.pre_command, "true", "what only the web UI sets stays");
    assert.deepEqual(job.databases, [db]);
  },
  async create_drill(out, args) {
    const { drill } = await api.get(`/drills/${out.drill.id}`);
    assert.equal(drill.name, args.name);
  },
  async update_drill() {
    const { drill } = await api.get(`/drills/${ids.drill}`);
    assert.equal(drill.notify_success, true);
  },
};

async function userWithTokens(role) {
  let who = api;
  let password = ADMIN.password;
  if (role !== "admin") {
    const user = { username: `${role}-${uniq("u")}`, password: `${role}-Pass-12345` };
    await api.post("/users", { ...user, email: "", role });
    who = new ApiClient(server);
    await who.login(user.username, user.password);
    password = user.password;
  }
  const out = {};
  for (const access of ["read", "full", "manage"])
    out[access] = (await who.post("/me/tokens", { name: `${role} ${access}`, access, password })).token;
  return out;
}

async function connect(token) {
  const client = new Client({ name: "brevane-tools-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(server.url + "/api/mcp"), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

test("every tool, with a token of each role and access, keeps the promises of its schema and description", async () => {
  const info = await api.get("/mcp/tools");
  const catalogue = Object.fromEntries(info.tools.map((t) => [t.name, t]));
  assert.equal(info.tools.length, 31);
  assert.deepEqual(Object.keys(ANSWERS).sort(), Object.keys(catalogue).sort(), "every tool has its promised answer");

  // The admin's full listing: every schema compiles, and every argument sent validates against it.
  const adminTokens = await userWithTokens("admin");
  const lister = await connect(adminTokens.manage);
  const { tools } = await lister.listTools();
  await lister.close();
  assert.equal(tools.length, 31);
  const validate = {};
  for (const t of tools) {
    assert.equal(t.inputSchema.type, "object", t.name);
    assert.equal(t.inputSchema.additionalProperties, false, t.name);
    validate[t.name] = ajv.compile(t.inputSchema);
    assert.ok(!validate[t.name]({ not_a_member: 1 }), `${t.name} takes a member its schema lacks`);
    for (const r of t.inputSchema.required || []) assert.ok(r in t.inputSchema.properties, `${t.name} requires ${r}`);
  }

  const succeeded = new Set();
  for (const role of ["viewer", "operator", "admin"]) {
    const tokens = role === "admin" ? adminTokens : await userWithTokens(role);
    for (const access of ["read", "full", "manage"]) {
      const client = await connect(tokens[access]);
      const listed = new Set((await client.listTools()).tools.map((t) => t.name));
      const args = plan(`${role}-${access}`);
      for (const name of Object.keys(catalogue)) {
        const t = catalogue[name];
        const where = `${name} as ${role} with a ${access} token`;
        assert.ok(validate[name](args[name]), `${where}: ${JSON.stringify((validate[name].errors || []).slice(0, 3))}`);
        const before = await catalogueCounts();
        const res = await client.callTool({ name, arguments: args[name] });
        const text = res.content[0].text;
        const roleOK = RANK[role] >= RANK[t.role];
        const tokenOK = t.manage ? access === "manage" : !(t.write && access === "read");
        if (roleOK && tokenOK) assert.ok(listed.has(name), `${where}: usable but not listed`);
        if (t.manage && access !== "manage") {
          assert.equal(res.isError, true, where);
          assert.match(text, /changes Brevane's configuration: it needs an API token with Manage access/, where);
        } else if (!roleOK) {
          assert.equal(res.isError, true, where);
          assert.match(text, /^you don't have permission to do this \(requires role (operator|admin)\) \((GET|POST|PUT) \/api\//, where);
        } else if (!tokenOK) {
          assert.equal(res.isError, true, where);
          assert.match(text, /^this API token is read-only: create a token with full access in API & MCP \((POST|PUT) \/api\//, where);
        } else if (res.isError && ROUTE_MAY_REFUSE.has(name)) {
          assert.match(text, /\((GET|POST) \/api\/[^)]+\)$/, where);
        } else {
          assert.notEqual(res.isError, true, `${where}: ${text}`);
          assert.deepEqual(JSON.parse(text), res.structuredContent, where);
          assert.ok(checkAnswer[name](res.structuredContent), `${where}: ${JSON.stringify((checkAnswer[name].errors || []).slice(0, 3))} in ${text.slice(0, 400)}`);
          assert.ok(!text.includes(tokens[access]), `${where}: the answer holds the token`);
          succeeded.add(name);
          if (AFTER[name]) await AFTER[name](res.structuredContent, args[name]);
          // A tool that only looks (preview_schedule included) changes nothing.
          if (!t.write) assert.deepEqual(await catalogueCounts(), before, `${where}: a look changed the catalogue`);
          continue;
        }
        // A refused call changes nothing.
        assert.deepEqual(await catalogueCounts(), before, `${where}: refused, yet the catalogue changed`);
      }
      await client.close();
    }
  }
  for (const name of Object.keys(catalogue))
    if (!ROUTE_MAY_REFUSE.has(name)) assert.ok(succeeded.has(name), `${name} never answered what it promises`);
});
