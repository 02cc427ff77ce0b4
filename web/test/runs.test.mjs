// Backups, a backup's detail, the restore form, restores and restore drills, against a real
// server and the MariaDB harness: real backups, downloads, a restore and drills.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots as allShots, uniq, harnessEnv, sleep, unnamedControls } from "./lib.mjs";

const env = harnessEnv();
const skip = env.BRV_MARIADB_PORT ? false : "the MariaDB harness is not running";
const XSS = "<img src=x onerror=alert(1)>";

let server, api, s;
const ids = {};
const shop = uniq("uir_shop");
const crm = uniq("uir_crm");

function sql(port, statement) {
  return execFileSync("/usr/bin/mariadb", ["-h", env.BRV_MARIADB_HOST || "127.0.0.1", "-P", String(port),
    "-u", env.BRV_MARIADB_ROOT_USER, "-p" + env.BRV_MARIADB_ROOT_PASSWORD, "-N", "-B", "-e", statement], { encoding: "utf8" });
}

// A loopback port with nothing listening: the server of a failed backup.
async function closedPort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Polls the API (not the page) until the run has ended; the page is judged separately.
async function runEnded(id) {
  for (let i = 0; i < 1200; i++) {
    const d = await api.get("/runs/" + id);
    if (!["running", "queued"].includes(d.run.status) && !d.task) return d.run;
    await sleep(100);
  }
  throw new Error("backup #" + id + " did not end");
}

// Presses Tab until the element matching the selector has the focus.
async function tabTo(page, selector, max = 120) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((sel) => !!document.activeElement && document.activeElement.matches(sel), selector)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error("Tab never reached " + selector);
}

function jobBody(name, databases, targets, options = {}) {
  return { name, server_id: ids.primary, method: "mysqldump", db_mode: "include", databases, compression: "zstd",
    targets: targets.map((id) => ({ storage_id: id })), enabled: true, options: { verify_mode: "off", ...options } };
}

// Screenshots from the top of the page, so that the sticky bars sit where a reader sees them.
async function screenshots(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  return allShots(page, name);
}

before(async () => {
  if (skip) return;
  sql(env.BRV_MARIADB_PORT, `CREATE DATABASE ${shop}; CREATE TABLE ${shop}.orders (id INT PRIMARY KEY, v VARCHAR(40));
    USE ${shop}; INSERT INTO orders SELECT seq, CONCAT('order-', seq) FROM seq_1_to_2000;
    CREATE DATABASE ${crm}; USE ${crm}; CREATE TABLE contacts (id INT PRIMARY KEY); INSERT INTO contacts SELECT seq FROM seq_1_to_50;`);
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  const mk = (name, port) => api.post("/servers", { name, engine: "mysql", host: "127.0.0.1", port: Number(port),
    username: env.BRV_MARIADB_ROOT_USER, password: env.BRV_MARIADB_ROOT_PASSWORD });
  ids.primary = (await mk("primary", env.BRV_MARIADB_PORT)).id;
  ids.second = (await mk("second", env.BRV_MARIADB2_PORT)).id;
  ids.dead = (await mk("gone", await closedPort())).id;
  ids.local = (await api.post("/storages", { name: "local", type: "local", config: { path: path.join(server.tmp, "store") } })).id;
  // A WebDAV storage on a loopback port where nothing answers.
  ids.davStorage = (await api.post("/storages", { name: "unreachable", type: "webdav",
    config: { url: `http://127.0.0.1:${await closedPort()}/dav`, vendor: "other" } })).id;
  ids.job = (await api.post("/jobs", jobBody(XSS, [shop, crm], [ids.local]))).job.id;
  ids.run = (await api.post(`/jobs/${ids.job}/run`)).id;
  const run = await runEnded(ids.run);
  assert.equal(run.status, "success", run.error);
  const failJob = (await api.post("/jobs", { ...jobBody("Unreachable server", [], [ids.local]), db_mode: "all", server_id: ids.dead })).job.id;
  ids.failed = (await api.post(`/jobs/${failJob}/run`)).id;
  const twoJob = (await api.post("/jobs", jobBody("Two storages", [crm], [ids.local, ids.davStorage]))).job.id;
  ids.partial = (await api.post(`/jobs/${twoJob}/run`)).id;
  assert.equal((await runEnded(ids.failed)).status, "failed");
  assert.equal((await runEnded(ids.partial)).status, "partial");

  s = await openBrowser(server);
  await s.goto("#/runs");
  await signIn(s, ADMIN);
});

