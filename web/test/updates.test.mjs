// The Updates card of the System page, against a real release folder and two real programs: a
// copy of the built server checks a loopback release server, installs the next version (signed
// with a key made by `brevane release keygen`, served slowly so that the download shows) while a
// MariaDB backup held at a gate makes it wait, restarts into it while the page follows the phases
// and reloads, and rolls back to the first version after ROLLBACK is typed.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import crypto from "node:crypto";
import os from "node:os";
import { execFileSync } from "node:child_process";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, BREVANE_BIN, sleep } from "./lib.mjs";
import { requireHarness, createDatabase, dropDatabase, addServer, addStorage, jobBody } from "./jobs-lib.mjs";

const NEXT_BIN = process.env.BRV_BREVANE_NEXT_BIN || path.join(path.dirname(BREVANE_BIN), "brevane_next");

let work;
let releases;
let server;
let b;
let programFile;
let api;
let db;
let jobId;
let gateFile;

// Shown exactly as the publisher wrote it, never read as a date.
const RELEASED_AT = "2027-01-04 (the first release of 2027)";

const versionOf = (bin) => execFileSync(bin, ["version"], { encoding: "utf8" }).trim().replace(/^Brevane\s+/, "").split(/\s/)[0];

// Serves the folder over HTTP on a loopback port (the only place plain HTTP is accepted).
function serveFolder(dir) {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      const file = path.join(dir, decodeURIComponent(new URL(req.url, "http://x").pathname));
      if (!file.startsWith(dir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404).end("not found");
        return;
      }
      const data = fs.readFileSync(file);
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": data.length });
      if (!file.includes("brevane-")) {
        res.end(data);
        return;
      }
      // The program file comes in 20 parts over about four seconds.
      const part = Math.ceil(data.length / 20);
      let at = 0;
      const next = () => {
        if (at >= data.length || res.destroyed) return res.end();
        res.write(data.subarray(at, at + part));
        at += part;
        setTimeout(next, 200);
      };
      next();
    });
    srv.listen(0, "127.0.0.1", () => resolve({ srv, url: `http://127.0.0.1:${srv.address().port}/` }));
  });
}

function publish(dir, version, bin, keyFile) {
  const name = `brevane-${version}`;
  fs.copyFileSync(bin, path.join(dir, name));
  const data = fs.readFileSync(bin);
  const manifest = {
    version,
    released_at: RELEASED_AT,
    files: { "linux/amd64": { url: name, sha256: crypto.createHash("sha256").update(data).digest("hex"), size: data.length } },
  };
  fs.writeFileSync(path.join(dir, "latest.json"), JSON.stringify(manifest, null, 2));
  execFileSync(BREVANE_BIN, ["release", "sign", "-key", keyFile, path.join(dir, "latest.json")]);
}

// The process that holds the data folder: after a restart it is no child of this test.
function holder() {
  try {
    return Number(fs.readFileSync(path.join(server.dataDir, "brevane.lock"), "utf8").trim()) || 0;
  } catch {
    return 0;
  }
}

before(async () => {
  assert.ok(fs.existsSync(NEXT_BIN), `the next-version program ${NEXT_BIN} is not built`);
  work = fs.mkdtempSync(path.join(os.tmpdir(), `brv-web-update-${process.pid}-`));
  const keys = path.join(work, "keys");
  execFileSync(BREVANE_BIN, ["release", "keygen", "-out", keys, "-name", "k"]);
  const pub = fs.readFileSync(path.join(keys, "k.pub"), "utf8").trim();
  const dir = path.join(work, "releases");
  fs.mkdirSync(dir);
  releases = await serveFolder(dir);
  publish(dir, versionOf(NEXT_BIN), NEXT_BIN, path.join(keys, "k.key"));
  // The server replaces its own program file, so it runs from a copy.
  programFile = path.join(work, "brevane");
  fs.copyFileSync(BREVANE_BIN, programFile);
  fs.chmodSync(programFile, 0o755);
  server = await startServer({ bin: programFile, env: { BREVANE_UPDATE_PUBLIC_KEY: pub, BREVANE_UPDATE_URL: releases.url } });
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  // A backup job whose dump waits at a gate file until the test opens it.
  requireHarness();
  db = createDatabase();
  gateFile = path.join(work, "open");
  const gate = path.join(work, "gate.sh");
  fs.writeFileSync(gate, `#!/bin/sh\ncase "$*" in *--version*|*-V*) exec mariadb-dump "$@";; esac\nwhile [ ! -e ${gateFile} ]; do sleep 0.1; done\nexec mariadb-dump "$@"\n`);
  fs.chmodSync(gate, 0o755);
  await api.put("/settings", { tool_paths: { "mariadb-dump": gate, mysqldump: gate } });
  const srv = await addServer(api);
  const store = await addStorage(api, server);
  const job = await api.post("/jobs", jobBody({ db_mode: "include", databases: [db], server_id: (srv.server || srv).id, targets: [{ storage_id: (store.storage || store).id }] }));
  jobId = (job.job || job).id;
  b = await openBrowser(server);
});

