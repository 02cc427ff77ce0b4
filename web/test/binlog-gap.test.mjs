// A gap in a job's binary-log archive, made the way it happens: binary logs purged on the server
// before the archiver could take them. The gap shows on the log-archiving page and the dashboard,
// in /metrics, and as exactly one notification at a webhook receiver; the restore form refuses a
// recovery to the latest point over it until the gap is accepted, and that restore then ends as a
// warning on the restores list and its own page; the next successful backup of the job clears the
// gap everywhere.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import http from "node:http";
import path from "node:path";
import { startServer, ApiClient, openBrowser, signIn, pageReady, ADMIN, sleep, uniq } from "./lib.mjs";
import { H, requireHarness, addStorage, jobBody, waitRun, shots } from "./jobs-lib.mjs";

let server, api, s, turn, hook;
let db, srv, store, job, body, base;
const received = [];

// The same turn the C++ tests take to change this server's whole binary log.
async function harnessTurn(name) {
  const file = path.join(process.env.BRV_HARNESS_DIR || "/tmp", name + ".lock");
  const p = spawn("flock", ["-x", file, "-c", "echo locked; exec cat"], { stdio: ["pipe", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    p.stdout.once("data", resolve);
    p.once("exit", (code) => reject(new Error("flock ended with " + code)));
  });
  return { release: () => p.stdin.end() };
}

// SQL on the harness's lower-case server (the one whose log the tests may purge) as root.
function lc(sql) {
  return execFileSync(
    "mariadb",
    ["--protocol=TCP", "-h", H.BRV_MARIADB_HOST || "127.0.0.1", "-P", H.BRV_MARIADB_LC_PORT, "-u", H.BRV_MARIADB_ROOT_USER, "-N", "-B", "-e", sql],
    { env: { ...process.env, MYSQL_PWD: H.BRV_MARIADB_ROOT_PASSWORD }, encoding: "utf8" },
  ).trim();
}

async function until(fn, what, ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(200);
  }
}

const entry = async () => (await api.get("/binlog")).find((e) => e.job_id === job.id);
const streaming = async () => {
  const e = await entry();
  return e && e.status && e.status.state === "streaming" && e.status.checked_at && e.status.lag_bytes === 0;
};
const gapNotes = () => received.filter((b) => /archive has a GAP/.test(b.title || ""));

async function metrics() {
  const r = await fetch(server.url + "/metrics");
  assert.equal(r.status, 200);
  const line = (await r.text()).split("\n").find((l) => l.startsWith("brevane_binlog_archive_gap{") && l.includes(`job="${job.name}"`));
  return line ? Number(line.split(" ").pop()) : undefined;
}

