// Log archiving and point-in-time recovery through the UI against the harness's MariaDB: a
// mysqldump job archives the primary's binary logs, the log-archiving page shows the archiver's
// state, its archived files and its log, closes the current binlog on request, the point-in-time
// page plans a recovery to a moment between marked rows (naming the base backup and the files)
// and refuses targets it cannot reach, and the restore it leads to brings back exactly the rows
// committed before that moment on the second server.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startServer, ApiClient, openBrowser, signIn, pageReady, unnamedControls, ADMIN, sleep, uniq } from "./lib.mjs";
import { H, requireHarness, mariadb, addServer, addStorage, jobBody, waitRun, shots } from "./jobs-lib.mjs";

let server, api, s, turn;
let db, srv, target, store, job, run;
const made = [];
// The start of the second in which each marked row was committed.
const at = {};

// A harness turn, as the C++ tests take it: an exclusive lock on the named file of the harness
// folder, held by a flock process until release.
async function harnessTurn(name) {
  const file = path.join(process.env.BRV_HARNESS_DIR || "/tmp", name + ".lock");
  const p = spawn("flock", ["-x", file, "-c", "echo locked; exec cat"], { stdio: ["pipe", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    p.stdout.once("data", resolve);
    p.once("exit", (code) => reject(new Error("flock ended with " + code)));
  });
  return { release: () => p.stdin.end() };
}

// SQL on the second harness server as its root user.
function mariadb2(sql) {
  return execFileSync(
    "mariadb",
    ["--protocol=TCP", "-h", H.BRV_MARIADB_HOST || "127.0.0.1", "-P", H.BRV_MARIADB2_PORT, "-u", H.BRV_MARIADB_ROOT_USER, "-N", "-B", "-e", sql],
    { env: { ...process.env, MYSQL_PWD: H.BRV_MARIADB_ROOT_PASSWORD }, encoding: "utf8" },
  ).trim();
}

async function nextSecond() {
  const now = Date.now();
  const next = Math.ceil((now + 10) / 1000) * 1000;
  await sleep(next - now + 50);
  return next;
}

async function until(fn, what, ms = 90000) {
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

before(async () => {
  requireHarness();
  // Other tests switch the primary to statement logging or purge its logs while they hold this
  // turn; a statement event in the replayed range would rightly refuse the renamed replay.
  turn = await harnessTurn("binlog-rotation");
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  db = uniq("uipitr");
  mariadb(`CREATE DATABASE \`${db}\`; CREATE TABLE \`${db}\`.marks (id INT PRIMARY KEY, label VARCHAR(40)); INSERT INTO \`${db}\`.marks VALUES (0,'in the backup');`);
  srv = await addServer(api, uniq("primary"));
  target = await api.post("/servers", {
    name: uniq("second"),
    host: H.BRV_MARIADB_HOST || "127.0.0.1",
    port: Number(H.BRV_MARIADB2_PORT),
    username: H.BRV_MARIADB_ROOT_USER,
    password: H.BRV_MARIADB_ROOT_PASSWORD,
    tls_mode: "",
  });
  store = await addStorage(api, server);
  job = (await api.post("/jobs", jobBody({
    name: uniq("pitrjob"),
    server_id: srv.id,
    db_mode: "include",
    databases: [db],
    schedule: "",
    targets: [{ storage_id: store.id }],
    options: { record_binlog: true, binlog_archive: true, binlog_rotate_minutes: 15 },
  }))).job;
  await until(streaming, "the archiver to stream");
  run = await waitRun(api, (await api.post(`/jobs/${job.id}/run`, {})).id);
  assert.equal(run.status, "success", run.error);
  for (let k = 1; k <= 3; k++) {
    at[k] = await nextSecond();
    mariadb(`INSERT INTO \`${db}\`.marks VALUES (${k}, 'mark ${k}')`);
  }
  s = await openBrowser(server);
  await s.goto();
  await signIn(s, ADMIN);
});

after(async () => {
  if (s) await s.close();
  if (server) await server.stop();
  try {
    mariadb(`DROP DATABASE IF EXISTS \`${db}\``);
    for (const d of made) mariadb2(`DROP DATABASE IF EXISTS \`${d}\``);
  } catch {
    // The harness may already be gone.
  }
  if (turn) turn.release();
});

test("the log-archiving page shows the streaming archiver, closes its binlog and lists the archived files", async () => {
  const { page, guard } = s;
  await s.goto("#/binlogs");
  assert.equal(await pageReady(page), "Log archiving & point-in-time recovery");
  const card = page.locator(`.bl-card[data-job="${job.id}"]`);
  await card.waitFor();
  const head = await card.locator(".card-head").innerText();
  assert.match(head, new RegExp(job.name));
  assert.match(head, new RegExp(srv.name));
  assert.match(head, /binlog/);
  await page.waitForFunction((id) => /Streaming/.test(document.querySelector(`.bl-card[data-job="${id}"] .card-head`).textContent), job.id);
  const facts = await card.locator(".bl-facts").innerText();
  assert.match(facts, /Receiving/);
  assert.match(facts, /Lag\s+caught up/);
  assert.match(facts, /Close binlog\s+every 15 minutes when it holds transactions/);

  // Closing the binlog archives the file being received, with the marks in it.
  const current = (await entry()).status.current_file;
  assert.ok(current, "a file is being received");
  await card.locator("[data-rotate]").click();
  await page.locator(".toast", { hasText: "The server was asked to close the current binlog — it is uploaded within a few seconds" }).waitFor();
  await until(async () => {
    const files = await api.get(`/jobs/${job.id}/binlogs?limit=100`);
    return files.items.some((f) => f.file_name === current && f.locations.some((l) => l.status === "ok"));
  }, "the closed binlog to be stored");
  // The card follows within its 5-second poll.
  await page.waitForFunction((id) => !/nothing archived yet/.test(document.querySelector(`.bl-card[data-job="${id}"] .bl-facts`).textContent), job.id, { timeout: 15000 });
  assert.match(await card.locator(".bl-facts").innerText(), /Last archived\s+\S+/);

  // The files dialog lists the stored file on its storage.
  await card.locator("[data-files]").click();
  const dlg = page.locator(".modal").last();
  await dlg.locator(`tr[data-file="${current}"]`).waitFor();
  assert.match(await dlg.locator(".modal-head").innerText(), new RegExp("Archived binlogs: " + job.name));
  const row = await dlg.locator(`tr[data-file="${current}"]`).innerText();
  assert.match(row, new RegExp(store.name));
  assert.match(row, /zstd/);
  assert.equal(await dlg.locator(`tr[data-file="${current}"] .chip.good`).count(), 1);
  await shots(page, "binlogs-files");
  await dlg.locator("[data-close]").click();

  // The archiver's own log.
  await card.locator("[data-log]").click();
  const logDlg = page.locator(".modal").last();
  assert.match(await logDlg.locator(".modal-head").innerText(), new RegExp("Binlog archiving log: " + job.name));
  await page.waitForFunction(() => {
    const el = document.querySelector(".modal .bl-log");
    return el && el.textContent.length > 20 && !el.textContent.startsWith("(no log yet)");
  });
  await logDlg.locator("[data-close]").click();

  assert.deepEqual(await unnamedControls(page), []);
  await shots(page, "binlogs");
  guard.check("log-archiving page");
});

test("the point-in-time page plans a moment between the marks and refuses what it cannot reach", async () => {
  const { page, guard } = s;
  await s.goto(`#/pitr?job_id=${job.id}`);
  assert.equal(await pageReady(page), "Point-in-time recovery");
  await page.locator("#pt-timeline .tl-track").waitFor();
  assert.equal(await page.locator("#pt-job").inputValue(), String(job.id));
  assert.match(await page.locator("#pt-facts").innerText(), /Binlogs\s+\d{4}-\d\d-\d\d \d\d:\d\d:\d\d → now, streaming/);
  assert.equal(await page.locator(`#pt-timeline .tl-tick[data-run="${run.id}"]`).count(), 1, "the backup is a tick");

  const localText = (ms) => {
    const d = new Date(ms);
    const two = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  };
  const setTime = async (ms) => {
    await page.locator('#pt-target input[name="pitr_type"][value="time"]').check({ force: true });
    await page.locator('#pt-target input[name="pitr_time"]').fill(localText(ms));
  };

  // Before the backup: no base, the button stays disabled.
  await setTime(Date.parse(run.started_at) - 3600 * 1000);
  const refused = page.locator("#pt-plan .plan-refused");
  await refused.waitFor();
  assert.match(await refused.innerText(), /This point cannot be recovered\.[\s\S]*no backup can be used as a base/);
  assert.equal(await page.locator("#pt-go").isDisabled(), true);
  await shots(page, "pitr-refused");

  // In the future: the server refuses the request; the page shows its text as the plan.
  guard.expect("POST", "/api/pitr/plan", 400);
  await setTime(Date.now() + 3 * 3600 * 1000);
  await page.waitForFunction(() => /the recovery time is in the future/.test(document.querySelector("#pt-plan").textContent));
  assert.equal(await page.locator("#pt-go").isDisabled(), true);

  // Incomplete: nothing is asked.
  await page.locator('#pt-target input[name="pitr_time"]').fill("");
  await page.waitForFunction(() => /Enter where to stop\./.test(document.querySelector("#pt-plan").textContent));

  // Mark 3's second, chosen on the slider from the latest-change target: the slider switches the
  // target to a time; the plan restores the backup and replays the archived binlogs.
  await page.locator('#pt-target input[name="pitr_type"][value="latest"]').check({ force: true });
  await page.evaluate((sec) => {
    const r = document.querySelector("#pt-range");
    r.value = String(sec);
    r.dispatchEvent(new Event("input", { bubbles: true }));
  }, Math.floor(at[3] / 1000));
  assert.equal(await page.locator('#pt-target input[name="pitr_type"][value="time"]').isChecked(), true);
  // The browser leaves the seconds out of a time input's value when they are zero.
  assert.equal(await page.locator('#pt-target input[name="pitr_time"]').inputValue(), localText(at[3]).replace(/:00$/, ""));
  await page.waitForFunction((id) => document.querySelector("#pt-go").textContent.includes("Continue with backup #" + id), run.id);
  const plan = await page.locator("#pt-plan").innerText();
  assert.match(plan, new RegExp(`1 · Restore the backup\\s+#${run.id}`));
  assert.match(plan, /2 · Replay \d+ binlogs?/);
  const view = await api.post("/pitr/plan", { job_id: job.id, target: { type: "time", time: new Date(at[3]).toISOString() } });
  assert.equal(view.ok, true, view.error);
  assert.ok(plan.includes(view.first_file), `the plan names the first file ${view.first_file}`);
  assert.match(plan, /3 · Stop/);
  // The base's tick is highlighted and the replay runs from it to the pin.
  assert.equal(await page.locator(`#pt-timeline .tl-tick.base[data-run="${run.id}"]`).count(), 1);
  assert.equal(await page.locator("#pt-timeline .tl-replay").count(), 1);
  assert.equal(await page.locator("#pt-timeline .tl-pin").count(), 1);
  assert.equal(await page.locator("#pt-timeline .tl-label").count(), 6);
  assert.deepEqual(await unnamedControls(page), []);
  await shots(page, "pitr-plan");
  guard.check("point-in-time page");
});

test("continuing opens the restore form with the target, whose restore holds only the rows before it", async () => {
  const { page, guard } = s;
  await page.locator("#pt-go").click();
  await page.waitForURL(new RegExp(`#/runs/${run.id}/restore\\?pitr=`));
  await pageReady(page);
  // The target came along: the box is ticked and the plan is shown for this run.
  assert.equal(await page.locator("#rs-pitr").isChecked(), true);
  await page.waitForFunction(() => /1 · Restore the backup/.test((document.querySelector("#rs-plan") || {}).textContent || ""));
  await page.locator("#rs-target").selectOption(String(target.id));
  await page.locator("#rs-suffix").click();
  const as = db + "_restore";
  made.push(as);
  assert.equal(await page.locator(`.rs-as[data-db="${db}"]`).inputValue(), as);
  await shots(page, "pitr-restore-form");
  await page.locator("#rs-start").click();
  const confirm = page.locator(".modal").last();
  await confirm.locator(".modal-head", { hasText: "Confirm restore" }).waitFor();
  assert.match(await confirm.innerText(), /Then the log is replayed up to the chosen point \(time\)/);
  await confirm.locator("[data-ok]").click();
  await page.waitForURL(/#\/restores\/\d+$/);
  const id = Number(/#\/restores\/(\d+)$/.exec(page.url())[1]);
  const rec = await until(async () => {
    const r = (await api.get(`/restores/${id}`)).restore;
    return r.status !== "running" ? r : null;
  }, "the restore to end", 300000);
  assert.equal(rec.status, "success", rec.error);
  await page.locator("text=Restore complete. Please verify the data on the target server.").waitFor({ timeout: 15000 });
  assert.equal(mariadb2(`SELECT GROUP_CONCAT(id ORDER BY id) FROM \`${as}\`.marks`), "0,1,2");
  // The detail names the point-in-time target.
  assert.match(await page.locator("#content").innerText(), /up to/);
  await shots(page, "pitr-restore-done");
  guard.check("point-in-time restore");
});

test("the timeline's window follows the backups and the archive, at most 30 days back", async () => {
  const { page } = s;
  const DAY = 86400000;
  const now = Date.parse("2026-03-20T12:00:00Z");
  const runAt = (ms) => ({ started_at: new Date(ms).toISOString() });
  const cases = [
    // name, runs, first, last, streaming, want {from, recoverFrom, recoverTo}
    ["nothing archived: 7 days back, nothing recoverable", [runAt(now - 2 * DAY)], null, null, false, { from: now - 7 * DAY, recoverFrom: now - 2 * DAY, recoverTo: null }],
    ["starts at the newest backup before the first event", [runAt(now - 5 * DAY), runAt(now - 3 * DAY), runAt(now - DAY)], now - 2 * DAY, now - 600000, false,
      { from: now - 3 * DAY, recoverFrom: now - 2 * DAY, recoverTo: now - 600000 }],
    ["no backup before the first event: the event itself", [runAt(now - DAY)], now - 2 * DAY, now - 600000, true, { from: now - 2 * DAY, recoverFrom: now - DAY, recoverTo: now }],
    ["never more than 30 days back", [runAt(now - 60 * DAY)], now - 45 * DAY, now - 1000, false, { from: now - 30 * DAY, recoverFrom: now - 30 * DAY, recoverTo: now - 1000 }],
  ];
  const got = await page.evaluate(async ({ cases, now }) => {
    const { timelineSpan } = await import("/assets/js/pages/pitr.js");
    return cases.map(([, runs, first, last, streaming]) => timelineSpan(runs, first, last, streaming, now));
  }, { cases, now });
  cases.forEach(([name, , , , , want], i) => {
    assert.equal(got[i].to, now, name);
    for (const k of Object.keys(want)) assert.equal(got[i][k], want[k], `${name}: ${k}`);
  });
});

test("an archiver that cannot upload warns on the dashboard and its card; once off it offers no rotate or restart", async () => {
  const { page, guard } = s;
  const broken = await addStorage(api, server);
  const other = (await api.post("/jobs", jobBody({
    name: uniq("failjob"),
    server_id: srv.id,
    db_mode: "include",
    databases: [db],
    schedule: "",
    targets: [{ storage_id: broken.id }],
    options: { record_binlog: true, binlog_archive: true },
  }))).job;
  const entryOf = async () => (await api.get("/binlog")).find((e) => e.job_id === other.id);
  await until(async () => {
    const e = await entryOf();
    return e && e.status && e.status.state === "streaming" && e.status.lag_bytes === 0 && e.status.checked_at;
  }, "the second archiver to stream");
  // The storage's folder becomes a file: every upload to it fails.
  const dir = path.join(server.tmp, broken.name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.writeFileSync(dir, "not a folder");
  mariadb(`INSERT INTO \`${db}\`.marks VALUES (100, 'after the restore')`);
  await api.post(`/jobs/${other.id}/binlog/rotate`, {});
  const failing = await until(async () => {
    const e = await entryOf();
    return e && e.status && e.status.upload_error ? e : null;
  }, "the upload to fail");

  const prefix = `Job "${other.name}": binlog upload is failing — `;
  const warnings = (await api.get("/dashboard")).warnings.filter((w) => w.includes(other.name));
  assert.deepEqual(warnings, [prefix + failing.status.upload_error]);
  await s.goto("#/dashboard");
  await pageReady(page);
  await page.locator(".dash-warning", { hasText: prefix }).waitFor();
  // The first job streams and uploads well: it has no warning.
  assert.equal(await page.locator(".dash-warning", { hasText: `Job "${job.name}"` }).count(), 0);

  await s.goto("#/binlogs");
  await pageReady(page);
  const card = page.locator(`.bl-card[data-job="${other.id}"]`);
  await card.locator(".alert.warn", { hasText: "Upload fails:" }).waitFor();
  assert.match(await card.locator(".bl-facts").innerText(), /Waiting for upload\s+[1-9]\d* files?/);
  await shots(page, "binlogs-failing");

  // Disabled, the job's archiver stops: its card says so and offers neither rotate nor restart.
  await api.post(`/jobs/${other.id}/toggle`, {});
  await until(async () => !(await entryOf()).status, "the second archiver to stop");
  await page.waitForFunction((id) => /Archiving off/.test(document.querySelector(`.bl-card[data-job="${id}"] .card-head`).textContent), other.id, { timeout: 15000 });
  assert.equal(await card.locator("[data-rotate], [data-restart]").count(), 0);
  assert.equal(await card.locator("[data-files], [data-log]").count(), 2);
  assert.equal(await page.locator(`.bl-card[data-job="${job.id}"] [data-rotate]`).count(), 1);
  assert.equal((await api.get("/dashboard")).warnings.filter((w) => w.includes(other.name)).length, 0);
  guard.check("failing archiver");
});

test("a viewer sees the archives and their files without any action, and may not restore", async () => {
  const viewer = { username: uniq("viewer"), password: "Viewer-pass-1234" };
  await api.post("/users", { username: viewer.username, email: "", role: "viewer", password: viewer.password });
  const v = await openBrowser(server);
  try {
    const { page, guard } = v;
    await v.goto("#/binlogs");
    await signIn(v, viewer);
    await pageReady(page);
    const card = page.locator(`.bl-card[data-job="${job.id}"]`);
    await card.waitFor();
    assert.equal(await page.locator('a[href^="#/pitr"]').count(), 0, "no way to a restore");
    assert.equal(await card.locator("[data-rotate], [data-restart]").count(), 0);
    await card.locator("[data-files]").click();
    await page.locator(".modal .bl-files tbody tr").first().waitFor();
    await page.locator(".modal [data-close]").click();
    await v.goto("#/pitr");
    await pageReady(page);
    assert.match(await page.textContent("#content"), /You don't have permission to restore\./);
    guard.check("viewer");
  } finally {
    await v.close();
  }
});
