// The UI over a fleet: 10,000 jobs on 100 servers with three runs each, written into the catalogue
// while the server is stopped. Each page (dashboard, jobs, backups, a job's editor and backups, a
// new drill, the new-restore dialog) is drawn with a bounded number of elements and asks only for
// what it shows; the dashboard leads with the jobs that need a person; the search boxes and pagers
// reach every job. The time each page takes to draw is printed as a figure, never asserted.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, ApiClient, openBrowser, signIn, pageReady, ADMIN } from "./lib.mjs";
import { addDeadServer, addStorage, jobBody, sqlite, catalogue, shots } from "./jobs-lib.mjs";

const JOBS = 10000;
const SERVERS = 100;
// The most elements a page may hold, whatever the size of the fleet.
const MAX_ELEMENTS = 3000;
let server, api, s;
const asked = [];
let expected = {};

// Clones of one job and one server made through the API (so that sealed columns and defaults are
// the real ones): job i is on server i % 100, named "fleet-job-NNNNN", with three runs a day
// apart. Every 97th job failed last (every 194th of those is paused), every 211th has had no
// good run for three days against an allowed age of 48 hours.
function seed(file, job, srv, st) {
  sqlite(
    file,
    `BEGIN;
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < ${SERVERS - 1})
     INSERT INTO servers (name, host, port, socket, username, password, tls_mode, ca_cert, flavor, version, datadir, service_name,
                          os_user, notes, created_at, updated_at, engine)
     SELECT printf('fleet-db-%03d', i), host, port, socket, username, password, tls_mode, ca_cert, flavor, version, datadir,
            service_name, os_user, notes, created_at, updated_at, engine FROM servers, n WHERE id = ${srv.id};
     UPDATE servers SET name = 'fleet-db-000' WHERE id = ${srv.id};
     CREATE TEMP TABLE fleet_servers AS SELECT id, ROW_NUMBER() OVER (ORDER BY name) - 1 AS k FROM servers WHERE name LIKE 'fleet-db-%';
     WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < ${JOBS - 1})
     INSERT INTO jobs (uuid, name, server_id, method, db_mode, databases, exclude_tables, schedule, incr_schedule, compression,
                       compression_level, encrypt, passphrase, threads, options, retention, enabled, notify_success, notify_failure,
                       timeout_minutes, created_at, updated_at)
     SELECT 'fleet-' || i, printf('fleet-job-%05d', i), (SELECT id FROM fleet_servers WHERE k = i % ${SERVERS}), method, db_mode,
            databases, exclude_tables, '30 3 1 1 *', '', compression, compression_level, 0, '', threads,
            json_set(options, '$.max_age_hours', 48), retention, CASE WHEN i % 194 = 0 THEN 0 ELSE 1 END, 0, 1, 0,
            created_at, updated_at
     FROM jobs, n WHERE jobs.id = ${job.id};
     DELETE FROM job_targets WHERE job_id = ${job.id};
     DELETE FROM jobs WHERE id = ${job.id};
     INSERT INTO job_targets (job_id, storage_id, retention, position) SELECT id, ${st.id}, '', 0 FROM jobs;
     WITH RECURSIVE r(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM r WHERE k < 2)
     INSERT INTO runs (uuid, job_id, job_name, job_uuid, job_slug, server_id, server_name, method, type, status, "trigger",
                       started_at, finished_at, size_bytes, raw_bytes, compression, dir_name, error)
     SELECT j.uuid || '-' || r.k, j.id, j.name, j.uuid, j.name, j.server_id, s.name, j.method, 'full',
            CASE WHEN r.k = 0 AND CAST(substr(j.uuid, 7) AS INTEGER) % 97 = 0 THEN 'failed' ELSE 'success' END, 'schedule',
            strftime('%s','now') - 3600 - r.k * 86400 - CASE WHEN CAST(substr(j.uuid, 7) AS INTEGER) % 211 = 0 THEN 3 * 86400 ELSE 0 END
              - CAST(substr(j.uuid, 7) AS INTEGER),
            strftime('%s','now') - 3600 - r.k * 86400 - CASE WHEN CAST(substr(j.uuid, 7) AS INTEGER) % 211 = 0 THEN 3 * 86400 ELSE 0 END
              - CAST(substr(j.uuid, 7) AS INTEGER) + 40,
            1000 + r.k, 4000 + r.k, 'zstd', j.name || '-' || r.k,
            CASE WHEN r.k = 0 AND CAST(substr(j.uuid, 7) AS INTEGER) % 97 = 0 THEN 'seeded failure' ELSE '' END
     FROM jobs j JOIN servers s ON s.id = j.server_id, r;
     INSERT INTO run_locations (run_id, storage_id, storage_name, storage_type, path, status, size_bytes, created_at, updated_at)
     SELECT id, ${st.id}, '${st.name}', 'local', dir_name, 'ok', size_bytes, started_at, started_at FROM runs WHERE status = 'success';
     COMMIT;`,
  );
}