before(async () => {
  requireHarness();
  turn = await harnessTurn("binlog-lower-case");
  hook = http.createServer((req, res) => {
    let data = "";
    req.on("data", (c) => (data += c));
    req.on("end", () => {
      try {
        received.push(JSON.parse(data));
      } catch {
        received.push({});
      }
      res.end("ok");
    });
  });
  await new Promise((r) => hook.listen(0, "127.0.0.1", r));
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  await api.put("/settings", { ...(await api.get("/settings")), metrics_access: "localhost" });
  await api.post("/notifications", {
    type: "webhook",
    name: "capture",
    enabled: true,
    on_failure: true,
    on_success: false,
    config: { url: `http://127.0.0.1:${hook.address().port}/hook` },
  });
  db = uniq("uigap");
  lc(`CREATE DATABASE \`${db}\`; CREATE TABLE \`${db}\`.t (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT); INSERT INTO \`${db}\`.t (v) VALUES ('a');`);
  srv = await api.post("/servers", {
    name: uniq("lower"),
    host: H.BRV_MARIADB_HOST || "127.0.0.1",
    port: Number(H.BRV_MARIADB_LC_PORT),
    username: H.BRV_MARIADB_ROOT_USER,
    password: H.BRV_MARIADB_ROOT_PASSWORD,
    tls_mode: "",
  });
  store = await addStorage(api, server);
  body = jobBody({
    name: uniq("gapjob"),
    server_id: srv.id,
    db_mode: "include",
    databases: [db],
    schedule: "",
    targets: [{ storage_id: store.id }],
    options: { record_binlog: true, binlog_archive: true },
  });
  job = (await api.post("/jobs", body)).job;
  await until(streaming, "the archiver to stream");
  // The base of a recovery, from before the gap.
  base = await waitRun(api, (await api.post(`/jobs/${job.id}/run`, {})).id);
  assert.equal(base.status, "success", base.error);
  // One file archived, so that the archive has a place to continue from.
  lc(`INSERT INTO \`${db}\`.t (v) VALUES ('b')`);
  const first = (await entry()).status.current_file;
  await api.post(`/jobs/${job.id}/binlog/rotate`, {});
  await until(async () => (await entry()).status.last_archived === first, "the first file to be archived");
  await until(async () => (await entry()).status.current_file !== first, "the next file");

  // Archiving stops; the server then closes and purges the files the archiver has not taken.
  await api.put(`/jobs/${job.id}`, { ...body, options: { ...body.options, binlog_archive: false } });
  await until(async () => !(await entry()).status, "the archiver to stop");
  await until(() => {
    for (const id of lc("SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'").split("\n").filter(Boolean)) {
      try {
        lc(`KILL ${id}`);
      } catch {
        // Gone meanwhile.
      }
    }
    return lc("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'") === "0";
  }, "the dump threads to end");
  lc(`INSERT INTO \`${db}\`.t (v) VALUES ('c'); FLUSH BINARY LOGS; INSERT INTO \`${db}\`.t (v) VALUES ('d'); FLUSH BINARY LOGS;`);
  const newest = lc("SHOW MASTER STATUS").split("\t")[0];
  await until(() => {
    lc(`PURGE BINARY LOGS TO '${newest}'`);
    return lc("SHOW BINARY LOGS").split("\n").length === 1;
  }, "the purge");
  await api.put(`/jobs/${job.id}`, body);
  await until(async () => (await entry())?.status?.gap, "the gap to be reported");

  s = await openBrowser(server);
  await s.goto();
  await signIn(s, ADMIN);
});

after(async () => {
  if (s) await s.close();
  if (server) await server.stop();
  if (hook) hook.close();
  try {
    lc(`DROP DATABASE IF EXISTS \`${db}\`; DROP DATABASE IF EXISTS \`${db}_restore\``);
  } catch {
    // The harness may already be gone.
  }
  if (turn) turn.release();
});

test("a gap shows on the log-archiving page, the dashboard and in /metrics, and is notified once", async () => {
  const { page, guard } = s;
  const st = (await entry()).status;
  assert.match(st.gap, /are missing \(purged on the server before they were archived\)/);
  assert.ok(st.gap_at);

  await s.goto("#/binlogs");
  assert.equal(await pageReady(page), "Log archiving & point-in-time recovery");
  const card = page.locator(`.bl-card[data-job="${job.id}"]`);
  await card.locator(".bl-gap").waitFor();
  const alert = await card.locator(".bl-gap").innerText();
  assert.match(alert, /Gap in the archive/);
  assert.match(alert, /purged on the server before they were archived/);
  assert.match(alert, /Point-in-time recovery cannot cross it/);
  assert.match(await card.locator(".card-head").innerText(), /Gap/);
  await shots(page, "binlogs-gap");

  await s.goto("#/dashboard");
  const warn = page.locator('[data-part="warnings"]', { hasText: `Job "${job.name}": the binlog archive has a gap` });
  await warn.waitFor();
  assert.match(await warn.innerText(), /point-in-time recovery cannot cross it until a new backup of the job succeeds/);
  await shots(page, "dashboard-gap");

  assert.equal(await metrics(), 1);

  // One notification, however often the archiver starts again and finds it.
  await until(() => gapNotes().length === 1, "the gap notification");
  await api.post(`/jobs/${job.id}/binlog/restart`, {});
  await until(streaming, "the restarted stream");
  assert.equal(gapNotes().length, 1, JSON.stringify(received));
  assert.equal(gapNotes()[0].status, "failed");
  guard.check("gap");
});