after(async () => {
  if (s) await s.close().catch(() => {});
  if (server) await server.stop();
  if (!skip) {
    for (const port of [env.BRV_MARIADB_PORT, env.BRV_MARIADB2_PORT])
      sql(port, [shop, crm, shop + "_restore", crm + "_restore"].map((d) => `DROP DATABASE IF EXISTS ${d};`).join(" "));
  }
});

test("the backups list filters by status, method and search, and shows catalogue text as text", { skip }, async () => {
  const { page, guard } = s;
  await s.goto("#/runs");
  assert.equal(await pageReady(page), "Backups");
  const rows = page.locator(".runs-table tbody tr");
  await rows.first().waitFor();
  assert.equal(await rows.count(), 3);
  assert.deepEqual(await unnamedControls(page), []);
  const mine = page.locator(`.runs-table tr[data-key="run-${ids.run}"]`);
  assert.equal((await mine.locator('td[data-label="Job"] .strong').textContent()).trim(), XSS);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  // The stored-copy chips: the unreachable storage of the partial run is marked. What its failed
  // upload may have left there could not be removed either, so the copy waits for its removal.
  const partialRow = page.locator(`.runs-table tr[data-key="run-${ids.partial}"]`);
  assert.equal(await partialRow.locator(".chip.warn").textContent(), "unreachable");
  assert.match(await partialRow.locator(".run-error").textContent(), /1\/2 storages failed/);
  assert.equal(await page.locator(`.runs-table tr[data-key="run-${ids.run}"] .run-error`).count(), 0);
  await screenshots(page, "runs");

  await page.selectOption("#runs-status", "failed");
  await page.waitForFunction(() => document.querySelectorAll(".runs-table tbody tr").length === 1);
  assert.match(await rows.first().textContent(), /Unreachable server/);
  await page.selectOption("#runs-status", "success");
  await page.waitForFunction((id) => document.querySelectorAll(".runs-table tbody tr").length === 1 &&
    !!document.querySelector(`tr[data-key="run-${id}"]`), ids.run);
  await page.selectOption("#runs-method", "mydumper");
  await page.waitForSelector(".empty");
  assert.match(await page.textContent(".empty"), /No backups match the filters/);
  await page.selectOption("#runs-method", "");
  await page.selectOption("#runs-status", "");
  await page.fill("#runs-q", "  two stor ");
  await page.waitForFunction((id) => document.querySelectorAll(".runs-table tbody tr").length === 1 &&
    !!document.querySelector(`tr[data-key="run-${id}"]`), ids.partial);
  await page.fill("#runs-q", "");
  await page.waitForFunction(() => document.querySelectorAll(".runs-table tbody tr").length === 3);

  // The job filter is preselected from the address.
  await s.goto(`#/runs?job_id=${ids.job}&status=success`);
  await pageReady(page);
  await page.waitForFunction((id) => !!document.querySelector(`tr[data-key="run-${id}"]`) &&
    document.querySelectorAll(".runs-table tbody tr").length === 1, ids.run);
  await page.waitForFunction((id) => document.getElementById("runs-job").value === String(id), ids.job);
  assert.equal(await page.inputValue("#runs-status"), "success");
  guard.check("backups list");
});

