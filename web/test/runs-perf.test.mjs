// The backups list over a catalogue of 100,000 runs: the first page is drawn within a second of
// navigation (measured and printed as a figure, not asserted), and paging and filters work on
// the whole set.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots as allShots } from "./lib.mjs";

const RUNS = 100000;
const XSS = "<img src=x onerror=alert(1)>";
let server, s;

// Writes the runs straight into the catalogue file while the server is stopped: one job, every
// tenth run failed, one stored copy each. The newest run failed with an error made of markup.
function seed(dbFile) {
  const script = `
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
n = int(sys.argv[2]); xss = sys.argv[3]
now = int(time.time()) - 3600
db.execute("BEGIN")
st = db.execute("INSERT INTO storages (name, type, config, created_at, updated_at) VALUES ('archive', 'local', '{}', ?, ?)", (now, now)).lastrowid
rows = []
for i in range(n):
    started = now - (n - i) * 60
    status = "failed" if i % 10 == 9 else "success"
    err = "dump failed on table t%d" % i if status == "failed" else ""
    if i == n - 1:
        status, err = "failed", "mysqldump: " + xss
    rows.append(("seed-%d" % i, "Seeded job", "seeded-job", "db1", "mysqldump" if i % 3 else "mydumper", status, "schedule", "",
                 started, started + 42, 1000 + i, 5000 + i, err, "zstd", "20260101-%06d-full" % i))
db.executemany("""INSERT INTO runs (uuid, job_name, job_slug, server_name, method, status, "trigger", triggered_by,
  started_at, finished_at, size_bytes, raw_bytes, error, compression, dir_name) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)""", rows)
# Two older backups of their own kind: an encrypted one whose passphrase is not stored (as after an
# import) and a physical one.
files = '[{"name":"shop.sql.zst.age","size":100,"sha256":"","kind":"sql","database":"shop"}]'
dbs = '[{"name":"shop","charset":"utf8mb4","collation":"utf8mb4_general_ci","size_bytes":1000,"tables":1}]'
for uuid, method, enc in (("seed-encrypted", "mysqldump", 1), ("seed-physical", "physical", 0)):
    db.execute("""INSERT INTO runs (uuid, job_name, job_slug, server_name, method, status, "trigger", started_at, finished_at,
      size_bytes, raw_bytes, files, databases, compression, encrypted, passphrase, dir_name)
      VALUES (?, 'Seeded job', 'seeded-job', 'db1', ?, 'success', 'import', ?, ?, 100, 1000, ?, ?, 'zstd', ?, '', ?)""",
      (uuid, method, now - (n + 10) * 60, now - (n + 10) * 60 + 5, files, dbs, enc, uuid))
db.execute("""INSERT INTO run_locations (run_id, storage_id, storage_name, storage_type, path, status, size_bytes, created_at, updated_at)
  SELECT id, ?, 'archive', 'local', 'seeded-job/' || dir_name, 'ok', size_bytes, started_at, started_at FROM runs""", (st,))
db.commit()
`;
  execFileSync("/usr/bin/python3", ["-c", script, dbFile, String(RUNS), XSS], { stdio: "inherit" });
}

// Screenshots from the top of the page, so that the sticky bars sit where a reader sees them.
async function screenshots(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  return allShots(page, name);
}

before(async () => {
  server = await startServer();
  const api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  await server.stop();
  seed(path.join(server.dataDir, "brevane.db"));
  await server.restart();
  s = await openBrowser(server);
  // Start on another page, so that the measured step is a navigation inside the running app.
  await s.goto("#/restores");
  await signIn(s, ADMIN);
  await pageReady(s.page);
});

after(async () => {
  if (s) await s.close().catch(() => {});
  if (server) await server.stop();
});

