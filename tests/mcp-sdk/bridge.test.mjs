// The official MCP SDK client over stdio to `brevane mcp`, which forwards to a running `brevane
// serve` with a real API token: `-check` names the account and its tools, the client lists the
// tools through the bridge, a backup of a MariaDB database started with run_backup shows its log
// through get_log, and a restore drill started with start_drill passes. Plain HTTP to another
// host is refused before the token leaves the machine.

import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ApiClient, BREVANE_BIN, startServer, sleep } from "../../web/test/lib.mjs";
import { H, requireHarness, createDatabase, dropDatabase, addServer, addStorage, jobBody } from "../../web/test/jobs-lib.mjs";

const ADMIN = { username: "admin", password: "Admin-pass-1234" };
let server;
let api;
let token;
let db;
let noEnv;

before(async () => {
  requireHarness();
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password);
  await api.login(ADMIN.username, ADMIN.password);
  token = (await api.post("/me/tokens", { name: "bridge", access: "full", password: ADMIN.password })).token;
  db = createDatabase();
  noEnv = path.join(server.tmp, "no-such-mcp.env");
});
after(async () => {
  if (db) dropDatabase(db);
  if (server) await server.stop();
});

// The environment of the bridge: nothing of the test's own BREVANE_* variables.
function bridgeEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith("BREVANE_")) env[k] = v;
  return { ...env, BREVANE_MCP_URL: server.url, BREVANE_MCP_TOKEN: token, ...extra };
}

function runBridge(args, env) {
  return new Promise((resolve) => {
    execFile(BREVANE_BIN, ["mcp", "-config", noEnv, ...args], { env }, (err, stdout, stderr) =>
      resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

const ALL = ["get_overview", "get_monitoring", "list_servers", "get_server", "list_jobs", "get_job", "list_backups",
  "get_backup", "get_log", "list_restores", "get_restore", "list_drills", "list_drill_runs", "get_drill_run",
  "plan_pitr", "run_backup", "verify_backup", "start_drill"];
// The setup tools a token without Manage access sees too: the storage looks, the schedule preview
// and the storage test.
const SETUP_READS = ["list_storages", "get_storage", "list_storage_types", "preview_schedule"];
const FULL = [...ALL, ...SETUP_READS, "test_storage"];

test("mcp -check prints OK, the account line and the tools", async () => {
  const r = await runBridge(["-check"], bridgeEnv());
  assert.equal(r.code, 0, r.stderr);
  const lines = r.stdout.trimEnd().split("\n");
  assert.equal(lines.length, 3, r.stdout);
  assert.match(lines[0], new RegExp(`^OK: Brevane \\S+ at ${server.url.replace(/[.]/g, "\\.")}/api/mcp \\(MCP 2025-11-25\\)$`));
  assert.equal(lines[1], "Signed in as admin (role admin) with full access: you can also start backups, verifications and restore drills (ask the user first)");
  assert.equal(lines[2], `${FULL.length} tools: ${FULL.join(", ")}`);
});

test("the bridge refuses to send the token unencrypted to another host, and a wrong token", async () => {
  const plain = await runBridge(["-check"], bridgeEnv({ BREVANE_MCP_URL: "http://brevane.invalid:8080" }));
  assert.equal(plain.code, 1);
  assert.match(plain.stderr, /^brevane mcp: http:\/\/brevane\.invalid:8080\/api\/mcp would send the API token unencrypted/m);
  const insecure = await runBridge(["-check"], bridgeEnv({ BREVANE_MCP_URL: "http://brevane.invalid:8080", BREVANE_MCP_INSECURE: "1" }));
  assert.equal(insecure.code, 1, "the insecure switch does not open plain HTTP to another host");
  assert.match(insecure.stderr, /would send the API token unencrypted/);
  const wrong = await runBridge(["-check"], bridgeEnv({ BREVANE_MCP_TOKEN: "vq_" + "x".repeat(40) }));
  assert.equal(wrong.code, 1);
  assert.match(wrong.stderr, /^brevane mcp: Brevane refused the API token: invalid API token$/m);
});

async function connect() {
  const transport = new StdioClientTransport({ command: BREVANE_BIN, args: ["mcp", "-config", noEnv], env: bridgeEnv(), stderr: "pipe" });
  const client = new Client({ name: "brevane-bridge-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

async function call(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, undefined, `${name}: ${r.content?.[0]?.text}`);
  return r.structuredContent;
}

test("through the bridge run_backup backs up a MariaDB database, get_log shows its log, and a drill passes", async () => {
  const client = await connect();
  try {
    assert.equal(client.getServerVersion().name, "brevane");
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), FULL);

    const srv = await addServer(api);
    const storage = await addStorage(api, server);
    const job = (await api.post("/jobs", jobBody({ server_id: srv.id, db_mode: "include", databases: [db],
      targets: [{ storage_id: storage.id }], options: { verify_mode: "off" } }))).job;

    const started = await call(client, "run_backup", { job_id: job.id });
    assert.equal(started.started, true);
    const runId = started.backup.id;
    let run;
    for (;;) {
      run = await call(client, "get_backup", { backup_id: runId });
      if (!run.task && !["queued", "running"].includes(run.run.status)) break;
      await sleep(200);
    }
    assert.equal(run.run.status, "success", JSON.stringify(run.run));
    const log = await call(client, "get_log", { kind: "backup", id: runId, lines: 2000 });
    assert.notEqual(log.log, "(the log is empty or does not exist)");
    assert.match(log.log, new RegExp(db));
    assert.ok(log.lines > 1);

    const sandbox = await api.post("/servers", { name: "sandbox", engine: "mysql", host: H.BRV_MARIADB_HOST || "127.0.0.1",
      port: Number(H.BRV_MARIADB2_PORT), username: H.BRV_MARIADB_ROOT_USER, password: H.BRV_MARIADB_ROOT_PASSWORD });
    const drill = (await api.post("/drills", { name: "bridge drill", job_id: job.id, target_server_id: sandbox.id, enabled: false })).drill;
    const dr = await call(client, "start_drill", { drill_id: drill.id });
    assert.equal(dr.started, true);
    let result;
    for (;;) {
      result = await call(client, "get_drill_run", { drill_run_id: dr.drill_run.id });
      if (!result.task && result.drill_run.status !== "running") break;
      await sleep(200);
    }
    assert.equal(result.drill_run.status, "passed", JSON.stringify(result.drill_run));
    const drillLog = await call(client, "get_log", { kind: "drill_run", id: dr.drill_run.id });
    assert.notEqual(drillLog.log, "(the log is empty or does not exist)");
  } finally {
    await client.close();
  }
});