test("a backup's detail lists its databases and files, and downloads a file as stored and decoded", { skip }, async () => {
  const { page, guard } = s;
  await s.goto(`#/runs/${ids.run}`);
  await pageReady(page);
  await page.waitForSelector("#run-log .log-line, #run-log:not(:empty)");
  assert.match(await page.textContent(".run-head h1"), new RegExp(`#${ids.run}`));
  assert.match(await page.textContent(".run-head h1"), /Success/);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  const files = page.locator(".files-table tbody tr");
  assert.equal(await files.count(), 3); // two dumps and the manifest
  assert.match(await page.textContent("#rd-body"), /Files \(2\)/);
  assert.match(await page.textContent("#rd-body"), /Database \(2\)/);
  // The log of a good backup sits at the bottom.
  assert.equal(await page.locator("#rd-bottom #rd-logcard").count(), 1);
  const detail = await api.get("/runs/" + ids.run);
  const file = detail.run.files.find((f) => f.database === shop);
  const row = files.filter({ hasText: file.name });
  assert.equal((await row.locator("[data-hash]").textContent()).trim(), file.sha256.slice(0, 16));

  const [raw] = await Promise.all([page.waitForEvent("download"), row.locator("a", { hasText: "Download" }).click()]);
  const rawBytes = fs.readFileSync(await raw.path());
  assert.equal(crypto.createHash("sha256").update(rawBytes).digest("hex"), file.sha256);
  assert.match(raw.suggestedFilename(), new RegExp(`${file.name.replace(/\./g, "\\.")}$`));
  const [dec] = await Promise.all([page.waitForEvent("download"), row.locator("a", { hasText: ".sql" }).click()]);
  const text = fs.readFileSync(await dec.path(), "utf8");
  assert.match(text, /CREATE TABLE `orders`/);
  assert.match(text, /order-1999/);
  assert.match(dec.suggestedFilename(), new RegExp(`${shop}\\.sql$`));
  await screenshots(page, "rundetail");
  guard.check("backup detail");
});

test("the live log of a running backup is followed until it succeeds", { skip }, async () => {
  const { page, guard } = s;
  // The backup's pre-command waits for a file, so the page sees it running for as long as needed.
  const gate = path.join(server.tmp, uniq("gate"));
  const job = (await api.post("/jobs", jobBody("Waits for a gate", [crm], [ids.local],
    { pre_command: `echo waiting for the gate; while [ ! -e '${gate}' ]; do sleep 0.1; done` }))).job.id;
  const id = (await api.post(`/jobs/${job}/run`)).id;
  await s.goto(`#/runs/${id}`);
  await pageReady(page);
  await page.waitForSelector(".run-head .badge.info:has-text('Running')");
  await page.waitForFunction(() => /waiting for the gate/.test(document.getElementById("run-log").textContent), null, { timeout: 60000 });
  // While live, the log card sits right under the header and a cancel button is offered.
  assert.equal(await page.locator("#rd-top #rd-logcard").count(), 1);
  assert.equal(await page.locator('[data-act="cancel"]').count(), 1);
  await screenshots(page, "rundetail-live");
  fs.writeFileSync(gate, "");
  await page.waitForSelector(".run-head .badge.good:has-text('Success')", { timeout: 120000 });
  await page.waitForSelector(`.toast:has-text("Backup #${id} finished successfully")`);
  await page.waitForFunction(() => /RESULT: SUCCESS/.test(document.getElementById("run-log").textContent), null, { timeout: 30000 });
  assert.equal(await page.locator("#rd-bottom #rd-logcard").count(), 1);
  assert.equal(await page.locator('[data-act="cancel"]').count(), 0);
  guard.check("live backup");
});

test("a failed backup and a storage that does not answer show their errors", { skip }, async () => {
  const { page, guard } = s;
  await s.goto(`#/runs/${ids.failed}`);
  await pageReady(page);
  const alert = page.locator("#rd-body .alert.bad").first();
  assert.match(await alert.textContent(), /could not connect/i);
  // A failed backup keeps its log right under the header.
  assert.equal(await page.locator("#rd-top #rd-logcard").count(), 1);
  assert.equal(await page.locator('[data-act="copy"], [data-act="verify"]').count(), 0);
  await screenshots(page, "rundetail-failed");

  await s.goto(`#/runs/${ids.partial}`);
  await pageReady(page);
  assert.match(await page.locator("#rd-body .alert.warn").first().textContent(), /1\/2 storages failed/);
  const dav = page.locator("#rd-body .table tr", { hasText: "unreachable" });
  assert.match(await dav.locator(".badge").textContent(), /Removal pending/);
  assert.match(await dav.locator(".text-bad").textContent(), /connection refused/);
  // One good copy only: no per-copy delete button.
  assert.equal(await page.locator('[data-act="del-loc"]').count(), 0);
  await screenshots(page, "rundetail-partial");
  guard.check("failed backups");
});

