// Agent updates on the agents page, with two real programs: the server runs the next version, the
// agent runs this one from a copy of the program file with a state folder, and a loopback release
// folder holds the next version signed with a key made by `brevane release keygen`, its program
// file served slowly so that the download shows. "Update now" takes the agent through each phase
// until it runs the server's version and the row says "Up to date".

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import crypto from "node:crypto";
import os from "node:os";
import { execFileSync, spawn } from "node:child_process";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, BREVANE_BIN, SCREENSHOT_DIR, screenshots, sleep } from "./lib.mjs";
import { H, requireHarness, createDatabase, dropDatabase, addStorage, jobBody } from "./jobs-lib.mjs";

const NEXT_BIN = process.env.BRV_BREVANE_NEXT_BIN || path.join(path.dirname(BREVANE_BIN), "brevane_next");
const versionOf = (bin) => execFileSync(bin, ["version"], { encoding: "utf8" }).trim().replace(/^Brevane\s+/, "").split(/\s/)[0];

let work, releases, server, api, b, agentFile, stateDir, agentLog, agentKey;
const next = versionOf(NEXT_BIN);
const current = versionOf(BREVANE_BIN);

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
      if (!file.includes("brevane-")) return res.end(data);
      const part = Math.ceil(data.length / 20);
      let at = 0;
      const step = () => {
        if (at >= data.length || res.destroyed) return res.end();
        res.write(data.subarray(at, at + part));
        at += part;
        setTimeout(step, 200);
      };
      step();
    });
    srv.listen(0, "127.0.0.1", () => resolve({ srv, url: `http://127.0.0.1:${srv.address().port}/` }));
  });
}

