// A restore drill that passes with a warning, against a real server and the MariaDB harness: the
// sandbox account may create and fill databases but not drop them, so the drill's copy stays on
// the sandbox and its cleanup check warns. The drill run's page, the drill list, the backup's page
// and the toast show that outcome in amber, as the restore page shows a restore that ended as a
// warning; a backup that ended "partial" has its note in amber on the backups list.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { startServer, ApiClient, openBrowser, signIn, pageReady, ADMIN, uniq } from "./lib.mjs";
import { H, mariadb, requireHarness, createDatabase, dropDatabase, addServer, addStorage, jobBody, waitRun, shots } from "./jobs-lib.mjs";

let server, api, s, db, src, sandbox, runId;
const user = uniq("nodrop").slice(0, 30);
const password = "Sandbox-" + uniq("pw");

function second(sql) {
  return execFileSync(
    "mariadb",
    ["--protocol=TCP", "-h", H.BRV_MARIADB_HOST || "127.0.0.1", "-P", H.BRV_MARIADB2_PORT, "-u", H.BRV_MARIADB_ROOT_USER, "-N", "-B", "-e", sql],
    { env: { ...process.env, MYSQL_PWD: H.BRV_MARIADB_ROOT_PASSWORD }, encoding: "utf8" },
  );
}

before(async () => {
  requireHarness();
  // Everything but DROP: the drill restores, and its copy cannot be dropped afterwards.
  second(`CREATE USER '${user}'@'%' IDENTIFIED BY '${password}'; GRANT ALL PRIVILEGES ON *.* TO '${user}'@'%';
    REVOKE DROP ON *.* FROM '${user}'@'%';`);
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  db = createDatabase();
  // Enough rows that the drill's restore takes a few seconds, so its page sees it end.
  mariadb(`CREATE TABLE \`${db}\`.bulk (id INT PRIMARY KEY, v VARCHAR(60)); INSERT INTO \`${db}\`.bulk SELECT seq, MD5(seq) FROM \`${db}\`.seq_1_to_400000;`);
  src = await addServer(api);
  sandbox = await api.post("/servers", { name: uniq("sandbox"), host: H.BRV_MARIADB_HOST || "127.0.0.1",
    port: Number(H.BRV_MARIADB2_PORT), username: user, password, tls_mode: "" });
  const store = await addStorage(api, server);
  // The dump drops no table of its own, so the restore needs no DROP.
  const job = (await api.post("/jobs", jobBody({ server_id: src.id, db_mode: "include", databases: [db],
    targets: [{ storage_id: store.id }], schedule: "", options: { extra_args: "--skip-add-drop-table" } }))).job;
  runId = (await api.post(`/jobs/${job.id}/run`)).id;
  const run = await waitRun(api, runId);
  assert.equal(run.status, "success", run.error);
  s = await openBrowser(server);
  await s.goto();
  await signIn(s, ADMIN);
});

after(async () => {
  if (s) await s.close();
  if (server) await server.stop();
  if (db) dropDatabase(db);
  try {
    // The drill's copies, which the sandbox account could not drop, and the account.
    const left = second(`SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE '${db}\\_\\_drill\\_%'`)
      .split("\n").filter(Boolean);
    second(left.map((d) => `DROP DATABASE IF EXISTS \`${d}\`;`).join(" ") + ` DROP USER IF EXISTS '${user}'@'%';`);
  } catch {
    // The harness may already be gone.
  }
});

test("a drill that passes with a warning is amber on its page, in the lists and in its toast", async () => {
  const { page, guard } = s;
  const drill = (await api.post("/drills", { name: uniq("Warned drill"), job_id: (await api.get(`/runs/${runId}`)).run.job_id,
    target_server_id: sandbox.id, databases: [db], enabled: false })).drill.id;
  const dr = (await api.post(`/drills/${drill}/run`)).id;
  // The page is open while the drill runs: its end is told by a toast.
  await s.goto(`#/drill-runs/${dr}`);
  await pageReady(page);
  let rec;
  for (let i = 0; i < 1200; i++) {
    const d = await api.get(`/drill-runs/${dr}`);
    rec = d.drill_run || d;
    if (rec.status !== "running") break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(rec.status, "passed", rec.error);
  const toast = page.locator(".toast.warn", { hasText: `Drill #${dr} passed with warnings` });
  await toast.waitFor({ timeout: 10000 });
  assert.ok((rec.checks || []).some((c) => c.kind === "cleanup" && c.status === "warning"), JSON.stringify(rec.checks));

  await page.waitForSelector(".drill-run h1 .badge.warn:has-text('Passed with warnings')");
  assert.equal(await page.locator(".drill-run h1 .badge.good").count(), 0);
  assert.match(await page.textContent(".drill-run .dr-warning"), /The backup restores, with warnings: Cleanup/);
  assert.equal(await page.locator(".drill-run .alert.good").count(), 0);
  await shots(page, "drillrun-warning");

  // The drill list's last result and the backup's drill runs.
  await s.goto("#/drills");
  await pageReady(page);
  await page.waitForSelector(`a[href="#/drill-runs/${dr}"] .badge.warn:has-text('Passed with warnings')`);
  await shots(page, "drills-warning");
  await s.goto(`#/runs/${runId}`);
  await pageReady(page);
  const row = page.locator(`tr[data-href="#/drill-runs/${dr}"]`);
  await row.locator(".badge.warn", { hasText: "Passed with warnings" }).waitFor();
  assert.match(await row.locator(".text-warn").textContent(), /Cleanup: could not drop/);
  await shots(page, "rundetail-drill-warning");
  guard.check("a drill with a warning");
});

test("a partial backup's note is amber on the backups list", async () => {
  const { page, guard } = s;
  const good = await addStorage(api, server);
  // A storage on a loopback port where nothing answers: its copy fails, the run is partial.
  const dead = await api.post("/storages", { name: uniq("unreachable"), type: "webdav",
    config: { url: "http://127.0.0.1:1/dav", vendor: "other" } });
  const job = (await api.post("/jobs", jobBody({ server_id: src.id, db_mode: "include", databases: [db], schedule: "",
    targets: [{ storage_id: good.id }, { storage_id: dead.id }] }))).job;
  const id = (await api.post(`/jobs/${job.id}/run`)).id;
  const run = await waitRun(api, id);
  assert.equal(run.status, "partial", run.error);
  await s.goto("#/runs");
  await pageReady(page);
  const note = page.locator(`tr[data-key="run-${id}"] .run-error`);
  await note.waitFor();
  assert.match(await note.getAttribute("class"), /\bwarn\b/);
  assert.equal(await page.locator(`tr[data-key="run-${id}"] .badge.warn`).count(), 1);
  await shots(page, "runs-partial-warning");
  guard.check("a partial backup");
});