test("a restore under new names is set up and started with the keyboard alone and followed to its end", { skip }, async () => {
  const { page, guard } = s;
  await s.goto(`#/runs/${ids.run}/restore`);
  await pageReady(page);
  // The source server is preselected: restoring there would overwrite both live databases.
  await page.waitForSelector(".target-check .alert.warn:has-text('Source server')");
  await page.waitForSelector(".overwrite:has-text('overwrite 2 live database(s)')");
  assert.deepEqual(await unnamedControls(page), []);
  await screenshots(page, "restore");

  await tabTo(page, "#rs-target");
  for (let i = 0; i < 5 && (await page.inputValue("#rs-target")) !== String(ids.second); i++) await page.keyboard.press("ArrowDown");
  assert.equal(await page.inputValue("#rs-target"), String(ids.second));
  await page.waitForSelector(".target-check .alert.info:has-text('Another instance')");
  await tabTo(page, "#rs-suffix");
  await page.keyboard.press("Enter");
  assert.equal(await page.inputValue(`.rs-as[data-db="${shop}"]`), shop + "_restore");
  assert.equal(await page.locator(".overwrite").count(), 0);
  await tabTo(page, "#rs-start");
  await page.keyboard.press("Enter");
  const dlg = page.locator(".modal:has-text('Confirm restore')");
  await dlg.waitFor();
  // Nothing is overwritten, so no word has to be typed; focus is on the confirm button.
  assert.equal(await dlg.locator('input[name="confirm_text"]').count(), 0);
  assert.match(await dlg.textContent(), new RegExp(`${shop} → ${shop}_restore`));
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Restore");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => /^#\/restores\/\d+$/.test(location.hash));
  await pageReady(page);
  await page.waitForSelector(".restore-detail .alert.good:has-text('Restore complete')", { timeout: 120000 });
  assert.match(await page.textContent(".restore-detail h1"), /Success/);
  assert.match(await page.textContent(".restore-detail .page-head p"), new RegExp(`→ second`));
  const kv = await page.textContent(".restore-detail .kv");
  assert.match(kv, new RegExp(`${shop} → ${shop}_restore`));
  await page.waitForFunction(() => /Restore|restore/.test(document.getElementById("rd-log").textContent));
  assert.equal(sql(env.BRV_MARIADB2_PORT, `SELECT COUNT(*) FROM ${shop}_restore.orders`).trim(), "2000");
  assert.equal(sql(env.BRV_MARIADB2_PORT, `SELECT COUNT(*) FROM ${crm}_restore.contacts`).trim(), "50");
  ids.restore = Number(page.url().split("/").pop());
  await screenshots(page, "restoredetail");
  guard.check("restore");
});

test("the restores list shows the restore and the new-restore dialog offers the backups", { skip }, async () => {
  const { page, guard } = s;
  await s.goto("#/restores");
  assert.equal(await pageReady(page), "Restores");
  const row = page.locator(`.restores-table tr[data-key="restore-${ids.restore}"]`);
  await row.waitFor();
  assert.equal((await row.locator('td[data-label="Backup"] a').textContent()).trim(), XSS);
  assert.equal((await row.locator('td[data-label="Target server"]').textContent()).trim(), "second");
  assert.equal((await row.locator('td[data-label="Kind"]').textContent()).trim(), "Logical");
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  await screenshots(page, "restores");
  await page.click("#new-restore");
  const dlg = page.locator(".modal:has-text('New restore')");
  await dlg.locator(".nr-list table").waitFor();
  // Failed backups are not offered; the good and the partial ones are.
  const all = (await api.get("/runs?live=1&limit=30")).items;
  const good = all.filter((r) => r.status === "success" || r.status === "partial");
  assert.ok(good.length < all.length);
  assert.equal(await dlg.locator(".nr-list tbody tr").count(), good.length);
  await dlg.locator("#nr-job").selectOption(String(ids.job));
  await page.waitForFunction(() => document.querySelectorAll(".nr-list tbody tr").length === 1);
  await screenshots(page, "restores-new");
  await dlg.locator("a:has-text('Restore')").click();
  await page.waitForFunction((id) => location.hash === `#/runs/${id}/restore`, ids.run);
  await pageReady(page);
  guard.check("restores list");
});

