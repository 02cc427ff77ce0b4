// The dashboard against a real server: empty states before anything exists, counters equal to
// the catalogue, a failed run shown as failed, catalogue text shown as text, the chart and its
// table, the getting-started checklist, polls that pause in a hidden tab, and the time to a usable
// dashboard over 100,000 runs.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, ApiClient, openBrowser, signIn, pageReady, ADMIN, sleep } from "./lib.mjs";
import { requireHarness, createDatabase, dropDatabase, addServer, addDeadServer, addStorage, jobBody, waitRun, sqlite, catalogue, shots } from "./jobs-lib.mjs";

const XSS = "<img src=x onerror=alert(1)>";
let server, api, s;
const dbs = [];

before(async () => {
  requireHarness();
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  s = await openBrowser(server);
  await s.goto();
  await signIn(s, ADMIN);
});

after(async () => {
  if (s) await s.close();
  if (server) await server.stop();
  dbs.forEach(dropDatabase);
});

const text = (sel) => s.page.locator(sel).innerText();

test("before any server exists the dashboard shows its empty states and the first step", async () => {
  const { page, guard } = s;
  await s.goto("#/dashboard");
  assert.equal(await pageReady(page), "Dashboard");
  await page.waitForSelector(".dash-onboarding");
  assert.match(await text(".dash-onboarding"), /0\/5 done/);
  // Only the first open step carries its button.
  const buttons = await page.locator(".dash-steps a.btn").allInnerTexts();
  assert.deepEqual(buttons, ["Add server"]);
  assert.equal(await page.getAttribute(".dash-steps a.btn", "href"), "#/servers");
  const cards = await text(".dash-cards");
  assert.match(cards, /Enabled jobs\s+0 \/ 0\s+0 servers · 0 storages/);
  assert.match(cards, /Backups\s+0\s+currently retained/);
  assert.match(cards, /Last 24 hours\s+0 OK\s+no failures/);
  assert.match(cards, /Last success\s+—\s+none yet/);
  assert.match(await text('[data-part="tasks"]'), /No tasks running/);
  assert.match(await text('[data-part="jobs"]'), /No backup jobs yet/);
  assert.equal(await page.getAttribute('[data-part="jobs"] a.btn', "href"), "#/jobs/new");
  assert.match(await text('[data-part="recent"]'), /No backups yet/);
  // Fourteen days of nothing: an axis from 0 to 4 and no bars.
  assert.equal(await page.locator(".dash-chart-svg .dash-day").count(), 14);
  assert.equal(await page.locator(".dash-chart-svg .dash-bar-ok, .dash-chart-svg .dash-bar-bad").count(), 0);
  await shots(page, "dashboard-empty");
  guard.check("empty dashboard");
});

