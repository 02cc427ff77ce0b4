// The agents page with a real agent: `brevane agent` started with the key the page showed dials
// the server, and the list shows it online with its version, host name, operating system and
// allow list; once the agent stops the row turns offline and keeps what it last reported.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots, BREVANE_BIN } from "./lib.mjs";

let server;
let admin;
let api;
let agent;

before(async () => {
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  admin = await openBrowser(server);
  await admin.goto("#/agents");
  await signIn(admin, ADMIN);
  assert.equal(await pageReady(admin.page), "Agents");
});
after(async () => {
  if (agent && agent.exitCode === null) agent.kill("SIGKILL");
  if (admin) await admin.close().catch(() => {});
  if (server) await server.stop();
});

const row = (name) => `.agents-table tr:has(.name:text-is("${name}"))`;

test("a running agent shows online with what it reported, and offline once it stops", async () => {
  const { page, guard } = admin;
  const created = await api.post("/agents", { name: "db-west" });
  assert.ok(created.key, JSON.stringify(created));
  const log = path.join(server.tmp, "agent.log");
  const out = fs.openSync(log, "a");
  agent = spawn(
    BREVANE_BIN,
    ["agent", "-config", path.join(server.tmp, "none.env"), "-server", server.url, "-key", created.key, "-allow", "127.0.0.1:3306,unix:/run/mysqld/mysqld.sock"],
    { stdio: ["ignore", out, out] },
  );
  const status = `${row("db-west")} [data-col="status"]`;
  await page.waitForSelector(`${status}:has-text("Online")`, { timeout: 60000 }).catch((e) => {
    throw new Error(`${e.message}\n${fs.readFileSync(log, "utf8")}`);
  });
  const info = (await api.get("/agents")).items[0].status;
  assert.equal(info.online, true);
  assert.match(await page.textContent(status), /connected/);
  assert.ok((await page.textContent(`${row("db-west")} [data-col="version"]`)).includes(info.version));
  const host = await page.textContent(`${row("db-west")} [data-col="host"]`);
  assert.ok(host.includes(os.hostname()), host);
  assert.ok(host.includes("linux/"), host);
  assert.equal((await page.textContent(`${row("db-west")} [data-col="allow"]`)).trim(), "127.0.0.1:3306, unix:/run/mysqld/mysqld.sock");
  await screenshots(page, "agents-online");

  const stopped = new Promise((r) => agent.once("exit", r));
  agent.kill("SIGTERM");
  await stopped;
  await page.waitForSelector(`${status}:has-text("Offline")`, { timeout: 60000 });
  assert.match(await page.textContent(status), /last seen/);
  // The host it reported stays on the row; the allow list is only known while it is connected.
  assert.ok((await page.textContent(`${row("db-west")} [data-col="host"]`)).includes(os.hostname()));
  assert.equal((await page.textContent(`${row("db-west")} [data-col="allow"]`)).trim(), "—");
  guard.check();
});
