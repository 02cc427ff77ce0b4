// The official MCP SDK client against a running `brevane serve` over streamable HTTP: it connects
// with a real API token, lists the tools with their schemas, calls tools, and sees failures as
// isError results; a read-only token sees no action tool and a viewer cannot start a backup.

import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ApiClient, startServer } from "../../web/test/lib.mjs";

const ADMIN = { username: "admin", password: "Admin-pass-1234" };
let server;
let api;

before(async () => {
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password);
  await api.login(ADMIN.username, ADMIN.password);
});
after(async () => {
  if (server) await server.stop();
});

async function tokenFor(access, who = api, password = ADMIN.password) {
  const t = await who.post("/me/tokens", { name: `mcp ${access} ${Date.now()}`, access, password });
  return t.token;
}

async function connect(token) {
  const client = new Client({ name: "brevane-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(server.url + "/api/mcp"), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

const ALL = ["get_overview", "get_monitoring", "list_servers", "get_server", "list_jobs", "get_job", "list_backups",
  "get_backup", "get_log", "list_restores", "get_restore", "list_drills", "list_drill_runs", "get_drill_run",
  "plan_pitr", "run_backup", "verify_backup", "start_drill"];
// The setup tools a token without Manage access sees too: the storage looks, the schedule preview
// and the storage test.
const SETUP_READS = ["list_storages", "get_storage", "list_storage_types", "preview_schedule"];
const FULL = [...ALL, ...SETUP_READS, "test_storage"];

test("the SDK client negotiates, lists the tools with their schemas and calls them", async () => {
  const token = await tokenFor("full");
  const client = await connect(token);
  assert.equal(client.getServerVersion().name, "brevane");
  assert.match(client.getInstructions(), /Signed in as admin \(role admin\) with full access/);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), FULL);
  const log = tools.find((t) => t.name === "get_log");
  assert.deepEqual(log.inputSchema.required, ["kind", "id"]);
  assert.deepEqual(log.inputSchema.properties.kind.enum, ["backup", "restore", "drill_run", "log_archive"]);
  assert.equal(log.annotations.readOnlyHint, true);

  const ov = await client.callTool({ name: "get_overview", arguments: {} });
  assert.equal(ov.isError, undefined);
  assert.equal(typeof ov.structuredContent.version, "string");
  assert.deepEqual(JSON.parse(ov.content[0].text), ov.structuredContent);
  assert.ok(!ov.content[0].text.includes(token));

  const missing = await client.callTool({ name: "get_backup", arguments: { backup_id: 999 } });
  assert.equal(missing.isError, true);
  assert.equal(missing.content[0].text, "not found (GET /api/runs/999)");
  await client.close();
});

test("a read-only token lists no action tool and a viewer cannot start a backup", async () => {
  const readClient = await connect(await tokenFor("read"));
  const { tools } = await readClient.listTools();
  assert.deepEqual(tools.map((t) => t.name), [...ALL.slice(0, 15), ...SETUP_READS]);
  const refused = await readClient.callTool({ name: "verify_backup", arguments: { backup_id: 5 } });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^this API token is read-only.*\(POST \/api\/runs\/5\/verify\)$/);
  await readClient.close();

  const viewer = { username: "vera", password: "Viewer-pass-123" };
  await api.post("/users", { ...viewer, email: "", role: "viewer" });
  const v = new ApiClient(server);
  await v.login(viewer.username, viewer.password);
  const viewerClient = await connect(await tokenFor("full", v, viewer.password));
  const denied = await viewerClient.callTool({ name: "run_backup", arguments: { job_id: 3 } });
  assert.equal(denied.isError, true);
  assert.equal(denied.content[0].text,
    "you don't have permission to do this (requires role operator) (POST /api/jobs/3/run)");
  await viewerClient.close();
});