test("the counters equal the catalogue and a failed run is shown as failed", async () => {
  const { page, guard } = s;
  const db = createDatabase();
  dbs.push(db);
  const srv = await addServer(api);
  const dead = await addDeadServer(api);
  const st = await addStorage(api, server);
  const good = await api.post("/jobs", jobBody({ server_id: srv.id, db_mode: "include", databases: [db], targets: [{ storage_id: st.id }] }));
  const bad = await api.post("/jobs", jobBody({ name: XSS, server_id: dead.id, targets: [{ storage_id: st.id }] }));
  const off = await api.post("/jobs", jobBody({ server_id: srv.id, enabled: false, targets: [{ storage_id: st.id }] }));
  const ok1 = await waitRun(api, (await api.post(`/jobs/${good.job.id}/run`, {})).id);
  const ok2 = await waitRun(api, (await api.post(`/jobs/${good.job.id}/run`, {})).id);
  const failed = await waitRun(api, (await api.post(`/jobs/${bad.job.id}/run`, {})).id);
  assert.equal(ok1.status, "success", ok1.error);
  assert.equal(ok2.status, "success", ok2.error);
  assert.equal(failed.status, "failed");
  assert.ok(failed.error, "a failed run carries its error");

  await s.goto("#/dashboard");
  await pageReady(page);
  await page.waitForSelector(`[data-part="recent"] tr[data-run="${failed.id}"]`);

  // The numbers, counted in the catalogue file itself.
  const file = catalogue(server);
  const q = (sql) => sqlite(file, sql);
  const jobs = q("SELECT COUNT(*) FROM jobs");
  const enabled = q("SELECT COUNT(*) FROM jobs WHERE enabled=1");
  const backups = q("SELECT COUNT(*) FROM runs WHERE status IN ('success','partial')");
  const ok24 = q("SELECT COUNT(*) FROM runs WHERE status='success' AND started_at >= strftime('%s','now') - 86400");
  const bad24 = q("SELECT COUNT(*) FROM runs WHERE status IN ('failed','partial') AND started_at >= strftime('%s','now') - 86400");
  assert.deepEqual([jobs, enabled, backups, ok24, bad24], ["3", "2", "2", "2", "1"]);
  assert.equal(await text('[data-stat="jobs"] .value'), `${enabled} / ${jobs}`);
  assert.equal(await text('[data-stat="jobs"] .dash-stat-sub'), `${q("SELECT COUNT(*) FROM servers")} servers · 1 storage`);
  assert.equal(await text('[data-stat="backups"] .value'), backups);
  assert.equal(await text('[data-stat="day"] .value'), `${ok24} OK`);
  assert.equal(await text('[data-stat="day"] .dash-bad'), `${bad24} failed`);
  const bytes = Number(q("SELECT SUM(l.size_bytes) FROM run_locations l JOIN runs r ON r.id=l.run_id WHERE l.status='ok' AND r.status IN ('success','partial')"));
  assert.ok(bytes > 0);
  const shown = /^([\d.]+) (B|KB|MB)$/.exec(await text('[data-stat="stored"] .value'));
  assert.ok(shown, "a size with its unit");
  const value = Number(shown[1]) * { B: 1, KB: 1024, MB: 1024 * 1024 }[shown[2]];
  assert.ok(Math.abs(value - bytes) / bytes < 0.05, `${shown[0]} is about ${bytes} bytes`);
  assert.match(await text('[data-stat="last"] .value'), /just now|min ago/);

  // The failed run: its warning, its job row and its row among the recent runs.
  const warnings = await page.locator(".dash-warning > .grow").allInnerTexts();
  assert.deepEqual(warnings.map((w) => w.trim()), [`Job "${XSS}": last run FAILED — ${failed.error}`]);
  // It links to its job's backups.
  assert.equal(await page.locator(".dash-warning a").getAttribute("href"), `#/runs?job_id=${bad.job.id}`);
  const badRow = page.locator(`[data-part="jobs"] tr[data-job="${bad.job.id}"]`);
  assert.match(await badRow.innerText(), /Failed/);
  assert.equal(await badRow.locator(".badge.bad").count(), 1);
  const recentBad = page.locator(`[data-part="recent"] tr[data-run="${failed.id}"]`);
  assert.match(await recentBad.innerText(), new RegExp(`#${failed.id}[\\s\\S]*Failed`));
  assert.equal(await recentBad.locator(".badge.bad").count(), 1);
  const recentOk = page.locator(`[data-part="recent"] tr[data-run="${ok1.id}"]`);
  assert.match(await recentOk.innerText(), /Success/);
  assert.equal(await recentOk.locator(".chip .icon").count(), 1, "the stored copy is shown as a chip");
  // The disabled job without runs reads "never run" and "disabled".
  assert.match(await page.locator(`[data-part="jobs"] tr[data-job="${off.job.id}"]`).innerText(), /disabled[\s\S]*never run[\s\S]*manual/);

  // The job named like markup is text everywhere, and nothing of it ran.
  assert.equal(await page.locator(`[data-part="jobs"] tr[data-job="${bad.job.id}"] a`).first().innerText(), XSS);
  assert.equal(await page.locator("#content img[src='x']").count(), 0);
  assert.equal(await page.evaluate(() => document.querySelectorAll("img[onerror]").length), 0);

  // The checklist: four of five done; the next step is for every role.
  assert.match(await text(".dash-onboarding"), /4\/5 done/);
  assert.deepEqual(await page.locator(".dash-steps a.btn").allInnerTexts(), ["Pick a backup"]);
  // Today's bar: two successes under one failure, 2 units apart.
  const today = page.locator(".dash-chart-svg .dash-day").last();
  assert.equal(await today.locator(".dash-bar-ok").count(), 1);
  assert.equal(await today.locator(".dash-bar-bad").count(), 1);
  const [okBox, badBox] = await Promise.all([today.locator(".dash-bar-ok").boundingBox(), today.locator(".dash-bar-bad").boundingBox()]);
  assert.ok(Math.abs(okBox.y - (badBox.y + badBox.height) - 2) < 0.6, "a gap of 2 units between the bars");
  assert.ok(Math.abs(okBox.height - 2 * badBox.height) < 1, "the green bar is twice the red one");

  await shots(page, "dashboard");
  guard.check("dashboard with runs");
});