after(async () => {
  if (b) await b.close().catch(() => {});
  const pid = server ? holder() : 0;
  if (server) await server.stop();
  if (pid) {
    try {
      process.kill(pid, "SIGTERM");
      for (let i = 0; i < 150; i++) {
        process.kill(pid, 0);
        await sleep(100);
      }
    } catch {
      // Gone.
    }
  }
  if (releases) releases.srv.close();
  if (db) dropDatabase(db);
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// Requests the page makes while the server is down between two programs fail on purpose: refused,
// reset, answered with nothing, or aborted by the browser when the old process went away under them.
function dropRestartFailures(guard) {
  for (let i = guard.problems.length - 1; i >= 0; i--)
    if (/^(request failed: GET \S+\/api\/\S+ |console error: Failed to load resource: )net::ERR_(CONNECTION_REFUSED|EMPTY_RESPONSE|CONNECTION_RESET|ABORTED)/.test(guard.problems[i]))
      guard.problems.splice(i, 1);
}

test("the System page checks, installs the next version, follows the restart and rolls back", async () => {
  const first = versionOf(BREVANE_BIN);
  const next = versionOf(NEXT_BIN);
  const { page, guard } = b;
  await b.goto("#/system");
  await signIn(b, ADMIN);
  await page.evaluate(() => (location.hash = "#/system"));
  assert.equal(await pageReady(page), "System");
  const card = page.locator("[data-updates-card]");
  await card.waitFor();
  assert.equal((await card.locator("[data-current]").textContent()).trim(), first);

  const run = await api.post(`/jobs/${jobId}/run`);
  assert.ok(run.id, JSON.stringify(run));
  await card.getByRole("button", { name: "Check now" }).click();
  await card.locator("[data-latest]", { hasText: next }).waitFor();
  assert.equal((await card.locator("[data-released]").textContent()).trim(), `(${RELEASED_AT})`);
  const install = card.getByRole("button", { name: `Install ${next}` });
  await install.click();
  const confirm = page.locator(".modal");
  assert.match(await confirm.textContent(), new RegExp(`Install Brevane ${next.replace(/\./g, "\\.")}`));
  await confirm.getByRole("button", { name: "Install", exact: true }).click();

  // The card follows the phases: the download with its progress, the wait for the backup (named),
  // and once the gate opens the rest, after which the page reloads on the new program.
  const phases = [];
  let progressShown = false;
  let waitingFor = "";
  for (let i = 0; i < 1200; i++) {
    const box = page.locator("[data-update-progress]");
    const p = await box.locator("[data-phase]").getAttribute("data-phase", { timeout: 200 }).catch(() => null);
    if (p && phases[phases.length - 1] !== p) phases.push(p);
    if (p === "downloading" && (await box.locator('[role="progressbar"]').count()) > 0) progressShown = true;
    if (p === "waiting" && !waitingFor) {
      waitingFor = (await box.locator("li").first().textContent({ timeout: 1000 }).catch(() => "")).trim();
      fs.writeFileSync(gateFile, "");
    }
    const cur = await page.locator("[data-updates-card] [data-current]").textContent({ timeout: 200 }).catch(() => "");
    if (cur.trim() === next) break;
    await sleep(100);
  }
  assert.equal((await page.locator("[data-updates-card] [data-current]").textContent()).trim(), next, `phases seen: ${phases}`);
  // Checking the download, copying the catalogue and the restart itself take less than one poll
  // here, so only the two long phases are sure to show.
  for (const p of ["downloading", "waiting"]) assert.ok(phases.includes(p), `phase ${p} not shown: ${phases}`);
  assert.ok(phases.indexOf("downloading") < phases.indexOf("waiting"), `order: ${phases}`);
  assert.ok(progressShown, "the download showed no progress bar");
  assert.match(waitingFor, /^Backup /);
  const done = await api.get(`/runs/${run.id}`);
  assert.equal((done.run || done).status, "success", "the backup it waited for finished before the restart");
  assert.equal(versionOf(programFile), next);
  await page.locator("[data-updates-card] [data-last]", { hasText: `Updated from Brevane ${first} to ${next}` }).waitFor();
  dropRestartFailures(guard);
  guard.check("install");

  // Rolling back needs ROLLBACK typed.
  const rollback = page.locator("[data-updates-card]").getByRole("button", { name: `Roll back to ${first}` });
  await rollback.click();
  const modal = page.locator(".modal");
  const ok = modal.getByRole("button", { name: "Roll back" });
  assert.equal(await ok.isDisabled(), true);
  await modal.locator('input[name="confirm_text"]').fill("ROLLBACK");
  await ok.click();
  await page.locator("[data-updates-card] [data-current]", { hasText: first }).waitFor({ timeout: 60000 });
  assert.equal(versionOf(programFile), first);
  await page.locator("[data-updates-card] [data-last]", { hasText: `Rolled back to Brevane ${first} by request` }).waitFor();
  dropRestartFailures(guard);
  guard.check("rollback");
});
