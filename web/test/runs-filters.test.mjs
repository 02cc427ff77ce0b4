// The backups list's filters by server, storage, type and date range: each one alone and mixed
// narrows the rows to the runs that match, over runs written into the catalogue of a real server.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady } from "./lib.mjs";
import { addDeadServer, addStorage, sqlite, catalogue, shots } from "./jobs-lib.mjs";

let server, s;
const ids = {};

// Twelve runs at noon UTC, one a day from 2026-11-01: on server "alpha" the even days' runs (by
// run number), full every third, a copy on "vault" for the first eight and on "cloud" for the
// even ones.
function seed(file) {
  const rows = [];
  for (let i = 0; i < 12; i++) {
    const started = Date.UTC(2026, 10, 1 + i, 12) / 1000;
    const srv = i % 2 ? ids.beta : ids.alpha;
    const srvName = i % 2 ? "beta" : "alpha";
    const type = i % 3 === 0 ? "full" : "incremental";
    rows.push(`('flt-${i}', 'Filtered job', 'filtered-job', ${srv}, '${srvName}', 'mysqldump', '${type}', 'success',
      'schedule', ${started}, ${started + 60}, 1000, 'run-${String(i).padStart(2, "0")}')`);
  }
  sqlite(file, `BEGIN;
    INSERT INTO runs (uuid, job_name, job_slug, server_id, server_name, method, type, status, "trigger", started_at,
      finished_at, size_bytes, dir_name) VALUES ${rows.join(",")};
    INSERT INTO run_locations (run_id, storage_id, storage_name, storage_type, path, status, size_bytes, created_at, updated_at)
      SELECT id, ${ids.vault}, 'vault', 'local', dir_name, 'ok', 1000, started_at, started_at FROM runs
      WHERE uuid LIKE 'flt-%' AND CAST(substr(uuid, 5) AS INTEGER) < 8;
    INSERT INTO run_locations (run_id, storage_id, storage_name, storage_type, path, status, size_bytes, created_at, updated_at)
      SELECT id, ${ids.cloud}, 'cloud', 'local', dir_name, 'ok', 1000, started_at, started_at FROM runs
      WHERE uuid LIKE 'flt-%' AND CAST(substr(uuid, 5) AS INTEGER) % 2 = 0;
    COMMIT;`);
}

before(async () => {
  server = await startServer();
  const api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  ids.alpha = (await addDeadServer(api, "alpha")).id;
  ids.beta = (await addDeadServer(api, "beta")).id;
  ids.vault = (await addStorage(api, server, "vault")).id;
  ids.cloud = (await addStorage(api, server, "cloud")).id;
  await server.stop();
  seed(catalogue(server));
  await server.restart();
  s = await openBrowser(server);
  await s.goto("#/runs");
  await signIn(s, ADMIN);
  await pageReady(s.page);
});

after(async () => {
  if (s) await s.close().catch(() => {});
  if (server) await server.stop();
});

// The folder names of the rows shown once the list holds `count` rows (0: the empty message).
async function shown(page, count) {
  if (count === 0) {
    await page.waitForSelector('.runs-page .empty:has-text("No backups match the filters")');
    return [];
  }
  await page.waitForFunction((n) => document.querySelectorAll(".runs-table tbody tr").length === n, count);
  return page.$$eval(".runs-table tbody tr", (trs) => trs.map((tr) => tr.dataset.key));
}

test("the server, storage, type and date filters narrow the backups, alone and together", async () => {
  const { page, guard } = s;
  await page.waitForFunction(() => document.querySelectorAll(".runs-table tbody tr").length === 12);
  const all = await shown(page, 12);  // newest first: all[0] is the run of 2026-11-12
  const key = (i) => all[11 - i];
  const keys = (list) => list.slice().sort((a, b) => b - a).map(key);

  // The choices are the catalogue's servers and storages by name.
  assert.deepEqual(await page.locator("#runs-server option").allInnerTexts(), ["All servers", "alpha", "beta"]);
  assert.deepEqual(await page.locator("#runs-storage option").allInnerTexts(), ["All storages", "cloud", "vault"]);
  assert.deepEqual(await page.locator("#runs-type option").allInnerTexts(),
    ["All types", "Full", "Incremental", "Differential"]);

  await page.selectOption("#runs-server", String(ids.beta));
  assert.deepEqual(await shown(page, 6), keys([1, 3, 5, 7, 9, 11]));
  for (const cell of await page.locator(".runs-table tbody td[data-label=Job] .muted").allInnerTexts())
    assert.equal(cell.trim(), "beta");
  await page.selectOption("#runs-server", "0");
  await shown(page, 12);

  await page.selectOption("#runs-storage", String(ids.vault));
  assert.deepEqual(await shown(page, 8), keys([0, 1, 2, 3, 4, 5, 6, 7]));
  await page.selectOption("#runs-storage", "0");
  await shown(page, 12);

  await page.selectOption("#runs-type", "full");
  assert.deepEqual(await shown(page, 4), keys([0, 3, 6, 9]));
  await page.selectOption("#runs-type", "differential");
  await shown(page, 0);
  await page.selectOption("#runs-type", "");
  await shown(page, 12);

  // The range holds whole days: From its first, To its last.
  await page.fill("#runs-from", "2026-11-03");
  assert.deepEqual(await shown(page, 10), keys([2, 3, 4, 5, 6, 7, 8, 9, 10, 11]));
  await page.fill("#runs-to", "2026-11-05");
  assert.deepEqual(await shown(page, 3), keys([2, 3, 4]));

  // Together: alpha's incremental runs with a copy on cloud, from 2026-11-01 to 2026-11-09.
  await page.fill("#runs-from", "2026-11-01");
  await page.fill("#runs-to", "2026-11-09");
  await page.selectOption("#runs-server", String(ids.alpha));
  await page.selectOption("#runs-storage", String(ids.cloud));
  await page.selectOption("#runs-type", "incremental");
  assert.deepEqual(await shown(page, 3), keys([2, 4, 8]));
  await shots(page, "runs-filters");

  // Cleared, the whole list is back.
  await page.fill("#runs-from", "");
  await page.fill("#runs-to", "");
  await page.selectOption("#runs-server", "0");
  await page.selectOption("#runs-storage", "0");
  await page.selectOption("#runs-type", "");
  assert.deepEqual(await shown(page, 12), all);
  guard.check("run filters");
});