test("the chart turns into a table and back, newest day first", async () => {
  const { page, guard } = s;
  await s.goto("#/dashboard");
  await pageReady(page);
  await page.waitForSelector(".dash-chart-svg");
  const btn = page.getByRole("button", { name: "Show as table" });
  await btn.click();
  await page.waitForSelector(".dash-table");
  const rows = await page.locator(".dash-table tbody tr").allInnerTexts();
  assert.equal(rows.length, 14);
  const days = rows.map((r) => r.split("\t")[0]);
  assert.deepEqual(days, [...days].sort().reverse(), "newest first");
  assert.match(rows[0], /\t2\t1\t/);
  await page.getByRole("button", { name: "Show as chart" }).click();
  await page.waitForSelector(".dash-chart-svg");
  guard.check("chart toggle");
});

test("the checklist stays hidden after Hide, also after a reload", async () => {
  const { page, guard } = s;
  await s.goto("#/dashboard");
  await pageReady(page);
  await page.waitForSelector(".dash-onboarding");
  await page.getByRole("button", { name: "Hide" }).click();
  assert.equal(await page.locator(".dash-onboarding").count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem("brevane-onboarding-dismissed")), "1");
  await page.reload();
  await pageReady(page);
  await page.waitForSelector(".dash-cards");
  assert.equal(await page.locator(".dash-onboarding").count(), 0);
  await page.evaluate(() => localStorage.removeItem("brevane-onboarding-dismissed"));
  guard.check("checklist");
});