// The agent processes of this test: the first one and the one it restarts into, found by the
// state folder on their command lines.
function agentPids() {
  const out = [];
  for (const p of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${p}/cmdline`, "utf8");
      if (cmd.includes(work) && cmd.includes("agent")) out.push(Number(p));
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

before(async () => {
  assert.ok(fs.existsSync(NEXT_BIN), `the next-version program ${NEXT_BIN} is not built`);
  work = fs.mkdtempSync(path.join(os.tmpdir(), `brv-web-agent-update-${process.pid}-`));
  const keys = path.join(work, "keys");
  execFileSync(BREVANE_BIN, ["release", "keygen", "-out", keys, "-name", "k"]);
  const pub = fs.readFileSync(path.join(keys, "k.pub"), "utf8").trim();
  const dir = path.join(work, "releases");
  fs.mkdirSync(path.join(dir, next), { recursive: true });
  fs.copyFileSync(NEXT_BIN, path.join(dir, next, "brevane-linux-amd64"));
  const data = fs.readFileSync(NEXT_BIN);
  const manifest = {
    version: next,
    files: { "linux/amd64": { url: `${next}/brevane-linux-amd64`, sha256: crypto.createHash("sha256").update(data).digest("hex"), size: data.length } },
  };
  fs.writeFileSync(path.join(dir, "latest.json"), JSON.stringify(manifest, null, 2));
  execFileSync(BREVANE_BIN, ["release", "sign", "-key", path.join(keys, "k.key"), path.join(dir, "latest.json")]);
  releases = await serveFolder(dir);
  server = await startServer({ bin: NEXT_BIN, env: { BREVANE_UPDATE_PUBLIC_KEY: pub, BREVANE_UPDATE_URL: releases.url } });
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  const created = await api.post("/agents", { name: "db-west" });
  agentKey = created.key;
  agentFile = path.join(work, "agent", "brevane");
  fs.mkdirSync(path.dirname(agentFile));
  fs.copyFileSync(BREVANE_BIN, agentFile);
  fs.chmodSync(agentFile, 0o755);
  stateDir = path.join(work, "agent-state");
  agentLog = path.join(work, "agent.log");
  const child = spawn(agentFile, ["agent", "-server", server.url, "-key", agentKey, "-state-dir", stateDir, "-allow", "127.0.0.1:3306"], {
    env: { ...process.env, BREVANE_UPDATE_PUBLIC_KEY: pub },
    stdio: ["ignore", "ignore", fs.openSync(agentLog, "a")],
    detached: true,
  });
  child.unref();
  b = await openBrowser(server);
});

after(async () => {
  if (b) await b.close().catch(() => {});
  for (const pid of work ? agentPids() : []) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // Gone.
    }
  }
  if (server) await server.stop();
  if (releases) releases.srv.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const row = '.agents-table tr:has(.name:text-is("db-west"))';

test("Update now takes the agent through each phase to the server's version", async () => {
  const { page } = b;
  await page.goto(server.url + "/#/agents");
  await signIn(b, ADMIN);
  assert.equal(await pageReady(page), "Agents");
  await page.waitForSelector(`${row} [data-update="available"]`, { timeout: 60000 });
  assert.match(await page.textContent(`${row} [data-col="version"]`), new RegExp(`${current.replace(/\./g, "\\.")}.*${next.replace(/\./g, "\\.")} available`));
  await screenshots(page, "agent-update-available");
  const button = page.locator(`${row} [data-act="more"]`);
  await button.hover();
  await button.click();
  await page.click(`.dropdown-item:has-text("Update now to ${next}")`);
  await page.waitForSelector(`.modal h2:text-is("Update agent: db-west")`);
  await page.click(`.modal button:has-text("Update to ${next}")`);
  // The download through the server comes in parts: the row shows the agent's own progress.
  await page.waitForSelector(`${row} [data-update="preparing"]`, { timeout: 30000 });
  await page.waitForFunction(
    () => [...document.querySelectorAll(".agents-table tr")].some((tr) => tr.querySelector(".name")?.textContent === "db-west" && /Downloading \d+%|Verifying|Ready/.test(tr.textContent)),
    null,
    { timeout: 30000 },
  );
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, "agent-update-preparing.png"), fullPage: true });
  // The menu offers to cancel while the job is not restarting the agent.
  await button.hover();
  await button.click();
  assert.ok(await page.isVisible('.dropdown-item:has-text("Cancel update")'));
  await page.keyboard.press("Escape");
  await page.waitForSelector(`${row} [data-update="current"]`, { timeout: 120000 });
  assert.match(await page.textContent(`${row} [data-col="version"]`), new RegExp(`^${next.replace(/\./g, "\\.")}Up to date`));
  await screenshots(page, "agent-update-done");
  const list = await api.get("/agents");
  const item = list.items.find((x) => x.agent.name === "db-west");
  assert.equal(item.status.version, next);
  assert.equal(item.update.last.status, "success");
  assert.equal(item.update.last.to_version, next);
  assert.match(fs.readFileSync(agentLog, "utf8"), /updates: Brevane \S+ connected, the update is complete/);
  assert.match(server.log(), /agent #\d+ downloads \S+\/brevane-linux-amd64 through Brevane/);
  // The agent's program file is the next version now.
  assert.equal(versionOf(agentFile), next);
  await sleep(10);
});

test("the update waits while a backup runs through the agent, then goes on once it has finished", async () => {
  requireHarness();
  const { page } = b;
  const db = createDatabase();
  try {
    const created = await api.post("/agents", { name: "db-north" });
    const file = path.join(work, "north", "brevane");
    fs.mkdirSync(path.dirname(file));
    fs.copyFileSync(BREVANE_BIN, file);
    fs.chmodSync(file, 0o755);
    const north = path.join(work, "north-state");
    const pub = fs.readFileSync(path.join(work, "keys", "k.pub"), "utf8").trim();
    const dbPort = Number(H.BRV_MARIADB_PORT);
    spawn(file, ["agent", "-server", server.url, "-key", created.key, "-state-dir", north, "-allow", `127.0.0.1:${dbPort}`], {
      env: { ...process.env, BREVANE_UPDATE_PUBLIC_KEY: pub },
      stdio: ["ignore", "ignore", fs.openSync(path.join(work, "north.log"), "a")],
      detached: true,
    }).unref();
    const id = created.agent.id;
    const view = async () => (await api.get("/agents")).items.find((x) => x.agent.id === id);
    for (let i = 0; i < 300 && !(await view()).status.online; i++) await sleep(100);
    // The dump waits at a gate file until the test opens it.
    const gateFile = path.join(work, "north-open");
    const gate = path.join(work, "north-gate.sh");
    fs.writeFileSync(gate, `#!/bin/sh\ncase "$*" in *--version*|*-V*) exec mariadb-dump "$@";; esac\nwhile [ ! -e ${gateFile} ]; do sleep 0.1; done\nexec mariadb-dump "$@"\n`);
    fs.chmodSync(gate, 0o755);
    await api.put("/settings", { tool_paths: { "mariadb-dump": gate, mysqldump: gate } });
    const srv = await api.post("/servers", {
      name: "north-db",
      host: "127.0.0.1",
      port: dbPort,
      username: H.BRV_MARIADB_BACKUP_USER,
      password: H.BRV_MARIADB_BACKUP_PASSWORD,
      tls_mode: "",
      agent_id: id,
    });
    const store = await addStorage(api, server);
    const job = await api.post("/jobs", jobBody({ db_mode: "include", databases: [db], server_id: (srv.server || srv).id, targets: [{ storage_id: (store.storage || store).id }] }));
    const run = await api.post(`/jobs/${(job.job || job).id}/run`);
    await api.post(`/agents/${id}/update`, {});
    let waiting = [];
    for (let i = 0; i < 600; i++) {
      const j = (await view()).update.view.job;
      if (j && j.phase === "waiting" && (j.waiting || []).length) {
        waiting = j.waiting;
        break;
      }
      await sleep(100);
    }
    assert.equal(waiting.length, 1, JSON.stringify(waiting));
    assert.match(waiting[0], /^Backup /);
    await page.goto(server.url + "/#/agents");
    const northRow = '.agents-table tr:has(.name:text-is("db-north"))';
    await page.waitForSelector(`${northRow} [data-update="waiting"]`, { timeout: 30000 });
    assert.match(await page.textContent(`${northRow} [data-col="version"]`), /Waiting\s*for Backup /);
    await screenshots(page, "agent-update-waiting");
    // The agent is not told to restart while the backup runs.
    assert.equal(versionOf(file), current);
    fs.writeFileSync(gateFile, "");
    await page.waitForSelector(`${northRow} [data-update="current"]`, { timeout: 120000 });
    const done = await api.get(`/runs/${run.id}`);
    assert.equal((done.run || done).status, "success", "the backup through the agent finished before its restart");
    assert.equal(versionOf(file), next);
    const item = await view();
    assert.equal(item.update.last.status, "success");
  } finally {
    await api.put("/settings", { tool_paths: {} }).catch(() => {});
    dropDatabase(db);
  }
});

