// Fixtures of the dashboard and jobs tests: a database of their own on the MariaDB harness, a
// server and a local storage in the catalogue, runs awaited through the API, and SQL on the
// catalogue file itself.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { harnessEnv, uniq, sleep, VIEWPORTS, THEMES, SCREENSHOT_DIR } from "./lib.mjs";

export const H = harnessEnv();

export function requireHarness() {
  if (!H.BRV_MARIADB_PORT) throw new Error("the MariaDB harness is not running: start tests/harness/mariadb.sh and set BRV_HARNESS_DIR");
}

// Runs SQL on the primary harness server as its root user.
export function mariadb(sql) {
  return execFileSync(
    "mariadb",
    ["--protocol=TCP", "-h", H.BRV_MARIADB_HOST || "127.0.0.1", "-P", H.BRV_MARIADB_PORT, "-u", H.BRV_MARIADB_ROOT_USER, "-N", "-B", "-e", sql],
    { env: { ...process.env, MYSQL_PWD: H.BRV_MARIADB_ROOT_PASSWORD }, encoding: "utf8" },
  );
}

// A database with one small table, named for this process; returns its name.
export function createDatabase() {
  const db = uniq("uij");
  mariadb(`CREATE DATABASE \`${db}\`; CREATE TABLE \`${db}\`.items (id INT PRIMARY KEY, name VARCHAR(40)); INSERT INTO \`${db}\`.items VALUES (1,'a'),(2,'b');`);
  return db;
}

export function dropDatabase(db) {
  try {
    mariadb(`DROP DATABASE IF EXISTS \`${db}\``);
  } catch {
    // The harness may already be gone.
  }
}

// The harness's primary server through the backup account.
export async function addServer(api, name = uniq("srv")) {
  return api.post("/servers", {
    name,
    host: H.BRV_MARIADB_HOST || "127.0.0.1",
    port: Number(H.BRV_MARIADB_PORT),
    username: H.BRV_MARIADB_BACKUP_USER,
    password: H.BRV_MARIADB_BACKUP_PASSWORD,
    tls_mode: "",
  });
}

// A server record whose port nothing listens on: every backup of it fails to connect.
export async function addDeadServer(api, name = uniq("dead")) {
  return api.post("/servers", { name, host: "127.0.0.1", port: 1, username: "nobody", password: "x", tls_mode: "" });
}

export async function addStorage(api, server, name = uniq("store")) {
  const dir = path.join(server.tmp, name);
  fs.mkdirSync(dir, { recursive: true });
  return api.post("/storages", { name, type: "local", config: { path: dir } });
}

export function jobBody(over = {}) {
  return {
    name: uniq("job"),
    method: "mysqldump",
    db_mode: "all",
    databases: [],
    schedule: "0 2 * * *",
    compression: "zstd",
    threads: 1,
    retention: { keep_last: 7 },
    enabled: true,
    notify_failure: true,
    ...over,
  };
}

// Waits (without a time limit of its own: ctest's bounds the test) until the run has finished
// and its job's task is over (verification and retention follow the run's final status).
export async function waitRun(api, id) {
  for (;;) {
    const r = await api.get(`/runs/${id}`);
    const run = r.run || r;
    if (!["queued", "running"].includes(run.status)) {
      const job = run.job_id ? await api.get(`/jobs/${run.job_id}`).catch(() => null) : null;
      if (!job || !job.running) return run;
    }
    await sleep(250);
  }
}

export function sqlite(dbFile, sql) {
  return execFileSync("sqlite3", ["-batch", "-noheader", dbFile, sql], { encoding: "utf8" }).trim();
}

// The catalogue file of a test server.
export const catalogue = (server) => path.join(server.dataDir, "brevane.db");

// Screenshots at both viewports in both themes, like the shared helper, but each taken once the
// page has settled at its new size: the dashboard redraws its chart for the new width a moment
// after resizing stops.
export async function shots(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const before = page.viewportSize();
  const theme = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  for (const vp of VIEWPORTS) {
    await page.setViewportSize({ width: vp.width, height: vp.height });
    await page.waitForFunction(() => {
      const svg = document.querySelector(".dash-chart-svg");
      if (!svg) return true;
      const w = Math.max(300, svg.parentElement.clientWidth);
      return Math.abs(svg.width.baseVal.value - w) <= 8;
    });
    for (const t of THEMES) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), t);
      // From the top: a full-page picture of a scrolled page draws the fixed bars mid-page.
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}-${vp.name}-${t}.png`), fullPage: true, animations: "disabled" });
    }
  }
  await page.evaluate((t) => (t ? document.documentElement.setAttribute("data-theme", t) : document.documentElement.removeAttribute("data-theme")), theme);
  if (before) await page.setViewportSize(before);
}
