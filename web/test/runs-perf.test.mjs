// The backups list over a catalogue of 100,000 runs: the first page is drawn within a second of
// navigation (measured and printed as a figure, not asserted), and paging and filters work on
// the whole set.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots } from "./lib.mjs";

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
db.execute("""INSERT INTO run_locations (run_id, storage_id, storage_name, storage_type, path, status, size_bytes, created_at, updated_at)
  SELECT id, ?, 'archive', 'local', 'seeded-job/' || dir_name, 'ok', size_bytes, started_at, started_at FROM runs""", (st,))
db.commit()
`;
  execFileSync("/usr/bin/python3", ["-c", script, dbFile, String(RUNS), XSS], { stdio: "inherit" });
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
  assert.match(await page.textContent(".pager"), /Page 1\/2000 · 100000 items/);
  await screenshots(page, "runs-many");

  const firstId = await first.getAttribute("data-key");
  await page.click('.pager button:has-text("Next")');
  await page.waitForSelector('.pager:has-text("Page 2/2000")');
  assert.notEqual(await page.locator(".runs-table tbody tr").first().getAttribute("data-key"), firstId);
  assert.equal(await page.locator(".runs-table tbody tr").count(), 50);
  await page.click('.pager button:has-text("Previous")');
  await page.waitForSelector('.pager:has-text("Page 1/2000")');

  // A filter change starts again at the first page and counts only the matches.
  await page.click('.pager button:has-text("Next")');
  await page.waitForSelector('.pager:has-text("Page 2/2000")');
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