// The jobs that need a person, counted from the seed's rules: enabled and failed last, or overdue.
function attentionCount() {
  let n = 0;
  for (let i = 0; i < JOBS; i++) {
    const failed = i % 97 === 0 && i % 194 !== 0;
    const overdue = i % 211 === 0 && !(i % 97 === 0) && i % 194 !== 0;
    if (failed || overdue) n++;
  }
  return n;
}

before(async () => {
  server = await startServer({ env: { TZ: "UTC" } });
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  const srv = await addDeadServer(api);
  const st = await addStorage(api, server);
  const job = await api.post("/jobs", jobBody({ server_id: srv.id, targets: [{ storage_id: st.id }] }));
  await server.stop();
  const t0 = Date.now();
  seed(catalogue(server), job.job, srv, st);
  console.log(`figure fleet_seed: ${Date.now() - t0} ms`);
  const q = (sql) => Number(sqlite(catalogue(server), sql));
  assert.equal(q("SELECT COUNT(*) FROM jobs"), JOBS);
  assert.equal(q("SELECT COUNT(*) FROM runs"), 3 * JOBS);
  expected = { attention: attentionCount(), firstJob: q("SELECT id FROM jobs WHERE name = 'fleet-job-00000'") };
  await server.restart();
  await api.login(ADMIN.username, ADMIN.password);
  s = await openBrowser(server);
  // Every list request the pages make, to show that none of them asks for the whole fleet.
  s.page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname === "/api/jobs" || u.pathname === "/api/dashboard") asked.push(u.pathname + u.search);
  });
  await s.goto("#/profile");
  await signIn(s, ADMIN);
  await pageReady(s.page);
});

after(async () => {
  if (s) await s.close().catch(() => {});
  if (server) await server.stop();
});

// Navigates inside the running app and waits (polling each frame) until `ready` holds in the page;
// answers the milliseconds it took and the number of elements then in the document.
async function drawn(hash, ready) {
  return s.page.evaluate(
    ({ hash, ready }) =>
      new Promise((resolve, reject) => {
        const done = new Function(`return (${ready})`);
        const t0 = performance.now();
        const stop = setTimeout(() => reject(new Error(`${hash} was never drawn`)), 60000);
        const tick = () => {
          if (done()) {
            clearTimeout(stop);
            resolve({ ms: performance.now() - t0, elements: document.getElementsByTagName("*").length });
          } else requestAnimationFrame(tick);
        };
        location.hash = hash;
        requestAnimationFrame(tick);
      }),
    { hash, ready },
  );
}

function report(name, r) {
  console.log(`figure fleet_${name}_draw: ${Math.round(r.ms)} ms`);
  console.log(`figure fleet_${name}_elements: ${r.elements} elements`);
  assert.ok(r.elements < MAX_ELEMENTS, `${name}: ${r.elements} elements`);
}

const unbounded = () => asked.filter((u) => !/[?&]limit=\d+/.test(u));

test("the dashboard of 10,000 jobs leads with the ones that need a person and pages through the rest", async () => {
  const { page, guard } = s;
  const r = await drawn(
    "#/dashboard",
    `document.querySelector('[data-stat="jobs"] .value') && document.querySelectorAll('[data-part="jobs"] tr[data-job]').length === 25 &&
     document.querySelector('input[name="dash-jobs-mode"][value="attention"]').checked && document.querySelector(".dash-chart-svg")`,
  );
  report("dashboard", r);
  // What of that the server's answer takes, for comparison, and the whole lists that API clients
  // still get.
  for (const [name, path] of [
    ["dashboard_api", "/dashboard?attention=1&limit=25"],
    ["jobs_api", "/jobs?limit=50"],
    ["dashboard_full_api", "/dashboard"],
    ["jobs_full_api", "/jobs"],
  ]) {
    const t0 = performance.now();
    await api.get(path);
    console.log(`figure fleet_${name}: ${Math.round(performance.now() - t0)} ms`);
  }
  assert.equal(await pageReady(page), "Dashboard");
  assert.equal(await page.innerText('[data-stat="jobs"] .value'), `${JOBS - 52} / ${JOBS}`);
  // The jobs that need a person, counted the seed's way, and every shown row is one of them.
  assert.equal(await page.innerText('[data-part="attn-count"]'), String(expected.attention));
  const rows = await page.locator('[data-part="jobs"] tr[data-job]').allInnerTexts();
  for (const row of rows) assert.match(row, /Failed|overdue/, row);
  assert.match(await page.innerText('[data-part="jobs"] .pager'), new RegExp(`Page 1/${Math.ceil(expected.attention / 25)} · ${expected.attention} items`));
  // A few warnings are drawn, with the count of the others and a way to see more.
  assert.equal(await page.locator(".dash-warning").count(), 5);
  const warned = expected.attention;
  assert.match(await page.innerText(".dash-warn-more"), new RegExp(`${warned - 5} more warnings`));
  await shots(page, "fleet-dashboard");
  await page.getByRole("button", { name: "Show 20 more" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".dash-warning").length === 25);

  // Every job: the first page by name, then the next.
  await page.check('input[name="dash-jobs-mode"][value="all"]');
  await page.waitForSelector(`[data-part="jobs"] .pager:has-text("Page 1/400 · ${JOBS} items")`);
  assert.match(await page.locator('[data-part="jobs"] tr[data-job]').first().innerText(), /fleet-job-00000/);
  await page.click('[data-part="jobs"] .pager button:has-text("Next")');
  await page.waitForSelector('[data-part="jobs"] .pager:has-text("Page 2/400")');
  assert.match(await page.locator('[data-part="jobs"] tr[data-job]').first().innerText(), /fleet-job-00025/);
  // The search finds one job among all, and a server's jobs by the server's name.
  await page.fill("#dash-jobs-q", "fleet-job-09999");
  await page.waitForFunction(() => document.querySelectorAll('[data-part="jobs"] tr[data-job]').length === 1);
  assert.match(await page.innerText('[data-part="jobs"]'), /fleet-job-09999/);
  await page.fill("#dash-jobs-q", "FLEET-DB-042");
  await page.waitForSelector(`[data-part="jobs"] .pager:has-text("Page 1/4 · 100 items")`);
  await page.fill("#dash-jobs-q", "no such job");
  await page.waitForSelector('[data-part="jobs"]:has-text("No jobs match the search")');
  assert.deepEqual(unbounded(), []);
  guard.check("fleet dashboard");
});