test("a hidden tab makes no requests, and polling resumes when it is shown", async () => {
  const { page, guard } = s;
  await s.goto("#/dashboard");
  await pageReady(page);
  await page.waitForSelector(".dash-cards");
  const seen = [];
  const onReq = (r) => {
    const p = new URL(r.url()).pathname;
    if (p === "/api/activity" || p === "/api/dashboard") seen.push(p);
  };
  // The tab as the browser reports it when another tab is in front (headless chromium keeps
  // every tab visible).
  const setHidden = (hidden) =>
    page.evaluate((h) => {
      if (h) Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      else delete document.visibilityState;
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
  await setHidden(true);
  await sleep(2100); // a request already under way when the tab was hidden may still land
  page.on("request", onReq);
  await sleep(4500); // more than two turns of the 2-second poll
  assert.deepEqual(seen, [], "no request while hidden");
  const resumed = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/activity");
  await setHidden(false);
  await resumed;
  page.off("request", onReq);
  guard.check("hidden tab");
});

test("over 100,000 runs the dashboard is usable soon after navigation", async () => {
  // A second server whose catalogue is seeded while it is stopped.
  const big = await startServer({ env: { TZ: "UTC" } });
  const b = await openBrowser(big);
  try {
    const bapi = new ApiClient(big);
    await bapi.setup(ADMIN.username, ADMIN.password, ADMIN.email);
    await b.goto();
    await signIn(b, ADMIN);
    const srv = await addDeadServer(bapi);
    const st = await addStorage(bapi, big);
    const job = await bapi.post("/jobs", jobBody({ server_id: srv.id, targets: [{ storage_id: st.id }] }));
    await big.stop();
    // One run every 10 minutes back from now, every tenth failed; five days ago three failures
    // and nothing else.
    sqlite(
      catalogue(big),
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 100000)
       INSERT INTO runs(uuid, job_id, job_name, job_uuid, job_slug, server_id, server_name, method, type, status, "trigger",
                        started_at, finished_at, size_bytes, raw_bytes, compression, dir_name, error)
       SELECT 'seed-' || i, ${job.job.id}, 'seeded', '${job.job.uuid}', 'seeded-1', ${srv.id}, '${srv.name}', 'mysqldump', 'full',
              CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'success' END, 'schedule',
              strftime('%s','now') - i * 600, strftime('%s','now') - i * 600 + 30, 1000 + i, 4000 + i, 'zstd', 'seed-' || i,
              CASE WHEN i % 10 = 0 THEN 'seeded failure' ELSE '' END
       FROM n WHERE (strftime('%s','now') - i * 600) NOT BETWEEN CAST(strftime('%s','now','start of day','-5 days') AS INTEGER)
                                                          AND CAST(strftime('%s','now','start of day','-4 days') AS INTEGER) - 1;
       INSERT INTO runs(uuid, job_id, job_name, job_uuid, job_slug, server_id, server_name, method, type, status, "trigger", started_at, finished_at, error)
       SELECT 'seed-f' || i, ${job.job.id}, 'seeded', '${job.job.uuid}', 'seeded-1', ${srv.id}, '${srv.name}', 'mysqldump', 'full', 'failed', 'schedule',
              strftime('%s','now','start of day','-5 days') + 3600 * i, strftime('%s','now','start of day','-5 days') + 3600 * i + 5, 'seeded failure'
       FROM (SELECT 1 AS i UNION ALL SELECT 2 UNION ALL SELECT 3);
       INSERT INTO run_locations(run_id, storage_id, storage_name, storage_type, path, status, size_bytes, created_at, updated_at)
       SELECT id, ${st.id}, '${st.name}', 'local', dir_name, 'ok', size_bytes, started_at, started_at FROM runs WHERE status = 'success';`,
    );
    const count = Number(sqlite(catalogue(big), "SELECT COUNT(*) FROM runs"));
    assert.ok(count >= 99000, `seeded ${count} runs`);
    await big.restart();
    // The open page's task badge found the server away while it was stopped: that is expected.
    // The browser reports those failures in order, and on a loaded machine some only after the
    // restart: once a poll has been answered again, every earlier one has been reported.
    await b.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/activity" && r.ok(), {
      timeout: 60_000,
    });
    const away = (p) => /ERR_CONNECTION_REFUSED/.test(p);
    b.guard.problems.splice(0, b.guard.problems.length, ...b.guard.problems.filter((p) => !away(p)));
    // The session outlives the restart; the list of jobs is a page away from the dashboard.
    await b.goto("#/jobs");
    assert.equal(await pageReady(b.page), "Backup jobs");
    // From navigation to counters, job rows and the newest runs all drawn.
    const ms = await b.page.evaluate(async () => {
      const t0 = performance.now();
      location.hash = "#/dashboard";
      await new Promise((resolve) => {
        const done = () =>
          document.querySelector('[data-stat="backups"] .value') &&
          document.querySelectorAll('[data-part="recent"] tr[data-run]').length === 12 &&
          document.querySelector('[data-part="jobs"] tr[data-job]') &&
          document.querySelector(".dash-chart-svg");
        const tick = () => (done() ? resolve() : requestAnimationFrame(tick));
        tick();
      });
      return performance.now() - t0;
    });
    console.log(`figure dashboard_ms ${Math.round(ms)}`);
    const t0 = Date.now();
    await bapi.get("/dashboard");
    console.log(`figure dashboard_api_ms ${Date.now() - t0}`);
    const backups = sqlite(catalogue(big), "SELECT COUNT(*) FROM runs WHERE status IN ('success','partial')");
    assert.equal(await b.page.locator('[data-stat="backups"] .value').innerText(), backups);
    // The day with three failures and no success: one red bar that starts at the axis.
    const day = b.page.locator(".dash-chart-svg .dash-day").nth(8);
    assert.match(await day.locator("title").textContent(), /: 0 success, 3 failed/);
    assert.equal(await day.locator(".dash-bar-ok").count(), 0);
    assert.equal(await day.locator(".dash-bar-bad").count(), 1);
    const [bar, axis] = await Promise.all([day.locator(".dash-bar-bad").boundingBox(), b.page.locator(".dash-chart-svg .dash-grid").first().boundingBox()]);
    assert.ok(Math.abs(bar.y + bar.height - axis.y) < 1, "the red bar stands on the axis");
    await shots(b.page, "dashboard-100k");
    b.guard.check("seeded dashboard");
  } finally {
    await b.close();
    await big.stop();
  }
});