test("a new agent version that cannot reach its server within the health wait goes back to the previous one", async () => {
  // A second agent of this version, whose health wait the test hook shortens to 3 seconds.
  const created = await api.post("/agents", { name: "db-south" });
  const file = path.join(work, "south", "brevane");
  fs.mkdirSync(path.dirname(file));
  fs.copyFileSync(BREVANE_BIN, file);
  fs.chmodSync(file, 0o755);
  const south = path.join(work, "south-state");
  const log = path.join(work, "south.log");
  const pub = fs.readFileSync(path.join(work, "keys", "k.pub"), "utf8").trim();
  spawn(file, ["agent", "-server", server.url, "-key", created.key, "-state-dir", south, "-allow", "127.0.0.1:3306"], {
    env: { ...process.env, BREVANE_UPDATE_PUBLIC_KEY: pub, BREVANE_AGENT_TEST_HEALTH_WAIT: "3s" },
    stdio: ["ignore", "ignore", fs.openSync(log, "a")],
    detached: true,
  }).unref();
  const id = created.agent.id;
  const view = async () => (await api.get("/agents")).items.find((x) => x.agent.id === id);
  for (let i = 0; i < 300 && !(await view()).status.online; i++) await sleep(100);
  await api.post(`/agents/${id}/update`, {});
  // Once the agent has swapped in the new file and restarts, the server goes away.
  for (let i = 0; i < 600; i++) {
    const v = await view();
    if (v.update.view.job && v.update.view.job.phase === "restarting") break;
    await sleep(100);
  }
  await server.stop();
  for (let i = 0; i < 300 && !/putting the previous version back/.test(fs.readFileSync(log, "utf8")); i++) await sleep(100);
  const text = fs.readFileSync(log, "utf8");
  assert.match(text, new RegExp(`updates: Brevane ${next.replace(/\./g, "\\.")} it did not connect to \\S+ within 3s — putting the previous version back`));
  const lastFile = path.join(south, "update", "last.json");
  const rolled = () => fs.existsSync(lastFile) && JSON.parse(fs.readFileSync(lastFile, "utf8")).status === "rolled_back";
  for (let i = 0; i < 300 && !rolled(); i++) await sleep(100);
  const last = JSON.parse(fs.readFileSync(lastFile, "utf8"));
  assert.equal(last.status, "rolled_back");
  assert.equal(last.to_version, next);
  // The previous program file is back and runs again: it reconnects once the server is back.
  assert.equal(versionOf(file), current);
  await server.restart();
  for (let i = 0; i < 300; i++) {
    const v = await view().catch(() => null);
    if (v && v.status.online) break;
    await sleep(200);
  }
  const v = await view();
  assert.equal(v.status.version, current);
  assert.equal(v.update.view.agent.last.status, "rolled_back");
  assert.equal(v.update.view.behind, true);
});
