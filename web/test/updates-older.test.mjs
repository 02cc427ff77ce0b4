// The Updates card when an older release cannot read the catalogue: after an update to the next
// version, whose catalogue then carries a schema the first version does not read, a forced install
// of the first version is refused with what it would lose and since when; the card offers to
// install it anyway, and only once LOSE is typed does it install it, putting back the catalogue
// from before the update, recorded as the install of an older version.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import crypto from "node:crypto";
import os from "node:os";
import { execFileSync } from "node:child_process";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, BREVANE_BIN, sleep } from "./lib.mjs";

const NEXT_BIN = process.env.BRV_BREVANE_NEXT_BIN || path.join(path.dirname(BREVANE_BIN), "brevane_next");

let work;
let dir;
let keyFile;
let releases;
let server;
let b;
let programFile;
let api;

const versionOf = (bin) => execFileSync(bin, ["version"], { encoding: "utf8" }).trim().replace(/^Brevane\s+/, "").split(/\s/)[0];

function serveFolder(folder) {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      const file = path.join(folder, decodeURIComponent(new URL(req.url, "http://x").pathname));
      if (!file.startsWith(folder) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return res.writeHead(404).end("not found");
      const data = fs.readFileSync(file);
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": data.length }).end(data);
    });
    srv.listen(0, "127.0.0.1", () => resolve({ srv, url: `http://127.0.0.1:${srv.address().port}/` }));
  });
}

function publish(version, bin) {
  const name = `brevane-${version}`;
  fs.copyFileSync(bin, path.join(dir, name));
  const data = fs.readFileSync(bin);
  const manifest = { version, files: { "linux/amd64": { url: name, sha256: crypto.createHash("sha256").update(data).digest("hex"), size: data.length } } };
  fs.writeFileSync(path.join(dir, "latest.json"), JSON.stringify(manifest, null, 2));
  execFileSync(BREVANE_BIN, ["release", "sign", "-key", keyFile, path.join(dir, "latest.json")]);
}

function holder() {
  try {
    return Number(fs.readFileSync(path.join(server.dataDir, "brevane.lock"), "utf8").trim()) || 0;
  } catch {
    return 0;
  }
}

// The update status once the server answers as that version (it restarts in between).
async function statusOf(version) {
  for (let i = 0; i < 600; i++) {
    try {
      const st = await api.get("/update");
      if (st.current === version && st.state.phase !== "restarting") return st;
    } catch {
      // Restarting.
    }
    await sleep(200);
  }
  throw new Error(`Brevane ${version} did not come up`);
}

before(async () => {
  assert.ok(fs.existsSync(NEXT_BIN), `the next-version program ${NEXT_BIN} is not built`);
  work = fs.mkdtempSync(path.join(os.tmpdir(), `brv-web-older-${process.pid}-`));
  const keys = path.join(work, "keys");
  execFileSync(BREVANE_BIN, ["release", "keygen", "-out", keys, "-name", "k"]);
  keyFile = path.join(keys, "k.key");
  const pub = fs.readFileSync(path.join(keys, "k.pub"), "utf8").trim();
  dir = path.join(work, "releases");
  fs.mkdirSync(dir);
  releases = await serveFolder(dir);
  publish(versionOf(NEXT_BIN), NEXT_BIN);
  programFile = path.join(work, "brevane");
  fs.copyFileSync(BREVANE_BIN, programFile);
  fs.chmodSync(programFile, 0o755);
  server = await startServer({ bin: programFile, env: { BREVANE_UPDATE_PUBLIC_KEY: pub, BREVANE_UPDATE_URL: releases.url } });
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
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
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test("an older release that needs an older catalogue is installed only once the loss is confirmed", async () => {
  const first = versionOf(BREVANE_BIN);
  const next = versionOf(NEXT_BIN);
  // Signed in before the update, so that the session is in the catalogue put back at the end.
  const { page, guard } = b;
  await b.goto("#/system");
  await signIn(b, ADMIN);
  await page.evaluate(() => (location.hash = "#/system"));
  assert.equal(await pageReady(page), "System");
  await api.post("/update/install", {});
  await statusOf(next);
  // Made after the update: what the older catalogue does not hold.
  await api.post("/storages", { name: "after-update", type: "local", config: { path: path.join(work, "after") } });
  // The catalogue now carries a schema the first version does not read.
  execFileSync("sqlite3", [path.join(server.dataDir, "brevane.db"), "PRAGMA user_version=9999;"]);
  publish(first, BREVANE_BIN);
  await api.post("/update/install", { force: true });
  let st;
  for (let i = 0; i < 100 && (!st || st.state.phase !== "failed"); i++) {
    await sleep(100);
    st = await api.get("/update");
  }
  assert.equal(st.state.phase, "failed", JSON.stringify(st.state));
  assert.match(st.state.loss, new RegExp(`^Brevane ${first.replace(/\./g, "\\.")} cannot read the catalogue of ${next.replace(/\./g, "\\.")} \\(schema 9999; `));
  assert.match(st.state.loss, /and everything changed since then is lost/);

  await page.reload();
  assert.equal(await pageReady(page), "System");
  const card = page.locator("[data-updates-card]");
  await card.locator("[data-update-error]", { hasText: "it is installed only once that loss is confirmed" }).waitFor();
  await card.getByRole("button", { name: `Install ${first} anyway` }).click();
  const modal = page.locator(".modal");
  assert.match(await modal.textContent(), /everything changed since then is lost/);
  const ok = modal.getByRole("button", { name: "Install and lose those changes" });
  assert.equal(await ok.isDisabled(), true);
  await modal.locator('input[name="confirm_text"]').fill("LOSE");
  await ok.click();
  await page.locator("[data-updates-card] [data-current]", { hasText: first }).waitFor({ timeout: 90000 });
  const last = (await statusOf(first)).last;
  assert.equal(last.kind, "update");
  assert.equal(last.status, "success");
  assert.equal(last.message, `install of an older version (${next} \u2192 ${first}), with the catalogue snapshot from before its update put back (confirmed by ${ADMIN.username})`);
  await page.locator("[data-updates-card] [data-last]", { hasText: `Installed the older Brevane ${first} in place of ${next}` }).waitFor();
  const storages = await api.get("/storages");
  assert.doesNotMatch(JSON.stringify(storages), /after-update/, "the confirmed loss took place");
  for (let i = guard.problems.length - 1; i >= 0; i--)
    if (/net::ERR_(CONNECTION_REFUSED|EMPTY_RESPONSE|CONNECTION_RESET|ABORTED)/.test(guard.problems[i])) guard.problems.splice(i, 1);
  guard.check("older install");
});