test("a recovery to the latest point over the gap is refused until the gap is accepted, and then ends as a warning", async () => {
  const { page, guard } = s;
  await s.goto(`#/runs/${base.id}/restore?pitr=` + encodeURIComponent(JSON.stringify({ type: "latest" })));
  await pageReady(page);
  assert.equal(await page.locator("#rs-pitr").isChecked(), true);
  await page.waitForFunction(() => /1 · Restore the backup/.test((document.querySelector("#rs-plan") || {}).textContent || ""));
  await page.locator("#rs-target").selectOption(String(srv.id));
  await page.locator("#rs-suffix").click();
  const as = db + "_restore";
  assert.equal(await page.locator(`.rs-as[data-db="${db}"]`).inputValue(), as);
  const confirmed = async () => {
    await page.locator("#rs-start").click();
    const confirm = page.locator(".modal").last();
    await confirm.locator(".modal-head", { hasText: "Confirm restore" }).waitFor();
    const text = await confirm.innerText();
    await confirm.locator("[data-ok]").click();
    return text;
  };

  // Refused by the server: the form shows why and offers to accept the gap; nothing is restored.
  guard.expect("POST", `/api/runs/${base.id}/restore`, 400);
  assert.doesNotMatch(await confirmed(), /stops at the gap/);
  const refusal = page.locator(".rs-gap-refusal");
  await refusal.waitFor();
  assert.match(await refusal.innerText(), /The archive has a gap\./);
  assert.match(await refusal.innerText(), /a recovery to the latest point would stop there/);
  assert.match(page.url(), new RegExp(`#/runs/${base.id}/restore`));
  assert.equal(lc(`SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '${as}'`), "0");
  assert.equal((await api.get("/restores")).total, 0);
  const accept = page.locator("#rs-accept-gap");
  assert.equal(await accept.isChecked(), false);
  assert.match(await page.locator("label", { has: accept }).innerText(), /Accept the gap/);
  await shots(page, "restore-gap-refused");

  // Accepted: the request goes again with accept_gap, and the restore ends as a warning.
  await accept.check();
  assert.match(await confirmed(), /The replay stops at the gap in the archive/);
  await page.waitForURL(/#\/restores\/\d+$/);
  const id = Number(/#\/restores\/(\d+)$/.exec(page.url())[1]);
  const rec = await until(async () => {
    const r = (await api.get(`/restores/${id}`)).restore;
    return r.status !== "running" ? r : null;
  }, "the restore to end", 300000);
  assert.equal(rec.status, "warning", rec.error);
  const opts = typeof rec.options === "object" ? rec.options : JSON.parse(rec.options || "{}");
  assert.equal(opts.accept_gap, true);
  // Up to the gap: the rows of the purged files are not there.
  assert.equal(lc(`SELECT GROUP_CONCAT(v ORDER BY id) FROM \`${as}\`.t`), "a,b");
  await page.locator(".rd-warning").waitFor({ timeout: 15000 });
  await page.locator("h1", { hasText: new RegExp(`Restore #${id}\\s+Warning`) }).waitFor();
  assert.equal(await page.locator("text=Restore complete.").count(), 0);
  assert.match(await page.locator("#content").innerText(), /Gap in the log archive accepted\s+yes/);
  await shots(page, "restore-gap-warning");

  await s.goto("#/restores");
  const row = page.locator("tr", { has: page.locator(`a[href="#/restores/${id}"]`) });
  await row.waitFor();
  assert.match(await row.innerText(), /Warning/);
  // Its note reads as a warning, not as a failure.
  assert.equal(await row.locator(".run-error.warn").count(), 1);
  await shots(page, "restores-gap-warning");
  guard.check("gap restore");
});

test("the next successful backup clears the gap everywhere", async () => {
  const { page, guard } = s;
  // The catalogue keeps whole seconds: the backup must start in a later one than the gap was found.
  const found = Date.parse((await entry()).status.gap_at);
  await until(() => Math.floor(Date.now() / 1000) * 1000 > found, "the next second");
  const run = await waitRun(api, (await api.post(`/jobs/${job.id}/run`, {})).id);
  assert.equal(run.status, "success", run.error);
  await until(async () => !(await entry()).status.gap, "the gap to clear");
  assert.equal(await metrics(), 0);
  await s.goto("#/binlogs");
  const card = page.locator(`.bl-card[data-job="${job.id}"]`);
  await card.waitFor();
  await page.waitForFunction((id) => !document.querySelector(`.bl-card[data-job="${id}"] .bl-gap`), job.id);
  await s.goto("#/dashboard");
  await page.locator('[data-part="warnings"]').waitFor({ state: "attached" });
  assert.doesNotMatch(await page.locator('[data-part="warnings"]').innerText(), /archive has a gap/);
  guard.check("gap");
});