test("the first page of 100,000 backups is drawn after navigation, and paging and filters cover them all", async () => {
  const { page, guard } = s;
  // Measured in the page: from the hash change to the 50 rows of the first page being in the DOM.
  const ms = await page.evaluate(() => new Promise((resolve, reject) => {
    const t0 = performance.now();
    const obs = new MutationObserver(() => {
      if (document.querySelectorAll(".runs-table tbody tr").length === 50) {
        obs.disconnect();
        resolve(performance.now() - t0);
      }
    });
    obs.observe(document.body, { childList: true, subtree: true });
    setTimeout(() => { obs.disconnect(); reject(new Error("the first page of backups never appeared")); }, 60000);
    location.hash = "#/runs";
  }));
  console.log(`figure runs_page_ms ${Math.round(ms)}`);
  assert.equal(await pageReady(page), "Backups");

  // The newest backup is on top; its error is shown as text.
  const first = page.locator(".runs-table tbody tr").first();
  assert.equal((await first.locator(".run-error").textContent()).trim(), "mysqldump: " + XSS);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  // The seeded runs plus the encrypted and the physical one.
  assert.match(await page.textContent(".pager"), /Page 1\/2001 · 100002 items/);
  await screenshots(page, "runs-many");

  const firstId = await first.getAttribute("data-key");
  await page.click('.pager button:has-text("Next")');
  await page.waitForSelector('.pager:has-text("Page 2/2001")');
  assert.notEqual(await page.locator(".runs-table tbody tr").first().getAttribute("data-key"), firstId);
  assert.equal(await page.locator(".runs-table tbody tr").count(), 50);
  await page.click('.pager button:has-text("Previous")');
  await page.waitForSelector('.pager:has-text("Page 1/2001")');

  // A filter change starts again at the first page and counts only the matches.
  await page.click('.pager button:has-text("Next")');
  await page.waitForSelector('.pager:has-text("Page 2/2001")');
  await page.selectOption("#runs-status", "failed");
  await page.waitForSelector('.pager:has-text("Page 1/200 · 10000 items")');
  await page.selectOption("#runs-method", "mydumper");
  // Seeded runs whose index is a multiple of 3 are mydumper runs; the failed ones among them.
  const expected = Array.from({ length: RUNS }, (_, i) => i).filter((i) => (i % 10 === 9 || i === RUNS - 1) && i % 3 === 0).length;
  await page.waitForSelector(`.pager:has-text("${expected} items")`);
  await page.fill("#runs-q", "20260101-099999");
  await page.waitForFunction(() => document.querySelectorAll(".runs-table tbody tr").length === 1 && !document.querySelector(".pager"));
  guard.check("many backups");
});

test("an encrypted backup without its passphrase and a physical backup show what they need", async () => {
  const { page, guard } = s;
  const api = new ApiClient(server);
  await api.login(ADMIN.username, ADMIN.password);
  const enc = (await api.get("/runs?q=seed-encrypted")).items[0];
  const phys = (await api.get("/runs?q=seed-physical")).items[0];
  assert.ok(enc && phys);

  await s.goto(`#/runs/${enc.id}`);
  await pageReady(page);
  await page.waitForSelector("#rd-body .badge:has-text('passphrase not stored')");
  assert.match(await page.textContent("#rd-body"), /Imported from storage/);
  // A logical backup may be drilled: the drill card offers to set one up.
  assert.equal(await page.locator("#rd-body h2:has-text('Restore drills')").count(), 1);
  await s.goto(`#/runs/${enc.id}/restore`);
  await pageReady(page);
  const pass = page.locator("#rs-pass");
  assert.equal(await pass.getAttribute("required"), "");
  await page.click("#rs-start");
  await page.waitForSelector('.toast:has-text("Enter the decryption passphrase")');
  await screenshots(page, "restore-encrypted");

  await s.goto(`#/runs/${phys.id}`);
  await pageReady(page);
  await page.waitForSelector(".run-head h1");
  assert.equal(await page.locator("#rd-body h2:has-text('Restore drills')").count(), 0);
  await s.goto(`#/runs/${phys.id}/restore`);
  await pageReady(page);
  await page.waitForSelector("h2:has-text('Physical restore')");
  assert.equal(await page.inputValue("#rs-threads"), "4");
  assert.equal(await page.inputValue("#rs-mem"), "1G");
  // An admin on Linux may apply the backup to the local server; ticking it opens the placement fields.
  await page.check("#rs-apply");
  await page.waitForSelector("#rs-apply-box:not([hidden])");
  await page.fill("#rs-datadir", "");
  await page.click("#rs-start");
  await page.waitForSelector('.toast:has-text("Datadir is required")');
  await screenshots(page, "restore-physical");
  guard.check("encrypted and physical backups");
});