test("a drill is defined in the editor, run, and its result shown; refusals show next to their fields", { skip }, async () => {
  const { page, guard } = s;
  await s.goto(`#/drills/new?job=${ids.job}`);
  await pageReady(page);
  assert.equal(await page.inputValue("#de-job"), String(ids.job));
  assert.equal(await page.inputValue("#de-name"), XSS + " weekly drill");
  // The sandbox list holds only MySQL servers and prefers one that is not the job's own.
  assert.notEqual(await page.inputValue("#de-sandbox"), String(ids.primary));
  await page.selectOption("#de-sandbox", String(ids.primary));
  await page.waitForSelector("#de-same .alert.warn:has-text(\"the job's own server\")");
  await page.selectOption("#de-sandbox", String(ids.second));
  assert.equal(await page.locator("#de-same .alert").count(), 0);
  await page.click('[data-cron=""]');
  assert.equal(await page.inputValue("#de-cron"), "");
  assert.equal((await page.textContent("#de-cron-desc")).trim(), "Manual only");
  await page.click('[data-cron="0 4 * * *"]');
  await page.waitForSelector("#de-cron-next:has-text('Next runs:')");
  assert.deepEqual(await unnamedControls(page), []);

  // An empty name is refused before anything is sent; a refused query is shown at the assertions.
  await page.fill("#de-name", "");
  await page.click("#de-save");
  await page.waitForSelector("#de-name-err");
  await page.fill("#de-name", "Shop drill");
  await page.check(`.de-db[value="${shop}"]`);
  await page.click("#de-add");
  await page.fill(".de-a-name", "orders exist");
  await page.fill(".de-a-sql", "DELETE FROM orders");
  guard.expect("POST", "/api/drills", 400);
  await page.click("#de-save");
  await page.waitForSelector("#de-asserts-err");
  assert.match(await page.textContent("#de-asserts-err"), /an assertion must be one SELECT/);
  assert.match(await page.textContent("#de-dirty"), /Unsaved changes/);
  await page.fill(".de-a-sql", "SELECT COUNT(*) = 2000 FROM orders");
  await screenshots(page, "drilledit");
  await page.click("#de-save-run");
  await page.waitForFunction(() => /^#\/drill-runs\/\d+$/.test(location.hash));
  const drillRun = Number(page.url().split("/").pop());
  await pageReady(page);
  await page.waitForSelector(".drill-run h1 .badge.good:has-text('Passed')", { timeout: 120000 });
  await page.waitForSelector(".drill-run .alert.good:has-text('The backup restores.')");
  const checks = page.locator(".checks-table tbody tr");
  assert.ok((await checks.count()) >= 3);
  assert.match(await checks.filter({ hasText: "orders exist" }).textContent(), /OK/);
  await page.waitForFunction(() => /DRILL|drill/.test(document.getElementById("dr-log").textContent));
  await screenshots(page, "drillrun");

  // The drill list shows the result; the backup is marked as restore-tested.
  await s.goto("#/drills");
  await pageReady(page);
  const drillRow = page.locator(".drills-table tbody tr", { hasText: "Shop drill" });
  await drillRow.waitFor();
  assert.match(await drillRow.textContent(), /Passed/);
  assert.match(await drillRow.textContent(), /Daily at 04:00/);
  assert.equal(await page.locator(`#drills-results a[href="#/drill-runs/${drillRun}"]`).count(), 1);
  await screenshots(page, "drills");

  // The editor of the saved drill loads it back and lists its run.
  await drillRow.locator("a.strong").click();
  await page.waitForFunction(() => /^#\/drills\/\d+\/edit$/.test(location.hash));
  await pageReady(page);
  await page.waitForSelector(`.de-db[value="${shop}"]:checked`);
  assert.equal(await page.inputValue("#de-name"), "Shop drill");
  assert.equal(await page.inputValue("#de-cron"), "0 4 * * *");
  assert.equal(await page.inputValue(".de-a-sql"), "SELECT COUNT(*) = 2000 FROM orders");
  assert.equal(await page.locator(`.drill-edit a[href="#/drill-runs/${drillRun}"]`).count(), 1);
  await s.goto(`#/runs/${ids.run}`);
  await pageReady(page);
  await page.waitForSelector("#rd-body .badge:has-text('Restore-tested')");

  // A drill whose check fails on a query named like markup: the error is shown as text.
  const bad = (await api.post("/drills", { name: "Failing check", job_id: ids.job, target_server_id: ids.second, databases: [crm],
    assertions: [{ name: XSS, database: crm, sql: "SELECT 0" }], enabled: false })).drill.id;
  const failed = (await api.post(`/drills/${bad}/run`)).id;
  await s.goto(`#/drill-runs/${failed}`);
  await pageReady(page);
  await page.waitForSelector(".drill-run h1 .badge.bad:has-text('Failed')", { timeout: 120000 });
  assert.equal((await page.textContent(".drill-run .alert.bad pre")).trim(), `${XSS} — the first column is 0, not true`);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  await screenshots(page, "drillrun-failed");
  guard.check("drills");
});

test("a backup is verified, copied to another storage, one copy deleted and then the whole backup deleted", { skip }, async () => {
  const { page, guard } = s;
  const second = (await api.post("/storages", { name: "second-disk", type: "local", config: { path: path.join(server.tmp, uniq("store")) } })).id;
  const job = (await api.post("/jobs", jobBody("Copied around", [crm], [ids.local]))).job.id;
  const id = (await api.post(`/jobs/${job}/run`)).id;
  assert.equal((await runEnded(id)).status, "success");
  await s.goto(`#/runs/${id}`);
  await pageReady(page);
  await page.click('[data-act="verify"]');
  await page.waitForSelector('.toast:has-text("Verifying integrity…")');
  await page.waitForSelector("#rd-body .badge:has-text('Verified')", { timeout: 60000 });

  await page.click('[data-act="copy"]');
  const dlg = page.locator(".modal:has-text('Copy to another storage')");
  await dlg.waitFor();
  // Only the storage that holds no good copy yet is offered (the unreachable one too).
  const offered = await dlg.locator("#copy-storage option").allTextContents();
  assert.ok(offered.some((t) => t.startsWith("second-disk")), offered.join());
  assert.ok(!offered.some((t) => t.startsWith("local ")), offered.join());
  await dlg.locator("#copy-storage").selectOption(String(second));
  await dlg.locator("#copy-go").click();
  await page.waitForSelector('.toast:has-text("Copying…")');
  // Two good copies: each gets its own delete button.
  await page.waitForFunction(() => document.querySelectorAll('[data-act="del-loc"]').length === 2, null, { timeout: 60000 });
  await page.click('[data-act="del-loc"][data-name="second-disk"]');
  const confirm = page.locator(".modal:has-text('Delete from storage')");
  await confirm.locator("[data-ok]").click();
  await page.waitForSelector('.toast:has-text("Deleted")');
  await page.waitForFunction(() => document.querySelectorAll('[data-act="del-loc"]').length === 0);
  const locs = (await api.get("/runs/" + id)).run.locations.filter((l) => l.status === "ok");
  assert.deepEqual(locs.map((l) => l.storage_name), ["local"]);

  await page.click('[data-act="delete"]');
  const del = page.locator(".modal:has-text('Delete backup')");
  assert.match(await del.textContent(), /This cannot be undone\./);
  await del.locator("#del-go").click();
  await page.waitForSelector('.toast:has-text("Backup deleted")');
  await page.waitForFunction(() => location.hash === "#/runs");
  assert.equal((await api.get("/runs/" + id)).run.status, "deleted");
  guard.check("backup actions");
});

test("a viewer sees backups, restores and drills without any action", { skip }, async () => {
  const viewer = { username: uniq("viewer"), password: "Viewer-pass-1234" };
  await api.post("/users", { username: viewer.username, email: "", role: "viewer", password: viewer.password });
  await api.post("/drills", { name: uniq("Viewed drill"), job_id: ids.job, target_server_id: ids.second, enabled: false });
  const v = await openBrowser(server);
  try {
    const { page, guard } = v;
    await v.goto(`#/runs/${ids.run}`);
    await signIn(v, viewer);
    await pageReady(page);
    await page.waitForSelector(".files-table");
    assert.equal(await page.locator(".run-head .actions").count(), 0);
    assert.equal(await page.locator(".files-table a:has-text('Download')").count(), 0);
    await v.goto(`#/runs/${ids.run}/restore`);
    await pageReady(page);
    assert.match(await page.textContent("#content"), /You don't have permission to restore\./);
    await v.goto("#/drills/new");
    await pageReady(page);
    assert.match(await page.textContent("#content"), /You have read-only access\./);
    await v.goto("#/drills");
    await pageReady(page);
    await page.waitForSelector(".drills-table");
    assert.equal(await page.locator("[data-run], a:has-text('New drill')").count(), 0);
    await v.goto("#/restores");
    await pageReady(page);
    assert.equal(await page.locator("#new-restore").count(), 0);
    guard.check("viewer");
  } finally {
    await v.close();
  }
});

test("a queued drill and a restore whose target never answers are cancelled from their pages", { skip }, async () => {
  const { page, guard } = s;
  // One execution slot, held by a backup that waits for a gate: the drill and the restore queue.
  const before = (await api.get("/settings")).max_concurrent;
  await api.put("/settings", { max_concurrent: 1 });
  const gate = path.join(server.tmp, uniq("gate"));
  const job = (await api.post("/jobs", jobBody("Holds the slot", [crm], [ids.local],
    { pre_command: `while [ ! -e '${gate}' ]; do sleep 0.1; done` }))).job.id;
  const holder = (await api.post(`/jobs/${job}/run`)).id;
  const cleanups = [];
  try {
    const drill = (await api.post("/drills", { name: uniq("Queued drill"), job_id: ids.job, target_server_id: ids.second, enabled: false })).drill.id;
    const dr = (await api.post(`/drills/${drill}/run`)).id;
    await s.goto(`#/drill-runs/${dr}`);
    await pageReady(page);
    await page.waitForSelector(".drill-run h1 .badge:has-text('Running')");
    assert.match(await page.textContent(".checks-table, #dr-main"), /The checks run once the backup is restored\./);
    await page.click('[data-act="cancel"]');
    await page.locator(".modal:has-text('Cancel drill') [data-ok]").click();
    await page.waitForSelector('.toast:has-text("Cancellation requested")');
    await page.waitForSelector(".drill-run h1 .badge:has-text('Canceled')", { timeout: 60000 });
    await page.waitForSelector(`.toast:has-text("Drill #${dr} ended: canceled")`);

    // Restores take no execution slot: this one stays running because its target server accepts
    // the connection and never answers.
    const silent = net.createServer(() => {});
    await new Promise((r) => silent.listen(0, "127.0.0.1", r));
    cleanups.push(() => new Promise((r) => silent.close(r)));
    const target = (await api.post("/servers", { name: uniq("silent"), engine: "mysql", host: "127.0.0.1",
      port: silent.address().port, username: "nobody", password: "none" })).id;
    // A target that cannot be looked at may hold the database already: the overwrite is confirmed.
    const rec = await api.post(`/runs/${ids.run}/restore`, { target_server_id: target, databases: [crm], rename: { [crm]: uniq("never") }, confirm: "RESTORE" });
    await s.goto(`#/restores/${rec.id}`);
    await pageReady(page);
    await page.waitForSelector(".restore-detail h1 .badge:has-text('Running')");
    await page.click("#rd-cancel");
    await page.locator(".modal:has-text('Cancel restore') [data-ok]").click();
    await page.waitForSelector('.toast:has-text("Cancellation requested")');
    await page.waitForSelector(".restore-detail h1 .badge:has-text('Canceled')", { timeout: 60000 }).catch(async (e) => {
      throw new Error(e.message + "\n" + JSON.stringify(await api.get("/restores/" + rec.id)) + "\n" + server.log().slice(-3000));
    });
    await page.waitForSelector(`.toast:has-text("Restore #${rec.id} ended: canceled")`);
    guard.check("cancelled tasks");
  } finally {
    for (const fn of cleanups) await fn();
    fs.writeFileSync(gate, "");
    await runEnded(holder);
    await api.put("/settings", { max_concurrent: before });
  }
});

test("a drill whose job can no longer be drilled shows why and cannot be run; a job's drills are listed on their own", { skip }, async () => {
  const { page, guard } = s;
  const made = (await api.post("/jobs", jobBody(uniq("Turns physical"), [crm], [ids.local]))).job;
  const name = uniq("Stale drill");
  await api.post("/drills", { name, job_id: made.id, target_server_id: ids.second, enabled: false });
  await api.put(`/jobs/${made.id}`, { ...made, method: "physical" });
  await s.goto(`#/drills?job_id=${made.id}`);
  await pageReady(page);
  await page.waitForSelector(".drills-table");
  assert.equal((await page.textContent("#drills-h")).trim(), "Restore drills · " + made.name);
  const rows = page.locator(".drills-table tbody tr");
  assert.equal(await rows.count(), 1);
  assert.match(await rows.first().locator(".text-bad").textContent(), /physical backups are not supported yet/);
  assert.equal(await rows.first().locator("[data-run]").isDisabled(), true);
  assert.equal(await page.getAttribute("a:has-text('New drill')", "href"), `#/drills/new?job=${made.id}`);
  assert.match(await page.textContent("#drills-results"), /No drill has run yet\./);
  await screenshots(page, "drills-job");

  // The row's menu leads to the job's backups.
  await rows.first().locator("[data-menu]").click();
  await page.click('.dropdown-item:has-text("Backups of the job")');
  await page.waitForFunction((id) => location.hash === `#/runs?job_id=${id}`, made.id);
  await pageReady(page);
  await page.waitForFunction((id) => document.getElementById("runs-job").value === String(id), made.id);
  guard.check("stale drill");
});

test("a server added from the restore form becomes the target and is checked", { skip }, async () => {
  const { page, guard } = s;
  await s.goto(`#/runs/${ids.run}/restore`);
  await pageReady(page);
  await page.waitForSelector(".target-check .alert.warn:has-text('Source server')");
  await page.click("[data-new-server]");
  const dlg = page.locator(".modal:has(form.server-form)");
  await dlg.waitFor();
  const name = uniq("added");
  await dlg.locator('input[name="name"]').fill(name);
  await dlg.locator('input[name="host"]').fill("127.0.0.1");
  await dlg.locator('input[name="port"]').fill(String(env.BRV_MARIADB2_PORT));
  await dlg.locator('input[name="username"]').fill(env.BRV_MARIADB_ROOT_USER);
  await dlg.locator('input[name="password"]').fill(env.BRV_MARIADB_ROOT_PASSWORD);
  await dlg.locator("[data-save]").click();
  await dlg.waitFor({ state: "detached" });
  const added = (await api.get("/servers")).find((x) => x.name === name);
  assert.ok(added, "the server was saved");
  await page.waitForFunction((id) => document.getElementById("rs-target").value === String(id), added.id);
  await page.waitForSelector(".target-check .alert.info:has-text('Another instance')");
  await api.del("/servers/" + added.id);
  guard.check("new server from the restore form");
});