test("the jobs page shows one page of the fleet, with a search box and a pager", async () => {
  const { page, guard } = s;
  const r = await drawn("#/jobs", `document.querySelectorAll(".jobs-table tbody tr[data-job]").length === 50`);
  report("jobs", r);
  assert.equal(await pageReady(page), "Backup jobs");
  assert.match(await page.innerText(".pager"), /Page 1\/200 · 10000 items/);
  await page.click('.pager button:has-text("Next")');
  await page.waitForSelector('.pager:has-text("Page 2/200")');
  assert.match(await page.locator(".jobs-table tbody tr").first().innerText(), /fleet-job-00050/);
  await page.fill("#jobs-q", "fleet-job-0777");
  await page.waitForFunction(() => document.querySelectorAll(".jobs-table tbody tr[data-job]").length === 10);
  assert.equal(await page.locator(".pager").count(), 0);
  await shots(page, "fleet-jobs");
  await page.fill("#jobs-q", "");
  await page.waitForSelector('.pager:has-text("Page 1/200")');
  assert.deepEqual(unbounded(), []);
  guard.check("fleet jobs");
});

test("the backups page and a job's pages stay small over the fleet", async () => {
  const { page, guard } = s;
  const runs = await drawn("#/runs", `document.querySelectorAll(".runs-table tbody tr").length === 50 && document.querySelectorAll("#runs-job option").length > 1`);
  report("runs", runs);
  assert.match(await page.innerText(".pager"), /Page 1\/600 · 30000 items/);
  // The job filter offers the first jobs and says how to find the others.
  const options = await page.locator("#runs-job option").allInnerTexts();
  assert.equal(options.length, 102);
  assert.match(options.at(-1), /9900 more jobs: type a name into Search/);
  await shots(page, "fleet-runs");

  // One job's backups, from a job beyond the filter's first jobs: it is offered all the same.
  const far = (await api.get("/jobs?q=fleet-job-08888&limit=1")).items[0].job;
  const one = await drawn(`#/runs?job_id=${far.id}`, `document.querySelectorAll(".runs-table tbody tr").length === 3 && document.getElementById("runs-job").value === "${far.id}"`);
  report("job_runs", one);

  const edit = await drawn(`#/jobs/${expected.firstJob}/edit`, `document.querySelector("#je-name") && document.querySelector("#je-name").value === "fleet-job-00000"`);
  report("job_editor", edit);
  await shots(page, "fleet-job-editor");

  // A new drill for a job beyond the first ones, as its editor's "New drill" opens it.
  const drill = await drawn(`#/drills/new?job=${far.id}`, `document.getElementById("de-job") && document.getElementById("de-job").value === "${far.id}"`);
  report("drill_editor", drill);
  const drillJobs = await page.locator("#de-job option").allInnerTexts();
  assert.equal(drillJobs.length, 102);
  assert.match(drillJobs.at(-1), /9900 more jobs/);

  // The new-restore dialog's job choice is as small.
  await s.goto("#/restores");
  await pageReady(page);
  await page.getByRole("button", { name: "New restore" }).click();
  await page.waitForSelector("#nr-job option:nth-child(3)", { state: "attached" });
  const choices = await page.locator("#nr-job option").allInnerTexts();
  assert.equal(choices.length, 102);
  assert.match(choices.at(-1), /9900 more jobs/);
  await page.keyboard.press("Escape");
  assert.deepEqual(unbounded(), []);
  guard.check("fleet runs and job");
});
